// Log files as the log-file monitor reads them: two reads of a file cut into records by a record
// matcher (lines, or UTF-8 or UTF-16LE journal elements), each record then taken apart by the
// parser of a known layout. The first bytes choose matcher, layout, size limit and where the first
// read ends; the rest is the file.
#include <array>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "logaudit/layout_parsers.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_match.h"

namespace {

constexpr std::array<std::string_view, 13> kLayouts = {
    "ApacheLog", "ExchMTLog",  "Exch2008MTLog", "Exch2013MTLog", "IISWebLog",
    "ISAFWSLog", "ISAWebLog",  "MSProxySvr",    "SMTPSvcLog",    "SquidProxyLog",
    "VMSLog",    "GenericLog", "CustomLog"};
constexpr std::array<std::size_t, 3> kSizeLimits = {64, 4096, 16384};

std::shared_ptr<LogAudit::WatchDirective> directive(std::uint8_t lines) {
  auto result = std::make_shared<LogAudit::WatchDirective>();
  // Line type 1: records of a fixed number of lines; 0: one line each.
  const std::int32_t line_type = lines % 4 == 0 ? 1 : 0;
  result->set(0, {0, ""}, {0, "1"}, {line_type, std::to_string(lines % 5)}, "/var/log/app.log", "");
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  if (size < 4) {
    return 0;
  }
  static const boost::regex kLineSeparator(std::string("([\n\x00])", 6));
  const std::uint8_t matcher_kind = data[0] % 3;
  const std::string_view layout = kLayouts[data[1] % kLayouts.size()];
  const std::size_t size_limit = kSizeLimits[data[2] % kSizeLimits.size()];
  const std::string_view file = vexlo_fuzz::asText(data + 4, size - 4);
  const std::size_t split = file.empty() ? 0 : data[3] % (file.size() + 1);

  const auto watch = directive(data[2]);
  std::shared_ptr<LogAudit::WatchMatch> match;
  switch (matcher_kind) {
    case 0:
      match = LogAudit::GenericMatch::create(kLineSeparator, size_limit, watch);
      break;
    case 1:
      match = LogAudit::XMLMatchUTF8::create("Event", size_limit, watch);
      break;
    default:
      match = LogAudit::Utf16XMLMatch::create("Event", size_limit, watch);
      break;
  }
  const auto first = match->take("", file.substr(0, split), split);
  const std::string carried = first.remainder;
  std::vector<std::string> texts = match->texts();
  match->take(carried, file.substr(split), file.size() - split);
  texts.insert(texts.end(), match->texts().begin(), match->texts().end());

  for (const auto& text : texts) {
    boost::property_tree::ptree tree;
    LogAudit::parseFields({layout, "/var/log/app.log", text}, tree);
  }
  return 0;
}
