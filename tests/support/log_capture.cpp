/*
 * Attaches a sink to the Boost.Log core that copies each record it receives into a list tests can
 * read. The constructor builds the backend, wraps it in a synchronous frontend and registers that;
 * the destructor removes it. The backend writes to a store that the query methods read, both under
 * the store's mutex.
 */
#include "support/log_capture.h"

#include <mutex>
#include <utility>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "vexlo/foundation/log_sink.h"

namespace vexlo_test {
namespace {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

// Owned jointly by LogCapture::Impl and the backend, so it lives as long as either of them.
struct Store {
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;  // guarded by mutex
};

// Runs on the logging thread, under the synchronous frontend's lock.
class CaptureBackend
    : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
public:
  explicit CaptureBackend(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // An attribute that is absent or of another type leaves its field at the default: empty text, or
  // no severity. `line` is the text already made by the formatter.
  void consume(const logging::record_view& record, const string_type& line) {
    CapturedRecord captured;
    if (auto channel = logging::extract<std::string>("Channel", record)) {
      captured.channel = *channel;
    }
    if (auto severity = logging::extract<Vexlo::log::severity_level>("Severity", record)) {
      captured.severity = *severity;
    }
    if (auto message = logging::extract<std::string>("Message", record)) {
      captured.message = *message;
    }
    captured.line = line;
    // The frontend's lock only keeps logging threads apart; readers do not take it, so the store
    // needs its own.
    std::lock_guard lock(store_->mutex);
    store_->records.push_back(std::move(captured));
  }

private:
  std::shared_ptr<Store> store_;
};

using CaptureSink = sinks::synchronous_sink<CaptureBackend>;

}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<Store> store = std::make_shared<Store>();
  boost::shared_ptr<CaptureSink> sink;
};

LogCapture::LogCapture(std::string product_short_name, std::string version)
    : impl_(std::make_unique<Impl>()) {
  impl_->sink = boost::make_shared<CaptureSink>(boost::make_shared<CaptureBackend>(impl_->store));
  // Set before the sink joins the core, so the first record is already formatted.
  impl_->sink->set_formatter(
      Vexlo::log::sink_formatter{std::move(product_short_name), std::move(version)});
  logging::core::get()->add_sink(impl_->sink);
}

LogCapture::~LogCapture() { logging::core::get()->remove_sink(impl_->sink); }

// Returns a copy, which later logging or clear() does not change.
std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(impl_->store->mutex);
  return impl_->store->records;
}

// Searches the formatted line, so text in the channel or severity matches too. An empty `text`
// matches as soon as there is one record.
bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(impl_->store->mutex);
  for (const auto& record : impl_->store->records) {
    if (record.line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(impl_->store->mutex);
  impl_->store->records.clear();
}

}  // namespace vexlo_test
