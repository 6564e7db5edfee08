#include "VexloEventCollector/service/nt_service.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/temp_state_root.h"
#include "vexlo/delivery/file_destination.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/foundation/common.h"

namespace {

namespace fs = std::filesystem;

// What the agent's program run shows ulimit -f 512 or a unit's LimitFSIZE=512K to be.
constexpr rlim_t kFileSizeLimit = 512 * 1024;

// The child's ends, as its exit status.
enum ChildEnd : int {
  kWriteRefusedAndReported = 0,
  kOtherFailure = 2,
  kNeverRefused = 3,
  kNeverOpened = 4,
};

// Event `number` as the output file stores it: 200 bytes with its carriage return and line
// feed, so the limit falls inside a record (524,288 is not a multiple of 200).
std::string storedRecord(int number) {
  char head[80];
  std::snprintf(head, sizeof head,
                "<13>Dec 17 05:06:12 agenthost VexloWEC[1234]: event %06d app.log: ", number);
  std::string record = head;
  record.append(198 - record.size(), 'x');
  return record + "\r\n";
}

bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Runs in the child: the program's signal set-up, the limit, then events through a file output
// with a 1 MB size setting until a write is refused.
[[noreturn]] void writeUntilRefused(const fs::path& configured) {
  CNTService::setUpProcessSignals();
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = kFileSizeLimit;
  ::setrlimit(RLIMIT_FSIZE, &limit);

  Vexlo::FileDestinationSettings settings;
  settings.path = Vexlo::toWideString(configured.string());
  settings.maxFileSizeMb = 1;
  boost::asio::io_context io;
  Vexlo::FileDestination destination(io, settings);
  for (int number = 1; number <= 10000; ++number) {
    if (!runUntil(io, [&] { return destination.isAvailable(); })) {
      ::_exit(kNeverOpened);
    }
    std::string text = storedRecord(number);
    text.resize(text.size() - 2);
    text += '\n';
    bool done = false;
    boost::system::error_code result;
    destination.send(text, [&](const boost::system::error_code& error) {
      result = error;
      done = true;
    });
    if (!runUntil(io, [&] { return done; })) {
      ::_exit(kOtherFailure);
    }
    if (result) {
      const bool reported =
          result == boost::system::errc::io_error && destination.getLastError() == EFBIG;
      ::_exit(reported ? kWriteRefusedAndReported : kOtherFailure);
    }
  }
  ::_exit(kNeverRefused);
}

// An output file reaching the process's file-size limit: the write is refused and reported as
// failed (the event stays with its queue), the agent goes on, and the file holds whole records
// only, so nothing written later joins a cut one.
TEST(NtServiceTest, AnOutputFileAtTheFileSizeLimitRefusesTheWriteAndTheAgentGoesOn) {
  vexlo_test::TempDir dir;
  const fs::path configured = dir.path() / "events.log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    writeUntilRefused(configured);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the agent was ended by signal " << WTERMSIG(status);
  } else {
    EXPECT_EQ(WEXITSTATUS(status), kWriteRefusedAndReported);
  }

  fs::path written;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    written = entry.path();
  }
  std::ifstream in(written, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string whole_records;
  for (int number = 1; whole_records.size() + 200 <= kFileSizeLimit; ++number) {
    whole_records += storedRecord(number);
  }
  EXPECT_EQ(content.size(), whole_records.size());
  EXPECT_TRUE(content == whole_records)
      << "ends with \"" << content.substr(content.size() > 60 ? content.size() - 60 : 0) << "\"";
}

}  // namespace
