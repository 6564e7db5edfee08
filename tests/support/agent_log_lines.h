// tests/support/agent_log_lines.h
//
// The agent's own log as a reader takes it: one entry per line, each beginning with the prefix
// "[product version][time][channel][level] ". A text from outside (a record, a file, a peer's
// answer, a request) that wrote a line break into an entry would start a line of its own, which a
// reader takes for the agent's.
#pragma once

#include <string>
#include <vector>

namespace vexlo_test {

// The lines of `log` (an agent's console output or log file) that do not begin with the agent's
// prefix, or that begin with `forged` (a whole forged prefix a test planted in an outside text).
std::vector<std::string> linesNotTheAgents(const std::string& log, const std::string& forged = "");

}  // namespace vexlo_test
