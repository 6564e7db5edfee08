// tests/fuzz/fuzz_support.cpp
#include "fuzz/fuzz_support.h"

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

namespace vexlo_fuzz {
namespace {

namespace sinks = boost::log::sinks;

class NullBackend : public sinks::basic_sink_backend<sinks::synchronized_feeding> {
 public:
  void consume(const boost::log::record_view&) {}
};

}  // namespace

void quietLogs() {
  static const bool installed = [] {
    auto core = boost::log::core::get();
    // Without a sink of its own the logging core prints every record to the console.
    core->add_sink(boost::make_shared<sinks::synchronous_sink<NullBackend>>());
    return true;
  }();
  (void)installed;
}

}  // namespace vexlo_fuzz
