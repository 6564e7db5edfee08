// The settings reference (docs/SETTINGS.md) against the settings schema: every value the loaded
// configuration holds, by default or from a layer that uses every numbered family once, has a row
// in the reference under its section; and each row's type, range and default are what the agent
// does with the value: a value stored at each end of the range is taken, one past either end (or a
// text where a number belongs) is refused with a WARNING, and nothing stored gives the default.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "fim/configuration.h"
#include "fim/scan_directive.h"
#include "logaudit/configuration.h"
#include "support/log_capture.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "vexlo/delivery/file_destination.h"
#include "vexlo/platform/win_registry.h"

namespace {

using SectionAndName = std::pair<std::string, std::string>;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

// "Destination1Port" -> "Destination<n>Port": the reference names a numbered family once.
std::string familyName(const std::string& key) {
  static const std::regex numbered(
      "^(Destination|FileOutput|VAM|Objective|AdvObjective|FAM|RAM|Log|Filter|FIM|RIM)[0-9]+(.*)$");
  return std::regex_replace(key, numbered, "$1<n>$2");
}

// The rows of the reference's tables as (section, value name). A table under a heading that names
// a section (in backticks) belongs to it; in the other tables each row names its section in its
// last cell.
std::set<SectionAndName> documentedValues(const std::filesystem::path& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << file;
  static const std::regex heading("^## `([A-Za-z]+)`.*");
  static const std::regex row("^\\| `([^`]+)` \\|.*");
  static const std::regex section_in_cell("`([A-Z][A-Za-z]+)`");
  std::set<SectionAndName> values;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (line.starts_with("## ")) {
      section = std::regex_match(line, match, heading) ? match[1].str() : std::string();
    } else if (std::regex_match(line, match, row)) {
      std::string owner = section;
      const std::string last_cell = line.substr(line.rfind('|', line.size() - 2));
      std::smatch named;
      if (owner.empty() && std::regex_search(last_cell, named, section_in_cell)) {
        owner = named[1].str();
      }
      values.emplace(owner, match[1].str());
    }
  }
  return values;
}

// Every "Section.Value" line of the configuration's dump.
std::set<SectionAndName> loadedValues(WindowsAgentConfiguration& configuration) {
  std::set<SectionAndName> values;
  Vexlo::Settings::Lock lock(configuration);
  std::istringstream dump(configuration.toString(lock));
  for (std::string line; std::getline(dump, line);) {
    const std::string path = line.substr(0, line.find("  = "));
    const auto dot = path.find('.');
    if (dot != std::string::npos) {
      values.emplace(path.substr(0, dot), familyName(path.substr(dot + 1)));
    }
  }
  return values;
}

TEST(SettingsReferenceTest, EveryValueOfTheSchemaIsDocumented) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedRegistryValues(kLocal, "Network",
                                 vexlo_test::RegistryValues{{"Destination1Host", "127.0.0.1"},
                                                            {"FileOutput1FileName", "/tmp/out.log"}});
  vexlo_test::seedRegistryValues(kLocal, "VAM", vexlo_test::RegistryValues{{"VAM1IP", "127.0.0.1"}});
  for (const char* list : {"Objective", "AdvObjective", "FAM", "RAM"}) {
    vexlo_test::seedRegistryValues(kLocal, list,
                                   vexlo_test::RegistryValues{{std::string(list) + "1", "entry"}});
  }
  vexlo_test::seedRegistryValues(
      kLocal, "Log",
      vexlo_test::RegistryValues{
          {"Log1",
           "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"/tmp\""
           "filefilter=\"app.log\"features=0state=1uuid=3f6c2a10-5d1e-4b7a-9c21-7e0d4a5b6c01"}});
  vexlo_test::seedRegistryValues(
      kLocal, "FIM",
      vexlo_test::RegistryValues{
          {"FIM1",
           "type=0,alg=1,criticality=1,2,2,2,3,3,0,0,0,0,schedule=CRON(0 * * * *),"
           "dirfilter=\"/etc/*\",filefilter=\"*\",exclusions=\"\",features=16,state=1,"
           "uuid=6d1f3c2a-8b4e-4c1d-9a7f-2e5b0c4d8f11"}});

  WindowsAgentConfiguration configuration;
  RegistryLayers layers;
  layers.registerWith(configuration);
  configuration.addModuleConfiguration("LogAudit", std::make_shared<LogAudit::Configuration>(1));
  configuration.addModuleConfiguration("FIM", std::make_shared<FIM::FileConfiguration>());
  configuration.addModuleConfiguration("RIM", std::make_shared<FIM::RegistryConfiguration>());
  ASSERT_TRUE(configuration.load(0));

  const std::set<SectionAndName> loaded = loadedValues(configuration);
  // The seeded families reached the configuration, so their rows are checked too.
  for (const SectionAndName& seeded : {SectionAndName{"Network", "Destination<n>Port"},
                                       SectionAndName{"Network", "FileOutput<n>Format"},
                                       SectionAndName{"Log", "Log<n>"},
                                       SectionAndName{"FIM", "FIM<n>"}}) {
    EXPECT_TRUE(loaded.contains(seeded)) << seeded.first << "/" << seeded.second;
  }
  const std::set<SectionAndName> documented =
      documentedValues(std::filesystem::path(VEXLO_SAMPLE_DATA_DIR) / ".." / ".." / "docs" /
                       "SETTINGS.md");
  for (const auto& [section, name] : loaded) {
    EXPECT_TRUE(documented.contains({section, name}))
        << section << "/" << name << " is missing from docs/SETTINGS.md";
  }
}

