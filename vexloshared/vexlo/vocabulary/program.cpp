// vexlo/vocabulary/program.cpp
#include "vexlo/vocabulary/program.h"

#include <array>
#include <utility>

#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {

// Provides two lookup tables, section names to numbers and log levels to names, each a
// function-local static that is initialised once even when threads race for the first call.
// sectionNumber reads the first table and turns a miss into a fallback number.
const std::map<std::string, std::uint8_t, std::less<>>& sectionNumbers() {
  static const std::map<std::string, std::uint8_t, std::less<>> table = [] {
    // The thirteenth pair names the remote layer's key suffix, which has the text of a section
    // already listed; map::insert keeps the first number.
    const std::array<std::pair<std::string_view, std::uint8_t>, 15> pairs{{
        {section::kConfig, 1},
        {section::kNetwork, 2},
        {section::kObjective, 3},
        {section::kAdvObjective, 4},
        {section::kFAM, 5},
        {section::kRAM, 6},
        {section::kLog, 7},
        {section::kFilter, 8},
        {section::kRemote, 9},
        {section::kVAM, 10},
        {section::kCertificate, 11},
        {section::kState, 12},
        {registry_key::kRemoteSuffix, 13},
        {section::kSetup, 14},
        {section::kService, 15},
    }};
    std::map<std::string, std::uint8_t, std::less<>> built;
    for (const auto& [name, number] : pairs) {
      // Pair order matters: `Remote` arrives with 9 first, so the later 13 is dropped; swapping
      // the two pairs would renumber the section.
      built.emplace(std::string(name), number);
    }
    return built;
  }();
  return table;
}

std::uint8_t sectionNumber(std::string_view section) {
  const auto& table = sectionNumbers();
  // std::less<> makes the map's comparison transparent, so the view is searched for directly,
  // without building a std::string.
  auto found = table.find(section);
  return found == table.end() ? kUnknownSectionNumber : found->second;
}

const std::map<int, std::string_view>& logLevelNames() {
  static const std::map<int, std::string_view> table{
      {1, "Error"}, {2, "Warning"}, {3, "Info"}, {8, "Debug"}, {9, "Trace"}};
  return table;
}

}  // namespace Vexlo
