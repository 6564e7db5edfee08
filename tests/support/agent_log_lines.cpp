/*
 * Splits a log into lines and returns those that lack the agent's prefix or carry a planted one.
 */
#include "support/agent_log_lines.h"

#include <regex>
#include <sstream>

namespace vexlo_test {

std::vector<std::string> linesNotTheAgents(const std::string& log, const std::string& forged) {
  static const std::regex prefix(
      R"(\[[^\]]+\]\[\d{4}-[A-Z][a-z]{2}-\d{2} [\d:.]+\]\[[^\]]*\]\[[a-z]+\] .*)");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // An empty line has no prefix, so it is returned too.
    if (!std::regex_match(line, prefix) || (!forged.empty() && line.rfind(forged, 0) == 0)) {
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace vexlo_test