// One row of a table of the reference, with the section it belongs to.
struct ReferenceRow {
  std::string section;
  std::string name;  // as written: "Destination<n>Port"
  std::string type;
  std::string range;
  std::string default_text;
  bool older_layout = false;
};

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> found;
  std::size_t start = 1;
  for (std::size_t end = line.find(" | ", start); end != std::string::npos;
       end = line.find(" | ", start)) {
    found.push_back(line.substr(start + 1, end - start - 1));
    start = end + 2;
  }
  found.push_back(line.substr(start + 1, line.size() - start - 3));
  return found;
}

// The rows of the sections' tables and of the older layout's; the lists' entries are texts their
// modules check, so they have no range to probe here.
std::vector<ReferenceRow> referenceRows(const std::filesystem::path& file) {
  std::ifstream in(file);
  static const std::regex heading("^## `([A-Za-z]+)`.*");
  static const std::regex section_in_cell("`([A-Z][A-Za-z]+)`");
  std::vector<ReferenceRow> rows;
  std::string section;
  bool older = false;
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (line.starts_with("## ")) {
      section = std::regex_match(line, match, heading) ? match[1].str() : std::string();
      older = line == "## The older layout";
      continue;
    }
    if (!line.starts_with("| `") || (section.empty() && !older)) {
      continue;
    }
    const std::vector<std::string> row = cells(line);
    if (row.size() != 5) {
      ADD_FAILURE() << "a row of five cells: " << line;
      continue;
    }
    ReferenceRow parsed{section, row[0].substr(1, row[0].size() - 2), row[1], row[2], row[3],
                        older};
    if (older && std::regex_search(row[4], match, section_in_cell)) {
      parsed.section = match[1].str();
    }
    rows.push_back(parsed);
  }
  return rows;
}

// The value name a family row stands for in a layer that has one of each family.
std::string concreteName(std::string name) {
  const auto at = name.find("<n>");
  return at == std::string::npos ? name : name.replace(at, 3, "1");
}

std::optional<std::uint64_t> leadingNumber(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
    ++digits;
  }
  if (digits == 0 || digits > 10 || (digits < text.size() && text[digits] != ' ')) {
    return std::nullopt;
  }
  return std::stoull(text.substr(0, digits));
}

// A folder of the state directory as documentedDefault gives it: the process fixes those defaults
// once, in whichever state directory it first sees, so only the folder's name is compared.
const std::string kStateFolder = "<state directory>/";

// The value a default cell names, when it names one: "empty", "TAB", a literal in backticks or
// one word, a number, or a folder of the state directory; a trailing remark in parentheses is
// left out. Nothing for a description ("the first (static) address of the machine").
std::optional<std::string> documentedDefault(std::string text) {
  static const std::regex remark("^(.*[^ ]) \\([^()]*\\)$");
  static const std::regex literal("^`([^`]+)`$");
  static const std::regex state_folder("^the state directory's `([a-z]+)/`$");
  std::smatch match;
  if (std::regex_match(text, match, remark)) {
    text = match[1].str();
  }
  if (text == "empty") {
    return std::string();
  }
  if (text == "TAB") {
    return std::string("\t");
  }
  if (std::regex_match(text, match, literal)) {
    return match[1].str();
  }
  if (std::regex_match(text, match, state_folder)) {
    return kStateFolder + match[1].str();
  }
  if (!text.empty() && text.find(' ') == std::string::npos) {
    return text;
  }
  return std::nullopt;
}

// A value to store: a number as REG_DWORD, a text as REG_SZ.
using StoredValue = std::variant<std::uint32_t, std::string>;

