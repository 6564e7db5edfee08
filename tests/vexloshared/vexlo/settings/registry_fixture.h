// tests/vexloshared/vexlo/settings/registry_fixture.h
//
// Fills the stand-in registry of the test's state directory from registry export text (the .reg
// format of tools/vexloreg), and dumps the merged settings of a store as a JSON object of
// "section.key": "value [origin]" for the values a layer supplied (secrets masked).
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "oslayer/registry/registry.h"
#include "support/temp_state_root.h"
#include "tools/vexloreg/commands.h"
#include "vexlo/settings/settings.h"

namespace vexlo_test {

inline constexpr const char* kRegHeader = "Windows Registry Editor Version 5.00\n\n";

// Imports a .reg file into the registry of the current VEXLO_ROOT.
inline void importRegFile(const std::string& file) {
  auto registry = oslayer::registry::processRegistry();
  ASSERT_TRUE(registry);
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(vexloreg::runCommand(*registry, {"import", file}, out, err), vexloreg::kExitOk)
      << file << ": " << err.str();
}

// The same for registry export text without its header line.
inline void importRegText(const std::string& body) {
  TempDir dir;
  const std::string file = (dir.path() / "fixture.reg").string();
  std::ofstream(file) << kRegHeader << body;
  importRegFile(file);
}

// The local layer's key, and a value that marks its content as the current layout: without one a
// local layer counts as unidentified and contributes nothing.
inline const std::string kLocalKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\VexloWEC";
inline std::string currentLayoutMark() {
  return kLocalKey + "\\Certificate]\n\"DestinationCertPreference\"=\"ANY\"\n\n";
}

// Imports local-layer values in the current layout.
inline void importLocalText(const std::string& body) { importRegText(currentLayoutMark() + body); }

// The values a layer supplied, as "value [origin]" by "section.key".
inline boost::property_tree::ptree mergedValues(Vexlo::Settings& settings) {
  std::string text;
  {
    Vexlo::Settings::Lock lock(settings);
    text = settings.toString(lock);
  }
  static const boost::regex line("^(.*?)  = \"(.*)\" \\[(.*)\\]$");
  boost::property_tree::ptree tree;
  std::istringstream lines(text);
  for (std::string current; std::getline(lines, current);) {
    boost::smatch parts;
    if (!boost::regex_match(current, parts, line) || parts[3] == "Default") {
      continue;
    }
    tree.push_back({parts[1], boost::property_tree::ptree(parts[2] + " [" + parts[3] + "]")});
  }
  return tree;
}

inline std::string toJson(const boost::property_tree::ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree);
  return out.str();
}

}  // namespace vexlo_test
