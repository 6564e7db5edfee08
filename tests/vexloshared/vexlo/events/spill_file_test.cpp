#include "vexlo/events/detail/spill_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_state_root.h"

namespace Vexlo::detail {
namespace {

namespace fs = std::filesystem;

// Reads as the queue does for its destination: about one transfer's worth asked for each time.
constexpr std::size_t kReadBytes = 1024 * 1024;

// Cache line `number` of a log line's event, about 180 bytes as an outage leaves them.
std::string cacheLine(int number) {
  char line[256];
  std::snprintf(line, sizeof line,
                "%d|0|<13>Dec 17 05:06:12 agenthost VexloWEC[1234]: /var/log/app.log: "
                "probe-line seq=%09d padding-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n",
                number, number);
  return line;
}

// A destination that takes one event per transfer (a file output, UDP) drains a cache file an
// outage filled: every line comes back once, in order, and the file is read about once through,
// not a read-ahead's worth again for every line taken.
TEST(SpillFileTest, ADestinationTakingOneEventAtATimeReadsTheFileAboutOnce) {
  constexpr int kLines = 3000;
  vexlo_test::TempDir dir;
  const fs::path path = dir.path() / "VexloWEC_destination.cache";
  int error = 0;
  std::unique_ptr<SpillFile> file = SpillFile::open(path, error);
  ASSERT_TRUE(file) << error;
  std::string spilled;
  for (int number = 1; number <= kLines; ++number) {
    spilled += cacheLine(number);
  }
  ASSERT_EQ(file->write(spilled), 0);
  file->written(spilled.size(), kLines);

  int taken = 0;
  for (;;) {
    std::vector<SpillFile::Line> lines;
    ASSERT_TRUE(file->read(1, kReadBytes, lines)) << file->error();
    if (lines.empty()) {
      break;
    }
    ASSERT_EQ(lines.size(), 1u);
    ++taken;
    ASSERT_EQ(lines[0].text + "\n", cacheLine(taken));
    file->markSent(lines[0].end, 1, true);
  }
  EXPECT_EQ(taken, kLines);
  EXPECT_TRUE(file->done());
  EXPECT_LE(file->bytesReadForTest(), spilled.size())
      << "that is " << file->bytesReadForTest() / kLines << " bytes read per event of "
      << spilled.size() / kLines;
}

// How far the file was sent is noted for a destination taking one event per transfer every
// kMarkEveryLines lines (a kill repeats at most those), for one taking several after each
// transfer, and for both at a stop.
TEST(SpillFileTest, TheProgressFileLagsOnlyForOneEventTransfersAndCatchesUpAtAStop) {
  constexpr int kLines = 300;
  for (const bool one_by_one : {true, false}) {
    SCOPED_TRACE(one_by_one ? "one event per transfer" : "several per transfer");
    vexlo_test::TempDir dir;
    const fs::path path = dir.path() / "VexloWEC_destination.cache";
    int error = 0;
    std::unique_ptr<SpillFile> file = SpillFile::open(path, error);
    ASSERT_TRUE(file) << error;
    std::string spilled;
    std::vector<off_t> ends;
    for (int number = 1; number <= kLines + 10; ++number) {
      spilled += cacheLine(number);
      ends.push_back(static_cast<off_t>(spilled.size()));
    }
    ASSERT_EQ(file->write(spilled), 0);
    file->written(spilled.size(), kLines + 10);
    const std::size_t per_transfer = one_by_one ? 1 : 3;
    for (int taken = 0; taken < kLines;) {
      std::vector<SpillFile::Line> lines;
      ASSERT_TRUE(file->read(per_transfer, kReadBytes, lines));
      taken += static_cast<int>(lines.size());
      file->markSent(lines.back().end, lines.size(), one_by_one);
    }
    const off_t noted = one_by_one ? ends[SpillFile::kMarkEveryLines - 1] : ends[kLines - 1];
    EXPECT_EQ(readSpillProgress(path), noted);
    file->syncProgress();
    EXPECT_EQ(readSpillProgress(path), ends[kLines - 1]);
  }
}

}  // namespace
}  // namespace Vexlo::detail
