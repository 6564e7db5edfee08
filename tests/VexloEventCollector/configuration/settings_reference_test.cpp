// The settings reference (docs/SETTINGS.md) against the settings schema: every value the loaded
// configuration holds, by default or from a layer that uses every numbered family once, has a row
// in the reference under its section.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "fim/configuration.h"
#include "logaudit/configuration.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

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

}  // namespace
