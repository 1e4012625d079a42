#include "platform/linux/standby_ring.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavren::pulse {
namespace {

// One step fed to the ring: bytes counting up from `first`, or a hole of `bytes`.
struct Feed {
  std::size_t bytes;
  std::uint8_t first;  // 0: a hole
};

void feed(StandbyRing& ring, const std::vector<Feed>& feeds) {
  for (const Feed& step : feeds) {
    if (step.first == 0) {
      ring.appendSilence(step.bytes);
      continue;
    }
    std::vector<std::uint8_t> data(step.bytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<std::uint8_t>(step.first + i);
    }
    ring.append(data);
  }
}

// What the ring holds, read both ways it lends it out; the two must agree.
std::vector<std::uint8_t> held(const StandbyRing& ring) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(ring.end() - ring.begin()));
  out.resize(ring.copy(ring.begin(), out));
  std::vector<std::uint8_t> pieces;
  for (const auto piece : ring.heldFrom(ring.begin()))
    pieces.insert(pieces.end(), piece.begin(), piece.end());
  EXPECT_EQ(pieces, out) << "heldFrom and copy disagree";
  return out;
}

TEST(StandbyRing, KeepsTheNewestAudioWithItsPositions) {
  struct Case {
    const char* what;
    std::size_t capacity;
    std::vector<Feed> feeds;
    std::uint64_t begin;
    std::uint64_t end;
    std::vector<std::uint8_t> held;
  };
  const std::vector<Case> cases = {
      {"nothing yet", 8, {}, 0, 0, {}},
      {"less than the capacity", 8, {{3, 1}, {2, 10}}, 0, 5, {1, 2, 3, 10, 11}},
      {"wraps around, the oldest gives way",
       8,
       {{6, 1}, {4, 10}},
       2,
       10,
       {3, 4, 5, 6, 10, 11, 12, 13}},
      {"a block larger than the ring keeps its newest part",
       4,
       {{2, 1}, {6, 10}},
       4,
       8,
       {12, 13, 14, 15}},
      {"a hole is silence of its length", 8, {{2, 1}, {3, 0}, {1, 9}}, 0, 6, {1, 2, 0, 0, 0, 9}},
      {"a hole larger than the ring leaves only silence",
       4,
       {{3, 1}, {100, 0}},
       99,
       103,
       {0, 0, 0, 0}},
      {"capacity rounds down to whole frames", 9, {{10, 1}}, 2, 10, {3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandbyRing ring(c.capacity, 2);
    feed(ring, c.feeds);
    EXPECT_EQ(ring.begin(), c.begin);
    EXPECT_EQ(ring.end(), c.end);
    EXPECT_EQ(held(ring), c.held);
  }
}

TEST(StandbyRing, CopiesOnlyWhatItHolds) {
  StandbyRing ring(4, 1);
  feed(ring, {{6, 1}});  // holds positions 2..5: 3 4 5 6
  struct Case {
    std::uint64_t from;
    std::size_t room;
    std::vector<std::uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {2, 4, {3, 4, 5, 6}}, {4, 8, {5, 6}}, {3, 2, {4, 5}}, {1, 4, {}}, {6, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    std::vector<std::uint8_t> out(c.room);
    out.resize(ring.copy(c.from, out));
    EXPECT_EQ(out, c.expected);
  }
}

TEST(StandbyRing, RestartsEmptyAtTheGivenPosition) {
  StandbyRing ring(8, 2);
  feed(ring, {{6, 1}});
  ring.restartAt(100);
  EXPECT_EQ(ring.begin(), 100U);
  EXPECT_EQ(ring.end(), 100U);
  feed(ring, {{2, 7}});
  EXPECT_EQ(ring.begin(), 100U);
  EXPECT_EQ(held(ring), (std::vector<std::uint8_t>{7, 8}));
  EXPECT_EQ(ring.firstSound(0, 200), std::optional<std::uint64_t>(100));
}

// Frames of two bytes from a pattern: '.' silence, 'S' sound, 's' a frame whose second byte
// alone is not zero (a quiet sample is still sound).
void feedFrames(StandbyRing& ring, const std::string& pattern) {
  std::vector<std::uint8_t> data;
  for (const char frame : pattern) {
    data.push_back(frame == 'S' ? 1 : 0);
    data.push_back(frame == 's' ? 1 : 0);
  }
  ring.append(data);
}

TEST(StandbyRing, FindsTheFrameWhereSoundBegins) {
  struct Case {
    const char* what;
    std::string frames;
    std::uint64_t from;
    std::uint64_t to;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"all silent", "......", 0, 12, std::nullopt},
      {"sound after silence", "...SS.", 0, 12, 6},
      {"sound at the start", "S.....", 0, 12, 0},
      {"a quiet sample counts", "....s.", 0, 12, 8},
      {"from inside a frame looks from the next whole frame", "S..S..", 1, 12, 6},
      {"sound at or after `to` is not looked at", "...S..", 0, 6, std::nullopt},
      {"`to` beyond what is held", "....S.", 4, 1000, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandbyRing ring(12, 2);
    feedFrames(ring, c.frames);
    EXPECT_EQ(ring.firstSound(c.from, c.to), c.expected);
  }
}

TEST(StandbyRing, FindsWhereTheSoundBeforeALongSilenceEnds) {
  struct Case {
    const char* what;
    std::string frames;
    std::uint64_t from;
    std::uint64_t to;
    std::size_t minFrames;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"sound, then silence", "SSS....", 0, 14, 2, 6},
      {"a shorter pause is not the end", "S.SS...", 0, 14, 2, 8},
      {"a pause of exactly the length is", "S..SS..", 0, 14, 2, 2},
      {"the silence began before `from`", "SS.....", 8, 14, 2, 4},
      {"all silent: from the oldest frame held", "......", 4, 12, 2, 0},
      {"silence that has only begun is not yet long enough", "SSSS.", 0, 10, 2, std::nullopt},
      {"silence starting at `to` is not looked for", "SSSS...", 0, 8, 2, std::nullopt},
      {"silence reaching from before `to` past it counts", "SSS....", 0, 8, 3, 6},
      {"no stretch long enough anywhere", "S.S.S.S", 0, 14, 2, std::nullopt},
      {"a quiet sample is sound", "S.s....", 0, 14, 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandbyRing ring(c.frames.size() * 2, 2);
    feedFrames(ring, c.frames);
    EXPECT_EQ(ring.silenceStart(c.from, c.to, c.minFrames * 2), c.expected);
  }
}

TEST(StandbyRing, SoundSearchSkipsAFrameTheRingHoldsOnlyPartOf) {
  StandbyRing ring(6, 2);
  // Positions 0..5, then one odd byte pushes the oldest frame half out of the ring: the sound
  // in its remaining half is not a frame the ring can give back.
  feedFrames(ring, "s.S");
  ring.appendSilence(1);
  EXPECT_EQ(ring.begin(), 1U);
  EXPECT_EQ(ring.firstSound(0, 7), std::optional<std::uint64_t>(4));
}

}  // namespace
}  // namespace kavren::pulse
