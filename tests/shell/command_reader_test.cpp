#include "shell/command_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace kavren {
namespace {

struct StopCase {
  const char* input;
  bool stops;
};

class StopLineTest : public testing::TestWithParam<StopCase> {};

TEST_P(StopLineTest, FindsStopInAWholeLineInAnyCase) {
  const std::string input = GetParam().input;
  StopLineMatcher whole;
  EXPECT_EQ(whole.feed(input), GetParam().stops);
  // The same answer however the bytes are split up by the pipe.
  StopLineMatcher bytewise;
  bool stopped = false;
  for (const char c : input) stopped = stopped || bytewise.feed(std::span<const char>(&c, 1));
  EXPECT_EQ(stopped, GetParam().stops);
}

INSTANTIATE_TEST_SUITE_P(Lines, StopLineTest,
                         testing::Values(StopCase{"stop\n", true}, StopCase{"STOP\n", true},
                                         StopCase{"Stop\r\n", true}, StopCase{"nonstop\n", true},
                                         StopCase{"please stop now\n", true},
                                         StopCase{"sstop\n", true}, StopCase{"ststop\n", true},
                                         StopCase{"\n\nhello\n\nstop\n", true},
                                         StopCase{"stop", false},  // not a line until its newline
                                         StopCase{"st\nop\n", false}, StopCase{"s top\n", false},
                                         StopCase{"\n", false}, StopCase{"hello\n", false},
                                         StopCase{"sto\n", false}));

TEST(StopLineMatcherTest, AStopAfterAHugeLineOfNoiseIsFound) {
  StopLineMatcher matcher;
  std::string noise(1 << 20, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131) % 251 + 1);
  for (char& c : noise) {
    if (c == '\n') c = 'x';
  }
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(matcher.feed(noise));
  EXPECT_TRUE(matcher.feed(std::string("\nstop\n")));
}

TEST(CommandReaderTest, EndOfInputStopsOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> stops{0};
  std::thread reader([&] { runCommandReader(fds[0], [&] { ++stops; }); });
  ASSERT_EQ(write(fds[1], "hello\n\n", 7), 7);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(stops, 1);
}

TEST(CommandReaderTest, AStopLineEndsReadingBeforeTheInputEnds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> stops{0};
  std::thread reader([&] { runCommandReader(fds[0], [&] { ++stops; }); });
  ASSERT_EQ(write(fds[1], "x\nStop\r\nmore\n", 13), 13);
  reader.join();  // returns although the write end is still open
  close(fds[1]);
  close(fds[0]);
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace kavren