std::string shown(const StoredValue& value) {
  return std::holds_alternative<std::uint32_t>(value)
             ? "dword " + std::to_string(std::get<std::uint32_t>(value))
             : "\"" + std::get<std::string>(value) + "\"";
}

// What a range cell says the agent takes and refuses.
struct RangeProbes {
  std::vector<StoredValue> taken;
  std::vector<StoredValue> refused;
};

std::optional<RangeProbes> rangeProbes(const ReferenceRow& row) {
  static const std::regex span("^([0-9]+)-([0-9]+)$");
  static const std::regex numbers("^[0-9]+(, [0-9]+)+$");
  static const std::regex tokens("^`[A-Z]+`(, `[A-Z]+`)+$");
  std::smatch match;
  RangeProbes probes;
  if (row.type == "number" && std::regex_match(row.range, match, span)) {
    const auto lower = static_cast<std::uint32_t>(std::stoul(match[1].str()));
    const auto upper = static_cast<std::uint32_t>(std::stoul(match[2].str()));
    probes.taken = {lower, upper};
    if (lower > 0) {
      probes.refused.push_back(lower - 1);
    }
    probes.refused.push_back(upper + 1);
    probes.refused.push_back(std::string("x"));  // no number at all
    return probes;
  }
  if (row.type == "number" && std::regex_match(row.range, numbers)) {
    std::vector<std::uint32_t> listed;
    std::istringstream in(row.range);
    for (std::string item; std::getline(in, item, ',');) {
      listed.push_back(static_cast<std::uint32_t>(std::stoul(item)));
    }
    for (std::uint32_t value : listed) {
      probes.taken.push_back(value);
    }
    for (std::uint32_t value = 0; value <= listed.back() + 1; ++value) {
      if (std::find(listed.begin(), listed.end(), value) == listed.end()) {
        probes.refused.push_back(value);
      }
    }
    probes.refused.push_back(std::string("x"));
    return probes;
  }
  if (row.type == "text" && std::regex_match(row.range, tokens)) {
    static const std::regex token("`([A-Z]+)`");
    for (std::sregex_iterator it(row.range.begin(), row.range.end(), token), end; it != end; ++it) {
      probes.taken.push_back((*it)[1].str());
    }
    probes.refused.push_back(std::string("OTHER"));
    return probes;
  }
  if (row.type == "text" && row.range == "not empty") {
    probes.refused.push_back(std::string());
    return probes;
  }
  return std::nullopt;
}

class SettingsProbe {
public:
  SettingsProbe() {
    layers_.registerWith(configuration_);
    configuration_.addModuleConfiguration("LogAudit", std::make_shared<LogAudit::Configuration>(1));
    configuration_.addModuleConfiguration("FIM", std::make_shared<FIM::FileConfiguration>());
    configuration_.addModuleConfiguration("RIM", std::make_shared<FIM::RegistryConfiguration>());
  }

  // Whether a load with `value` stored as section/name (beside what the layout needs) names it
  // in a WARNING as refused.
  bool refuses(const ReferenceRow& row, const StoredValue& value) {
    const std::string name = concreteName(row.name);
    if (std::holds_alternative<std::uint32_t>(value)) {
      vexlo_test::seedRegistryNumbers(kLocal, row.section,
                                      {{name, std::get<std::uint32_t>(value)}});
    } else {
      vexlo_test::seedRegistry(kLocal, row.section, {{name, std::get<std::string>(value)}});
    }
    log_.clear();
    EXPECT_TRUE(configuration_.load(0));
    remove(row.section, name);
    const std::string said = "Setting " + row.section + "/" + name + " refused";
    for (const auto& record : log_.records()) {
      if (record.severity == Vexlo::log::warning && record.message.starts_with(said)) {
        return true;
      }
    }
    return false;
  }

  void load() { EXPECT_TRUE(configuration_.load(0)); }

  // The value the agent holds after `load`; nothing when it holds none.
  std::optional<std::string> held(const ReferenceRow& row) {
    Vexlo::Settings::Lock lock(configuration_);
    return configuration_.getOptionalString(lock, row.section, concreteName(row.name));
  }

private:
  static void remove(const std::string& section, const std::string& name) {
    const Vexlo::WinRegistry key(oslayer::registry::HKEY_LOCAL_MACHINE, kLocal + "\\" + section);
    const auto handle = key.openKey(true);
    ASSERT_NE(handle, oslayer::registry::kNullKey);
    EXPECT_TRUE(key.deleteValue(handle, name)) << section << "/" << name;
    oslayer::registry::closeKey(handle);
  }

