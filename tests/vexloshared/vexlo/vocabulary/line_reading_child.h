// tests/vexloshared/vexlo/vocabulary/line_reading_child.h
//
// A program left running in the background whose standard output the test reads line by line,
// for peers that print where they listen (`openssl s_server -accept 127.0.0.1:0`). Spawned with
// an argument vector, never a shell.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace vexlo_test {

class LineReadingChild {
 public:
  // Starts `argv` (argv[0] is looked up in PATH); started() is false when it cannot.
  explicit LineReadingChild(const std::vector<std::string>& argv);
  // Kills and reaps the program.
  ~LineReadingChild();
  LineReadingChild(const LineReadingChild&) = delete;
  LineReadingChild& operator=(const LineReadingChild&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of output without its line feed; false at the end of the output.
  bool readLine(std::string& line);

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

}  // namespace vexlo_test
