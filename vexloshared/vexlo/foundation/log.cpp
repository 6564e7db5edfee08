// The diagnostic log's set-up: global attributes, the console sink, the line format, the channel
// filter and the level settings. Every Boost.Log sink, filter and formatter of the agent
// lives here, so the header that every file includes stays light.
#include "vexlo/foundation/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>

#include "vexlo/foundation/log_levels.h"
#include "vexlo/foundation/log_sink.h"

namespace Vexlo::log {
namespace {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

constexpr std::array<std::string_view, 6> kLevelNames = {"trace",   "debug", "info",
                                                         "warning", "error", "fatal"};
constexpr std::array<std::string_view, 6> kLevelNamesUpper = {"TRACE",   "DEBUG", "INFO",
                                                              "WARNING", "ERROR", "FATAL"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr const char* kChannelAttribute = "Channel";
constexpr const char* kSeverityAttribute = "Severity";
constexpr const char* kTimeStampAttribute = "TimeStamp";
constexpr const char* kMessageAttribute = "Message";

// Writes each line to std::clog's buffer (standard error) as one piece with its line end (added
// when the message lacks one), so that another writer of the same file (a child process) cannot
// split it. A write the file refuses (a full disk) costs that line only: the stream's error
// state, which would silence every later line, is never consulted, and a line the disk cut short
// is ended before the next one.
class ConsoleBackend
    : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
public:
  void consume(const logging::record_view&, const string_type& line) {
    std::streambuf* const out = std::clog.rdbuf();
    if (out == nullptr) {
      return;
    }
    std::string text;
    text.reserve(line.size() + 2);
    if (cut_) {
      text += '\n';
    }
    text += line;
    if (line.empty() || line.back() != '\n') {
      text += '\n';
    }
    const auto size = static_cast<std::streamsize>(text.size());
    const std::streamsize written = out->sputn(text.data(), size);
    out->pubsync();
    if (written == size) {
      cut_ = false;
    } else if (written > 0) {
      cut_ = true;
    }
  }

private:
  bool cut_ = false;  // the last text written ends inside a line
};

using ConsoleSink = sinks::synchronous_sink<ConsoleBackend>;
using ChannelLevels = std::map<std::string, severity_level>;

// The channel levels named so far; created on the first setLevel and kept for the process's
// life. Each installed filter holds its own copy, so records never read this map.
struct ChannelFilterState {
  std::mutex mutex;
  ChannelLevels levels;  // guarded by mutex
};

ChannelFilterState& channelFilterState() {
  static ChannelFilterState state;
  return state;
}

// The lowest level the installed filter lets pass on any channel; without a filter, every level.
std::atomic<int> lowest_passing{trace};

Logger& loggingLogger() {
  static Logger logger = makeLogger("Logging");
  return logger;
}

// "2024-Mar-07 14:05:09.250113"; the fraction only when it is not zero.
void writeTimeStamp(const boost::posix_time::ptime& time, logging::formatting_ostream& out) {
  if (time.is_special()) {
    return;
  }
  const auto date = time.date();
  const auto clock = time.time_of_day();
  const long long micros = static_cast<long long>(clock.fractional_seconds()) * 1'000'000 /
                           boost::posix_time::time_duration::ticks_per_second();
  char text[64];
  int length =
      std::snprintf(text, sizeof(text), "%04d-%s-%02d %02d:%02d:%02d",
                    static_cast<int>(date.year()), kMonthNames[date.month().as_number() - 1].data(),
                    static_cast<int>(date.day()), static_cast<int>(clock.hours()),
                    static_cast<int>(clock.minutes()), static_cast<int>(clock.seconds()));
  if (micros != 0 && length > 0 && static_cast<std::size_t>(length) < sizeof(text)) {
    std::snprintf(text + length, sizeof(text) - length, ".%06lld", micros);
  }
  out << text;
}

// Severity number for a lower-case level name; nothing when the name is not one of the six.
std::optional<severity_level> levelFromName(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == name) {
      return static_cast<severity_level>(i);
    }
  }
  return std::nullopt;
}