  WindowsAgentConfiguration configuration_;
  RegistryLayers layers_;
  vexlo_test::LogCapture log_;
};

std::string withoutTrailingSlash(std::string text) {
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

class SettingsReferenceProbeTest : public testing::Test {
protected:
  void SetUp() override {
    rows_ = referenceRows(std::filesystem::path(VEXLO_SAMPLE_DATA_DIR) / ".." / ".." / "docs" /
                          "SETTINGS.md");
    ASSERT_GT(rows_.size(), 80u) << "the reference's tables were not found";
  }

  // Every row of one layout whose range says what is taken: each probe gives the answer.
  void probeRanges(bool older_layout) {
    SettingsProbe probe;
    int probed = 0;
    for (const ReferenceRow& row : rows_) {
      if (row.older_layout != older_layout) {
        continue;
      }
      const auto probes = rangeProbes(row);
      if (!probes) {
        continue;
      }
      ++probed;
      for (const StoredValue& value : probes->taken) {
        EXPECT_FALSE(probe.refuses(row, value))
            << row.section << "/" << row.name << " refuses " << shown(value)
            << ", inside its documented range " << row.range;
      }
      for (const StoredValue& value : probes->refused) {
        EXPECT_TRUE(probe.refuses(row, value))
            << row.section << "/" << row.name << " takes " << shown(value)
            << ", outside its documented range " << row.range;
      }
    }
    EXPECT_GT(probed, older_layout ? 5 : 50);
  }

  vexlo_test::TempStateRoot root_;
  std::vector<ReferenceRow> rows_;
};

TEST_F(SettingsReferenceProbeTest, EachRangeIsWhatTheCurrentLayoutTakes) {
  // What makes the stored settings the current layout, and the first of each family.
  vexlo_test::seedRegistry(kLocal, "Network",
                           {{"Destination1Host", "127.0.0.1"},
                            {"FileOutput1FileName", (root_.path() / "out.log").string()}});
  vexlo_test::seedRegistry(kLocal, "VAM", {{"VAM1IP", "127.0.0.1"}});
  probeRanges(false);
}

TEST_F(SettingsReferenceProbeTest, EachRangeIsWhatTheOlderLayoutTakes) {
  vexlo_test::seedRegistry(kLocal, "Network", {{"Destination", "10.0.0.1"}});
  probeRanges(true);
}

TEST_F(SettingsReferenceProbeTest, EachDefaultIsWhatTheAgentHoldsWithNothingStored) {
  vexlo_test::seedRegistry(kLocal, "Network",
                           {{"Destination1Host", "127.0.0.1"},
                            {"FileOutput1FileName", (root_.path() / "out.log").string()}});
  SettingsProbe probe;
  probe.load();
  int checked = 0;
  for (const ReferenceRow& row : rows_) {
    if (row.older_layout || row.name == "Destination<n>Host" ||
        row.name == "FileOutput<n>FileName") {
      continue;  // the older layout's values are gone once read; these two make the layer
    }
    std::optional<std::string> expected;
    if (row.type == "number") {
      const auto number = leadingNumber(row.default_text);
      EXPECT_TRUE(number) << row.section << "/" << row.name << ": a number's default is a number: "
                          << row.default_text;
      if (number) {
        expected = std::to_string(*number);
      }
    } else {
      expected = documentedDefault(row.default_text);
    }
    if (!expected) {
      continue;
    }
    ++checked;
    std::string held = withoutTrailingSlash(probe.held(row).value_or("<none>"));
    if (expected->starts_with(kStateFolder)) {
      held = kStateFolder + std::filesystem::path(held).filename().string();
    }
    EXPECT_EQ(held, withoutTrailingSlash(*expected))
        << row.section << "/" << row.name << ": documented default " << row.default_text;
  }
  EXPECT_GT(checked, 70);
}

}  // namespace

namespace {

std::filesystem::path referenceFile() {
  return std::filesystem::path(VEXLO_SAMPLE_DATA_DIR) / ".." / ".." / "docs" / "SETTINGS.md";
}

// The last cell of the reference's row of `name`.
std::string meaningOf(const std::string& name) {
  std::ifstream in(referenceFile());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("| `" + name + "` |")) {
      return cells(line).back();
    }
  }
  ADD_FAILURE() << name << " has no row";
  return {};
}

