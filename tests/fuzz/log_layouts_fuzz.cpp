// Log files as the log-file monitor reads them: two reads of a file cut into records by a record
// matcher (lines, or UTF-8 or UTF-16LE journal elements), each record then taken apart by the
// parser of a known layout and rendered as a log-file event in the RFC 5424 and JSON layouts,
// which must give the bytes of the event base's general way (stream and property tree). The first
// bytes choose matcher, layout, size limit and where the first read ends; the rest is the file.
#include <array>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "logaudit/layout_parsers.h"
#include "logaudit/log_event.h"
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

// The event rendered the general way of the event base.
class GeneralWayEvent : public LogAudit::Event {
 public:
  using LogAudit::Event::Event;

 protected:
  void writeJsonBody(std::ostream& out) override { Vexlo::Event::writeJsonBody(out); }
  std::string formatSyslog5424(const Vexlo::OutputFormat& format) override {
    return Vexlo::Event::formatSyslog5424(format);
  }
  std::string formatJson(const Vexlo::OutputFormat& format) override {
    return Vexlo::Event::formatJson(format);
  }
};

// A difference is a finding: libFuzzer keeps the input that shows it.
void renderBothWays(std::string_view layout, const std::string& text) {
  const LogAudit::Event::Criticalities criticalities{1, 5, 6, 3, 7, 8};
  LogAudit::Event flat(std::string(layout), "/var/log/app.log", text, criticalities, "wec01");
  GeneralWayEvent general(std::string(layout), "/var/log/app.log", text, criticalities, "wec01");
  for (LogAudit::Event* event :
       {static_cast<LogAudit::Event*>(&flat), static_cast<LogAudit::Event*>(&general)}) {
    event->setEventTime(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                                 boost::posix_time::microseconds(25)));
    event->setUseUtc(true);
    event->setEventSourceId(true, "source/7");
  }
  for (const Vexlo::OutputFormatType code : {Vexlo::SYSLOG_5424, Vexlo::JSON}) {
    Vexlo::OutputFormat format;
    format.code = code;
    format.product = "Vexlo WEC";
    if (flat.format(format) != general.format(format)) {
      std::abort();
    }
  }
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
    renderBothWays(layout, text);
  }
  return 0;
}
