// vexlo/events/layout_text.h
//
// Pieces of the line layouts, for the layouts here and for kinds that build a line in place
// (without a stream or a property tree) on a hot path. Each gives exactly the bytes of the general
// way, so a line does not depend on which way it was built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Vexlo {

class OutputFormat;  // vexlo/events/output_format.h

// Appends `text` as one field of the delimited layouts whose fields are separated by `delimiter`:
// TAB, CR and LF each become one space, and so does every occurrence of the delimiter, so that a
// value can neither add a field nor end the line. Where the delimiter overlaps itself ("||", "::")
// the end of the text that could join the next delimiter into an earlier one is dropped. A space
// delimiter leaves spaces as they are (they are the text's own), and an empty one has nothing to
// replace.
void appendFieldText(std::string& line, std::string_view text, std::string_view delimiter);

// True when `appendFieldText` replaces anything besides TAB, CR and LF for `delimiter`.
bool replacesDelimiter(std::string_view delimiter);

// Appends `text` as one syslog header token: every byte outside printable US-ASCII (33-126) is
// written as "_", and at most `maxLength` bytes are kept. A host or tag from a record can then
// never split into further header fields.
void appendSyslogToken(std::string& line, std::string_view text,
                       std::size_t maxLength = std::string_view::npos);

// The longest host an RFC 3164 header carries: parsers (rsyslog's among them) read a longer token
// as the tag.
inline constexpr std::size_t kMaxRfc3164HostLength = 255;

// Appends `host` as the HOSTNAME of an RFC 3164 header, in the form RFC 3164 parsers (rsyslog's
// among them) read as a host and never as the start of the tag: cut to kMaxRfc3164HostLength
// bytes between two characters, every byte outside letters, digits, ".", "_" and "-" as "_",
// then whatever is not a letter or digit dropped from its end; "unknown" when nothing is left. A
// forwarded computer name such as "sshd[4242]:" could otherwise pose as the program name and
// process id of the line. The CEF and LEEF lines begin with the same header, so they use it too.
void appendRfc3164Host(std::string& line, std::string_view host);

// Appends the RFC 5424 header: "<" `pri` ">" VERSION " " `time` " " HOSTNAME " " APP-NAME " - "
// MSGID " - " `criticality`, then the format's delimiter. HOSTNAME is `host` as a syslog token, or
// "-" when empty; APP-NAME is the product text as a syslog token (not cut to any length); MSGID is
// `msgid` as a syslog token of at most 32 bytes.
void appendSyslog5424Header(std::string& line, const OutputFormat& format, int pri,
                            std::int32_t criticality, std::string_view time, std::string_view host,
                            std::string_view msgid);

// Appends `text` as a JSON string, quotes included, escaped as the property tree's writer does:
// '"', '\' and '/' with a backslash, BS FF LF CR TAB by their letters, other bytes below 0x20
// as \u00XX, every other byte (UTF-8 sequences included) as it is.
void appendJsonString(std::string& out, std::string_view text);

// Finishes a JSON line whose body starts at `bodyStart`: line breaks flattened, the checksum
// member when the format asks for it and the digest can be made (as the last member of the
// innermost object closing at the body's first "}}}"), then the line end. Without a checksum the
// line is also traced in the debug log.
std::string finishJsonLine(std::string line, std::size_t bodyStart, const OutputFormat& format);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD: JSON is UTF-8, and one stray
// byte from a record would make the whole line unreadable to the collector's parser.
std::string wellFormedUtf8(std::string text);

}  // namespace Vexlo