// The level of a numeric level setting: an optional sign and decimal digits, nothing else.
// 0 fatal, 1 error, 2 warning, 3 info, 4..8 debug, 9 and above or negative trace.
std::optional<severity_level> levelFromNumber(std::string_view level_text) {
  std::size_t start = 0;
  bool negative = false;
  if (!level_text.empty() && (level_text[0] == '+' || level_text[0] == '-')) {
    negative = level_text[0] == '-';
    start = 1;
  }
  std::string_view digits = level_text.substr(start);
  if (digits.empty()) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  // Any length of digits is a number; only its size matters, so it is never converted whole.
  const auto first_significant = digits.find_first_not_of('0');
  if (first_significant == std::string_view::npos) {
    return fatal;
  }
  digits.remove_prefix(first_significant);
  if (negative || digits.size() > 1) {
    return trace;
  }
  switch (digits[0] - '0') {
    case 1:
      return error;
    case 2:
      return warning;
    case 3:
      return info;
    case 9:
      return trace;
    default:
      return debug;
  }
}

void logInvalidLevel(std::string_view text) {
  VEXLO_LOG(loggingLogger(), fatal)
      << "Invalid logging level given:" << text << boost::bad_lexical_cast().what();
}

// A Boost.Log backend that hands each formatted record to the owner's backend.
template <class Backend>
class HookBackend : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
public:
  explicit HookBackend(Backend backend) : backend_(std::move(backend)) {}

  void consume(const logging::record_view& record, const string_type& line) {
    backend_.consume(record, line);
  }

private:
  Backend backend_;
};

}  // namespace

std::string severityName(int severity) {
  if (severity < 1 || severity > 5) {
    return std::string(kLevelNamesUpper[0]);
  }
  return std::string(kLevelNamesUpper[severity]);
}

std::string toString(int severity) {
  if (severity < 0 || severity > 5) {
    return std::to_string(severity);
  }
  return std::string(kLevelNames[severity]);
}

std::ostream& operator<<(std::ostream& stream, severity_level level) {
  return stream << toString(static_cast<int>(level));
}

Logger makeLogger(const std::string& channel) {
  return Logger(logging::keywords::channel = channel);
}

Logger& general() {
  static Logger logger = makeLogger("---");
  return logger;
}

void sink_formatter::operator()(const logging::record_view& record,
                                logging::formatting_ostream& out) const {
  out << '[' << product_short_name << ' ' << version << "][";
  if (auto time = logging::extract<boost::posix_time::ptime>(kTimeStampAttribute, record)) {
    writeTimeStamp(*time, out);
  }
  out << "][";
  if (auto channel = logging::extract<std::string>(kChannelAttribute, record)) {
    out << *channel;
  }
  out << "][";
  if (auto severity = logging::extract<severity_level>(kSeverityAttribute, record)) {
    out << toString(static_cast<int>(*severity));
  }
  out << "] ";
  if (auto message = logging::extract<std::string>(kMessageAttribute, record)) {
    out << *message;
  }
}

record_fields readRecordFields(const logging::record_view& record) {
  record_fields fields;
  if (auto channel = logging::extract<std::string>(kChannelAttribute, record)) {
    fields.channel = *channel;
  }
  if (auto severity = logging::extract<severity_level>(kSeverityAttribute, record)) {
    fields.severity = *severity;
  }
  if (auto message = logging::extract<std::string>(kMessageAttribute, record)) {
    fields.message = *message;
  }
  if (auto time = logging::extract<boost::posix_time::ptime>(kTimeStampAttribute, record)) {
    logging::formatting_ostream out(fields.time_stamp);
    writeTimeStamp(*time, out);
    out.flush();
  }
  return fields;
}

void init(const std::string& product_short_name, const std::string& version) {
  // A second call replaces the console sink rather than printing every line twice.
  static boost::shared_ptr<ConsoleSink> console;
  auto core = logging::core::get();
  if (console) {
    core->remove_sink(console);
  }
  logging::add_common_attributes();

  console = boost::make_shared<ConsoleSink>();
  console->set_formatter(sink_formatter{product_short_name, version});
  core->add_sink(console);
}

