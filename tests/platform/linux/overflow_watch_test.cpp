#include "platform/linux/overflow_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavren::pulse {
namespace {

// 1000 bytes a second in frames of 4, a queue of 5 s, a stall past 1 s.
constexpr OverflowWatch::Settings kSettings{1000, 4, 5000, 1000000};

struct Read {
  std::uint64_t atMs;
  std::uint64_t bytes;
};

struct Case {
  std::string name;
  std::vector<Read> reads;
  bool checks;         // whether the last read opened a check
  std::uint64_t atMs;  // the check: when the stream last read
  std::uint64_t lost;
};

TEST(OverflowWatchTest, CountsWhatTheServerDroppedInAStall) {
  const std::vector<Case> cases = {
      {"steady reads", {{0, 300}, {300, 300}, {600, 300}, {900, 300}}, false, 0, 0},
      // A suspended output sends nothing and queues nothing: a long gap, no backlog.
      {"a suspension", {{0, 300}, {300, 300}, {4300, 300}, {4600, 300}}, true, 4600, 0},
      // Frozen for 8 s: the queue's 5 s came back; of the 8.01 s up to the last read, 3.01 s
      // (3.008 in whole frames) are missing.
      {"a stall past the queue",
       {{0, 300}, {300, 300}, {8300, 4000}, {8310, 1000}},
       true,
       8310,
       3008},
      // Frozen for 4 s: everything fitted in the queue.
      {"a stall within the queue",
       {{0, 300}, {300, 300}, {4300, 3900}, {4310, 100}},
       true,
       4310,
       0},
      {"whole frames", {{0, 300}, {300, 300}, {8301, 5000}}, true, 8301, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverflowWatch watch;
    watch.configure(kSettings);
    std::uint64_t received = 0;
    bool checks = false;
    for (const Read& read : c.reads) {
      const std::uint64_t before = received;
      received += read.bytes;
      checks = watch.read(read.atMs * 1000, before, received) || checks;
    }
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(watch.check(c.atMs * 1000, received), c.lost);
  }
}

}  // namespace
}  // namespace kavren::pulse
