// The native line and the three syslog lines, with the trailers they share. Collectors parse these
// lines: every byte is fixed, nothing is escaped, and numbers are plain signed decimals. The one
// change to what the fields hold: a TAB, a line break or the chosen delimiter inside any of them
// becomes a space, so a field can never add a field, end the line or start a forged record. The
// RFC 5424 host is one header token, and the RFC 3164 host is written so that RFC 3164 parsers
// read it as the host.
#include <ostream>
#include <sstream>

#include "vexlo/events/event.h"
#include "vexlo/events/layout_text.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {

void Event::appendTrailers(std::string& line, const OutputFormat& outputFormat) const {
  const std::string delimiter = outputFormat.getDelimiter();
  if (hasEventSourceId) {
    line.append(delimiter).append("EventSourceId=");
    appendFieldText(line, eventSourceId, delimiter);
  }
  if (!outputFormat.checksum) {
    return;
  }
  const DigestResult digest = sha3_512Hex(line);
  if (!digest.ok) {
    VEXLO_LOG(log::general(), error) << "Unable to compute the event checksum, OpenSSL error "
                                     << digest.error << "; the line goes out without it";
    return;
  }
  line.append(delimiter).append("EventChecksum=").append(digest.hex);
}

std::string Event::finishFieldLine(std::ostringstream& out, const OutputFormat& outputFormat) {
  writeFields(out, outputFormat.getDelimiter());
  std::string line = std::move(out).str();
  flattenLineBreaks(line);
  appendTrailers(line, outputFormat);
  line += '\n';
  return line;
}

void Event::writeNativeHeader(std::ostream& out, const std::string& delimiter) const {
  writeField(out, host, delimiter);
  out << delimiter;
  writeField(out, sourceType, delimiter);
  out << delimiter;
}

void Event::writeSyslogHostAndTag(std::ostream& out) const {
  std::string text;
  appendRfc3164Host(text, host);
  text += ' ';
  // The tag is the agent's own name for the event's source: only its line breaks are guarded.
  appendFieldText(text, sourceType, "\t");
  out << text;
}

std::string Event::formatVexlo(const OutputFormat& outputFormat) {
  const std::string delimiter = outputFormat.getDelimiter();
  std::ostringstream out;
  writeNativeHeader(out, delimiter);
  out << criticalities[kNativeCriticality] << delimiter;
  return finishFieldLine(out, outputFormat);
}

std::string Event::formatSyslog(const OutputFormat& outputFormat) {
  const std::string delimiter = outputFormat.getDelimiter();
  const std::int32_t criticality = criticalities[kSyslogCriticality];
  std::ostringstream out;
  out << '<' << syslogPri(outputFormat, criticality) << '>' << getSyslogTime() << ' ';
  writeSyslogHostAndTag(out);
  if (outputFormat.tagTerminator) {
    out << '\t';
  } else {
    out << delimiter;
  }
  out << criticality << delimiter;
  return finishFieldLine(out, outputFormat);
}

std::string Event::formatSyslogAlt(const OutputFormat& outputFormat) {
  const std::int32_t criticality = criticalities[kSyslogAltCriticality];
  std::ostringstream out;
  out << '<' << syslogPri(outputFormat, criticality) << '>' << getSyslogTime() << ' ';
  writeSyslogHostAndTag(out);
  out << '[' << criticality << "]:";
  return finishFieldLine(out, outputFormat);
}

void Event::writeSyslog5424Header(std::ostream& out, const OutputFormat& outputFormat) {
  const std::int32_t criticality = criticalities[kSyslog5424Criticality];
  std::string header;
  appendSyslog5424Header(header, outputFormat, syslogPri(outputFormat, criticality), criticality,
                         get5424Time(), host, sourceType);
  out << header;
}

std::string Event::formatSyslog5424(const OutputFormat& outputFormat) {
  std::ostringstream out;
  writeSyslog5424Header(out, outputFormat);
  return finishFieldLine(out, outputFormat);
}

}  // namespace Vexlo
