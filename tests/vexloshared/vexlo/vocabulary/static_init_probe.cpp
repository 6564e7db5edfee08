// tests/vexloshared/vexlo/vocabulary/static_init_probe.cpp
//
// A global object whose constructor reads the vocabulary during static initialisation, as other
// translation units of the agent may do.
#include "static_init_probe.h"

#include <boost/regex.hpp>
#include <boost/tokenizer.hpp>

#include "vexlo/vocabulary/agent_manager.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/filter_patterns.h"
#include "vexlo/vocabulary/log_audit.h"
#include "vexlo/vocabulary/program.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/vocabulary/web_console.h"

namespace vexlo_test {
namespace {

// Records what the vocabulary returns while global objects are still being built, for a test to
// check later. The constructor of the global probe fills the single object held here, and
// staticInitReadings() hands out that same object. Being a function-local static, it is made on
// first use and so exists whichever initialiser asks first.
StaticInitReadings& readings() {
  static StaticInitReadings instance;
  return instance;
}

struct Probe {
  Probe() {
    auto& r = readings();
    r.remote_section = Vexlo::sectionNumber("Remote");
    r.log_level_count = Vexlo::logLevelNames().size();
    r.status_404 = std::string(http::server::statusLine(404));
    r.machine_root = std::string(Vexlo::registryRootNames().at("MACHINE"));
    r.remote_layer_key = std::string(Vexlo::layerKeys[0].keyPath);
    r.hash_type_0 = std::string(Vexlo::passwordHashTypes[0].name);
    // A match is what counts as refused: "a**b" contains a run of two asterisks.
    r.star_run_refused = boost::regex_match(std::string("a**b"), Vexlo::fileFilterStarRunPattern(),
                                            boost::match_default | boost::match_any);
    r.subject_found = boost::regex_search(
        std::string("Subject: Security ID: S-1-5-18 Account Name: a Account Domain: b"),
        Vexlo::subjectPattern());
    // The string needs a name because the tokenizer keeps iterators into it.
    const std::string line = "a\t\tb\tc";
    boost::tokenizer<boost::char_separator<char>> fields(line, Vexlo::tabFields());
    r.tab_field_count = static_cast<std::size_t>(std::distance(fields.begin(), fields.end()));
    r.supported_version_ranges = Vexlo::supportedVersions().size();
    r.cache_path = Vexlo::defaults::cachePath();
    // Stays false if this constructor never ran, which sets that case apart from wrong readings.
    r.taken = true;
  }
};

const Probe probe;

}  // namespace

const StaticInitReadings& staticInitReadings() { return readings(); }

}  // namespace vexlo_test
