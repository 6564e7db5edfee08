// The CEF and LEEF 1.0 lines: a short syslog-style prefix, the fixed header fields, then what the
// kind writes. Neither carries the EventSourceId or EventChecksum trailer. Collectors split these
// lines by their public conventions: CEF extension values are escaped ("\\", "\=", "\n"); LEEF
// has no escape, so a TAB or line break in a value becomes a space and a "|" in a header field
// becomes a space too. Collectors read the syslog-style prefix as an RFC 3164 header, so its host
// has that header's host form (never a tag or process id), and both lines are well-formed UTF-8
// (an ill-formed sequence becomes U+FFFD), as their readers expect.
#include <algorithm>
#include <ostream>
#include <sstream>

#include "vexlo/events/event.h"
#include "vexlo/events/layout_text.h"

namespace Vexlo {

std::string Event::formatCef(const OutputFormat& outputFormat) {
  std::string line = getSyslogTime();
  line.append(1, ' ');
  appendRfc3164Host(line, host);
  line.append(1, ' ');
  line.append("CEF:").append(outputFormat.cefVersion).append(1, '|');
  for (const std::string* header :
       {&outputFormat.vendor, &outputFormat.product, &outputFormat.version}) {
    line.append(escapeValue(*header, true)).append(1, '|');
  }
  std::ostringstream extension;
  writeCefExtension(extension);
  std::string text = std::move(extension).str();
  // A line break in the kind's text would split the line at the collector.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  line.append(text);
  line = wellFormedUtf8(std::move(line));
  line.append(1, '\n');
  return line;
}

std::string Event::leefHeaderText(const std::string& text) {
  std::string value = leefValue(text);
  std::replace(value.begin(), value.end(), '|', ' ');
  return value;
}

std::string Event::formatLeef(const OutputFormat& outputFormat) {
  std::string prefix = getSyslogTime();
  prefix += ' ';
  appendRfc3164Host(prefix, host);
  std::ostringstream out;
  out << prefix << ' ' << "LEEF:" << outputFormat.leefVersion
      << '|' << leefHeaderText(outputFormat.vendor) << '|' << leefHeaderText(outputFormat.product)
      << '|' << leefHeaderText(outputFormat.version) << '|';
  writeLeefAttributes(out);
  std::string line = wellFormedUtf8(std::move(out).str());
  flattenLineBreaks(line);
  line += '\n';
  return line;
}

}  // namespace Vexlo
