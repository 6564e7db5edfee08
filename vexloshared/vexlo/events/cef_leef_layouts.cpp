// The CEF and LEEF 1.0 lines: a short syslog-style prefix, the fixed header fields, then what the
// kind writes. Neither carries the EventSourceId or EventChecksum trailer.
#include <algorithm>
#include <ostream>
#include <sstream>

#include "vexlo/events/event.h"

namespace Vexlo {

std::string Event::formatCef(const OutputFormat& outputFormat) {
  std::string line = getSyslogTime();
  line.append(1, ' ').append(escapeValue(host, true)).append(1, ' ');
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
  line.append(text).append(1, '\n');
  return line;
}

std::string Event::formatLeef(const OutputFormat& outputFormat) {
  std::ostringstream out;
  out << getSyslogTime() << ' ' << host << ' ' << "LEEF:" << outputFormat.leefVersion << '|'
      << outputFormat.vendor << '|' << outputFormat.product << '|' << outputFormat.version << '|';
  writeLeefAttributes(out);
  out << '\n';
  return std::move(out).str();
}

}  // namespace Vexlo
