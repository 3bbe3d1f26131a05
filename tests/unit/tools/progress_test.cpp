// The progress line of put and get.
#include <gtest/gtest.h>

#include "tools/common/progress.h"

namespace {

using LytTools::FormatBytes;
using LytTools::FormatProgress;

TEST(ToolProgress, Bytes) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1024), "1.0 KiB");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(12ull << 20), "12.0 MiB");
  EXPECT_EQ(FormatBytes((1ull << 20) - 1), "1.0 MiB");  // never "1024.0 KiB"
  EXPECT_EQ(FormatBytes(3ull << 40), "3.0 TiB");
}

TEST(ToolProgress, KnownSizeShowsPercentBarRateAndTimeLeft) {
  // A quarter of 40 MiB in 5 s: 2 MiB/s, 30 MiB left is 15 s.
  std::string line = FormatProgress(10ull << 20, 40ll << 20, 5.0, 100);
  EXPECT_EQ(line.rfind(" 25% [", 0), 0u) << line;
  EXPECT_NE(line.find("10.0 MiB / 40.0 MiB"), std::string::npos) << line;
  EXPECT_NE(line.find("2.0 MiB/s"), std::string::npos) << line;
  EXPECT_NE(line.find("0:15 left"), std::string::npos) << line;
  size_t open = line.find('['), close = line.find(']');
  ASSERT_NE(close, std::string::npos);
  std::string bar = line.substr(open + 1, close - open - 1);
  size_t filled = std::count(bar.begin(), bar.end(), '#');
  EXPECT_EQ(filled, bar.size() / 4) << bar;
  EXPECT_LE(line.size(), 100u);
}

TEST(ToolProgress, FinishedUnknownEmptyAndNarrow) {
  std::string done = FormatProgress(8 << 20, 8 << 20, 2.0, 80);
  EXPECT_EQ(done.rfind("100% [", 0), 0u) << done;
  EXPECT_EQ(done.find("left"), std::string::npos) << done;
  // Standard input: no size, so no percentage, bar or time left.
  std::string stream = FormatProgress(3 << 20, -1, 3.0, 80);
  EXPECT_EQ(stream, "3.0 MiB  1.0 MiB/s  0:03");
  // An empty file is complete at once, and no division by zero.
  EXPECT_EQ(FormatProgress(0, 0, 0.0, 80).rfind("100%", 0), 0u);
  // At the start nothing is known about the rate.
  EXPECT_NE(FormatProgress(0, 100, 0.0, 80).find("-- B/s"), std::string::npos);
  // A narrow terminal drops the bar, never the numbers, and stays within 40 columns.
  std::string narrow = FormatProgress(1 << 20, 2 << 20, 1.0, 20);
  EXPECT_LE(narrow.size(), 40u);
  EXPECT_NE(narrow.find("1.0 MiB / 2.0 MiB"), std::string::npos) << narrow;
  // More done than the size said (a file that grew): capped, not over 100%.
  EXPECT_EQ(FormatProgress(300, 200, 1.0, 80).rfind("100%", 0), 0u);
}

}  // namespace