void setLevel(const std::string& channel, severity_level level) {
  // Logged before the new filter exists, so the old one decides whether this record passes.
  VEXLO_LOG(loggingLogger(), info)
      << "Setting logging level to " << channel << (channel.empty() ? "" : ":")
      << toString(static_cast<int>(level));

  auto& state = channelFilterState();
  std::lock_guard lock(state.mutex);
  if (channel.empty()) {
    logging::core::get()->set_filter([level](const logging::attribute_value_set& values) {
      auto severity = logging::extract<severity_level>(kSeverityAttribute, values);
      return severity && *severity >= level;
    });
    lowest_passing.store(level);
    return;
  }

  state.levels[channel] = level;
  int lowest = fatal;
  for (const auto& [name, named_level] : state.levels) {
    lowest = std::min<int>(lowest, named_level);
  }
  lowest_passing.store(lowest);
  auto levels = std::make_shared<const ChannelLevels>(state.levels);
  logging::core::get()->set_filter([levels](const logging::attribute_value_set& values) {
    auto channel_value = logging::extract<std::string>(kChannelAttribute, values);
    auto severity = logging::extract<severity_level>(kSeverityAttribute, values);
    if (!channel_value || !severity) {
      return false;
    }
    auto entry = levels->find(*channel_value);
    return entry != levels->end() && *severity >= entry->second;
  });
}

bool setLevels(const std::string& level_text) {
  if (auto level = levelFromNumber(level_text)) {
    setLevel("", *level);
    return true;
  }

  if (level_text.find(':') != std::string::npos) {
    setLevel("Logging", info);
    static const boost::regex pair_pattern("([a-zA-Z]+):([a-zA-Z]+)(?:,){0,1}");
    for (boost::sregex_iterator match(level_text.begin(), level_text.end(), pair_pattern), end; match != end;
         ++match) {
      const std::string word = (*match)[2].str();
      auto level = levelFromName(word);
      if (!level) {
        logInvalidLevel(word);
        return true;
      }
      setLevel((*match)[1].str(), *level);
    }
    return true;
  }

  if (auto level = levelFromName(level_text)) {
    setLevel("", *level);
  } else {
    logInvalidLevel(level_text);
  }
  return true;
}

bool isValidLevels(const std::string& level_text) {
  if (levelFromNumber(level_text) || levelFromName(level_text)) {
    return true;
  }
  static const boost::regex pairs_pattern("(?:[a-zA-Z]+:[a-zA-Z]+,)*[a-zA-Z]+:[a-zA-Z]+,?");
  static const boost::regex pair_pattern("([a-zA-Z]+):([a-zA-Z]+)");
  if (!boost::regex_match(level_text, pairs_pattern)) {
    return false;
  }
  for (boost::sregex_iterator match(level_text.begin(), level_text.end(), pair_pattern), end;
       match != end; ++match) {
    if (!levelFromName((*match)[2].str())) {
      return false;
    }
  }
  return true;
}

bool mayPass(severity_level level) {
  return level >= lowest_passing.load(std::memory_order_relaxed);
}

void resetLevelsForTest() {
  auto& state = channelFilterState();
  std::lock_guard lock(state.mutex);
  state.levels.clear();
  logging::core::get()->reset_filter();
  lowest_passing.store(trace);
}

template <class Backend>
struct formatted_sink<Backend>::Impl {
  using Sink = sinks::asynchronous_sink<HookBackend<Backend>, sinks::unbounded_fifo_queue>;
  boost::shared_ptr<Sink> sink;
};

template <class Backend>
formatted_sink<Backend>::formatted_sink(Backend backend, sink_formatter formatter)
    : impl_(std::make_unique<Impl>()) {
  // The frontend starts its feeding thread as it is built.
  impl_->sink = boost::make_shared<typename Impl::Sink>(
      boost::make_shared<HookBackend<Backend>>(std::move(backend)));
  impl_->sink->set_formatter(std::move(formatter));
  // Nothing thrown while a record is formatted or handed over may end the feeding thread, and
  // the process with it; that record is lost, the next one goes through.
  impl_->sink->set_exception_handler(logging::make_exception_suppressor());
  logging::core::get()->add_sink(impl_->sink);
}

template <class Backend>
formatted_sink<Backend>::~formatted_sink() {
  logging::core::get()->remove_sink(impl_->sink);
  impl_->sink->stop();
  impl_->sink->flush();
}

template class formatted_sink<sink_backend>;

}  // namespace Vexlo::log

namespace Vexlo {

std::string escapeControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0x0F];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace Vexlo