// Each escape the delimiter row names ("`\x20` a space", "`\x3B` `;`") means that one character
// to the agent, for a destination and a file output alike.
TEST(SettingsReferenceTest, EachDocumentedDelimiterFormIsTheCharacterItNames) {
  const std::string meaning = meaningOf("Destination<n>Delimiter");
  static const std::regex form("`(\\\\[^`]+)` (TAB|a space|`(.)`)");
  std::vector<std::pair<std::string, std::string>> forms;
  for (std::sregex_iterator it(meaning.begin(), meaning.end(), form), end; it != end; ++it) {
    const std::string named = (*it)[2].str();
    forms.emplace_back((*it)[1].str(), named == "TAB"       ? std::string("\t")
                                       : named == "a space" ? std::string(" ")
                                                            : (*it)[3].str());
  }
  const auto documented = [&](const std::string& text) {
    return std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return f.first == text; });
  };
  // The forms users write: "\t" and two hex digits after "\x".
  EXPECT_TRUE(documented("\\t")) << meaning;
  EXPECT_TRUE(documented("\\x20")) << meaning;
  for (const auto& [text, character] : forms) {
    SCOPED_TRACE(text);
    vexlo_test::TempStateRoot root;
    vexlo_test::seedRegistry(kLocal, "Network",
                             {{"Destination1Host", "127.0.0.1"},
                              {"Destination1Delimiter", text},
                              {"FileOutput1FileName", (root.path() / "out.log").string()},
                              {"FileOutput1Delimiter", text}});
    WindowsAgentConfiguration configuration;
    RegistryLayers layers;
    layers.registerWith(configuration);
    ASSERT_TRUE(configuration.load(0));
    const auto destinations = configuration.getDestinations();
    ASSERT_EQ(destinations.size(), 2u);
    for (const auto& destination : destinations) {
      EXPECT_EQ(destination.format.getDelimiter(), character) << "kind " << destination.kind;
    }
  }
}

// The file output's row names the file the events go to, as the file destination names it.
TEST(SettingsReferenceTest, TheFileOutputRowNamesTheFileTheEventsGoTo) {
  const std::string meaning = meaningOf("FileOutput<n>FileName");
  static const std::regex example("`(/[^`]+)` writes `(/[^`]+)` \\(on ([0-9]+) ([A-Z][a-z]+) "
                                  "([0-9]{4}) `([^`]+)`");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(meaning, match, example)) << meaning;
  const std::string configured = match[1].str();
  EXPECT_EQ(match[2].str(), Vexlo::FileDestination::makeFileName(configured, "YYYYMMDD"));
  // The example's day, at noon UTC, as the destination dates it.
  std::tm day{};
  std::istringstream(match[3].str() + " " + match[4].str() + " " + match[5].str()) >>
      std::get_time(&day, "%d %b %Y");
  day.tm_hour = 12;
  const auto noon = std::chrono::system_clock::from_time_t(timegm(&day));
  EXPECT_EQ(std::filesystem::path(configured).parent_path() / match[6].str(),
            std::filesystem::path(Vexlo::FileDestination::datedFileName(configured, true, noon)));
}

// The integrity-scan examples are directives the modules read, and the field table names each of
// their fields, in their order.
TEST(SettingsReferenceTest, TheIntegrityScanExamplesReadAndTheTableNamesTheirFields) {
  std::ifstream in(referenceFile());
  std::vector<std::string> examples;
  std::vector<std::string> fields;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      inside = line == "## Integrity scans (`FIM` and `RIM`)";
    } else if (inside && line.starts_with("    type=")) {
      examples.push_back(line.substr(4));
    } else if (inside && line.starts_with("| `")) {
      fields.push_back(line.substr(3, line.find('`', 3) - 3));
    }
  }
  ASSERT_EQ(examples.size(), 2u);
  static const std::regex field("(?:^|,)([a-z]+)=");
  std::set<std::string> named;
  for (const std::string& text : examples) {
    SCOPED_TRACE(text);
    std::unique_ptr<FIM::ScanDirective> directive;
    if (text.starts_with("type=0,")) {
      directive = std::make_unique<FIM::FileScanDirective>();
    } else {
      directive = std::make_unique<FIM::RegistryScanDirective>();
    }
    std::string reason;
    EXPECT_TRUE(directive->assignMatch(text, "8", &reason)) << reason;
    std::vector<std::string> order;
    for (std::sregex_iterator it(text.begin(), text.end(), field), end; it != end; ++it) {
      order.push_back((*it)[1].str());
      named.insert((*it)[1].str());
    }
    std::vector<std::string> documented_order;
    for (const std::string& name : fields) {
      if (std::find(order.begin(), order.end(), name) != order.end()) {
        documented_order.push_back(name);
      }
    }
    EXPECT_EQ(documented_order, order) << "the table's order";
  }
  EXPECT_EQ(std::set<std::string>(fields.begin(), fields.end()), named);
}

}  // namespace
