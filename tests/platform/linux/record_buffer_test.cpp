#include "platform/linux/record_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavren::pulse {
namespace {

// Frames of 4 bytes, a fragment of 10 frames: small enough to spell out every byte.
constexpr std::size_t kFrame = 4;
constexpr std::size_t kFragment = 40;
constexpr std::size_t kRecentBeyondFragment = 64;

// A block the server sends: `bytes` of sound, of silence, or a hole (no data at all).
struct Block {
  enum Kind : std::uint8_t { Sound, Silence, Hole } kind;
  std::size_t bytes;
};

// Records every delivery, and checks that it is whole frames.
class Deliveries final : public RecordBuffer::Sink {
 public:
  void deliver(std::span<const std::uint8_t> bytes) override {
    EXPECT_EQ(bytes.size() % kFrame, 0U) << "a partial frame was delivered";
    sizes.push_back(bytes.size());
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> all;
};

// Sound bytes carry a running count (never zero), so a lost, doubled or reordered byte shows.
class Feeder {
 public:
  // `muted`: the buffer should turn every block into silence.
  explicit Feeder(RecordBuffer& buffer, bool muted = false) : buffer_(buffer), muted_(muted) {}
  void add(const Block& block) {
    std::vector<std::uint8_t> bytes(block.bytes, 0);
    if (block.kind == Block::Sound) {
      for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(1 + next_++ % 255);
    }
    buffer_.add(block.kind == Block::Hole ? nullptr : bytes.data(), block.bytes);
    if (muted_) std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  std::vector<std::uint8_t> expected;

 private:
  RecordBuffer& buffer_;
  bool muted_;
  unsigned next_ = 0;
};

// Each wake-up brings some blocks; deliverIfDue follows each, as the stream does.
struct GatherCase {
  std::string name;
  bool holdsSilence;
  bool muted;
  std::vector<std::vector<Block>> wakeUps;
  std::vector<std::size_t> deliveries;  // sizes, before the final flush
  std::size_t silentTail;               // after the last wake-up
};

TEST(RecordBufferTest, GathersBlocksIntoDeliveriesOfAFragment) {
  using enum Block::Kind;
  const std::vector<GatherCase> cases = {
      {"small packets gather into one delivery a fragment",
       false,
       false,
       {{{Sound, 8}, {Sound, 8}, {Sound, 8}}, {{Sound, 8}}, {{Sound, 8}}, {{Sound, 8}}},
       {40},
       0},
      {"blocks of more than half a fragment go as they come",
       false,
       false,
       {{{Sound, 24}}, {{Sound, 24}}, {{Sound, 24}}},
       {24, 24, 24},
       0},
      {"one wake-up bringing two fragments delivers them together",
       false,
       false,
       {{{Sound, 40}, {Sound, 40}}},
       {80},
       0},
      {"a hole counts as silence of its length",
       false,
       false,
       {{{Sound, 16}, {Hole, 16}}, {{Sound, 16}}},
       {32},
       0},
      {"a partial frame waits for the rest of it",
       false,
       false,
       {{{Sound, 30}}, {{Hole, 6}, {Sound, 12}}},
       {28},
       0},
      {"while following, trailing silence up to a fragment stays",
       true,
       false,
       {{{Sound, 24}, {Silence, 24}}, {{Silence, 24}}, {{Silence, 24}}},
       {24, 32},
       40},
      {"while following, sound is never held back",
       true,
       false,
       {{{Sound, 24}, {Silence, 24}, {Sound, 24}}},
       {72},
       0},
      {"a hole at the end is held like silence",
       true,
       false,
       {{{Sound, 40}, {Hole, 16}}},
       {40},
       16},
      {"while muted, sound counts as silence of its length",
       false,
       true,
       {{{Sound, 24}, {Sound, 24}}, {{Hole, 8}}},
       {48},
       8},
  };
  for (const GatherCase& c : cases) {
    SCOPED_TRACE(c.name);
    Deliveries out;
    RecordBuffer buffer(out);
    buffer.start(kFragment, kFrame, kRecentBeyondFragment);
    buffer.holdSilence(c.holdsSilence);
    buffer.mute(c.muted);
    Feeder feed(buffer, c.muted);
    for (const std::vector<Block>& wakeUp : c.wakeUps) {
      for (const Block& block : wakeUp) feed.add(block);
      buffer.deliverIfDue();
    }
    EXPECT_EQ(out.sizes, c.deliveries);
    EXPECT_EQ(buffer.silentTail(), c.silentTail);
    buffer.flush();
    // Whatever was read reaches the output, in order, holes as zeros, short of a partial frame.
    const std::size_t whole = feed.expected.size() / kFrame * kFrame;
    EXPECT_EQ(out.all, std::vector<std::uint8_t>(feed.expected.begin(),
                                                 feed.expected.begin() + static_cast<long>(whole)));
  }
}

// A block larger than the room left must not overrun the storage, and whatever sound it holds
// goes out at once.
TEST(RecordBufferTest, ABlockLargerThanItsRoomIsDeliveredInPieces) {
  Deliveries out;
  RecordBuffer buffer(out);
  buffer.start(kFragment, kFrame, kRecentBeyondFragment);
  Feeder feed(buffer);
  feed.add({Block::Sound, 7 * kFragment});
  buffer.flush();
  EXPECT_EQ(out.all, feed.expected);
  EXPECT_GT(out.sizes.size(), 1U);
}

// Back on the output asked for, the server may still send the other source's audio for up to a
// fragment: the stream stays muted up to a position, where the blocks are sound again. The muting
// it records is what a change of output later compares against.
TEST(RecordBufferTest, StaysMutedUpToWhereTheOutputsAudioCountsAgain) {
  struct Case {
    std::string name;
    std::uint64_t unmuteAt;
    bool muteAgain;
    std::size_t silentBytes;  // of the three blocks of 16 that follow
  };
  const std::vector<Case> cases = {
      {"sound again from the block that begins at the position", 16, false, 16},
      {"a position inside a block unmutes after that block", 12, false, 16},
      {"muting again forgets the position", 16, true, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deliveries out;
    RecordBuffer buffer(out);
    buffer.start(kFragment, kFrame, kRecentBeyondFragment);
    Feeder feed(buffer);
    feed.add({Block::Sound, 8});
    buffer.mute(true);
    EXPECT_EQ(buffer.mutedFrom(), 8U);
    buffer.unmuteAt(8 + c.unmuteAt);
    if (c.muteAgain) buffer.mute(true);
    for (int i = 0; i < 3; ++i) feed.add({Block::Sound, 16});
    EXPECT_EQ(buffer.muted(), c.muteAgain);
    EXPECT_EQ(buffer.mutedFrom(), 8U) << "muting while muted keeps where it began";
    buffer.flush();
    ASSERT_EQ(out.all.size(), 56U);
    for (std::size_t i = 8; i < out.all.size(); ++i) {
      EXPECT_EQ(out.all[i] == 0, i < 8 + c.silentBytes) << "byte " << i;
    }
  }
}

struct CutCase {
  std::string name;
  std::vector<Block> blocks;
  std::size_t asked;
  std::size_t cut;
  std::size_t deliveredAfter;  // what the flush delivers
};

TEST(RecordBufferTest, CutsOnlyTrailingSilenceInWholeFrames) {
  using enum Block::Kind;
  const std::vector<CutCase> cases = {
      {"less than the silence", {{Sound, 8}, {Silence, 24}}, 16, 16, 16},
      {"no more than the silence", {{Sound, 8}, {Silence, 24}}, 40, 24, 8},
      {"a hole is cut like silence", {{Sound, 8}, {Hole, 24}}, 40, 24, 8},
      {"nothing when it ends in sound", {{Silence, 24}, {Sound, 8}}, 40, 0, 32},
      {"down to a whole frame", {{Sound, 8}, {Silence, 24}}, 10, 8, 24},
      {"the partial frame stays after what is kept",
       {{Sound, 8}, {Silence, 16}, {Hole, 2}},
       40,
       16,
       8},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Deliveries out;
    RecordBuffer buffer(out);
    buffer.start(kFragment, kFrame, kRecentBeyondFragment);
    buffer.holdSilence(true);
    Feeder feed(buffer);
    for (const Block& block : c.blocks) feed.add(block);
    EXPECT_EQ(buffer.cutSilence(c.asked), c.cut);
    buffer.flush();
    EXPECT_EQ(out.all.size(), c.deliveredAfter);
    // What stays is what came first: the cut takes the end.
    EXPECT_EQ(out.all, std::vector<std::uint8_t>(
                           feed.expected.begin(),
                           feed.expected.begin() + static_cast<long>(c.deliveredAfter)));
  }
}

// A change of output decides where the old stream's audio ends while the buffer holds back
// what came since; then what lies past that point goes, sound or not, and nothing that went
// out is taken back.
TEST(RecordBufferTest, PausedDeliversNothingAndTruncatesWhatCameAfterThePoint) {
  using enum Block::Kind;
  struct TruncateCase {
    const char* name;
    std::vector<Block> before;  // delivered as usual
    std::vector<Block> paused;  // while paused
    std::uint64_t at;
    std::size_t dropped;
  };
  const std::vector<TruncateCase> cases = {
      {"sound after the point goes too", {{Sound, 44}}, {{Sound, 20}, {Silence, 12}}, 52, 24},
      {"a point inside a frame keeps the frame's start only", {{Sound, 44}}, {{Sound, 20}}, 54, 12},
      {"a point before what went out drops only what is held",
       {{Sound, 44}},
       {{Sound, 20}},
       10,
       20},
      {"a point past what came drops nothing", {{Sound, 44}}, {{Sound, 20}}, 100, 0},
  };
  for (const TruncateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Deliveries out;
    RecordBuffer buffer(out);
    buffer.start(kFragment, kFrame, kRecentBeyondFragment);
    Feeder feed(buffer);
    for (const Block& block : c.before) feed.add(block);
    buffer.deliverIfDue();
    const std::size_t deliveredBefore = out.all.size();
    buffer.pause(true);
    for (const Block& block : c.paused) {
      feed.add(block);
      buffer.deliverIfDue();
    }
    EXPECT_EQ(out.all.size(), deliveredBefore) << "delivered while paused";
    const std::uint64_t received = buffer.received();
    EXPECT_EQ(buffer.truncateTo(c.at), c.dropped);
    EXPECT_EQ(buffer.received(), received - c.dropped);
    buffer.pause(false);
    buffer.flush();
    const auto kept = static_cast<long>(received - c.dropped);
    EXPECT_EQ(out.all,
              std::vector<std::uint8_t>(feed.expected.begin(), feed.expected.begin() + kept));
  }
}

// The last audio before a point, delivered or still held, is what a change of output compares
// the next output's first audio with.
TEST(RecordBufferTest, LendsTheAudioJustBeforeAPointWhileItHasIt) {
  using enum Block::Kind;
  Deliveries out;
  RecordBuffer buffer(out);
  buffer.start(kFragment, kFrame, kRecentBeyondFragment);
  Feeder feed(buffer);
  for (int i = 0; i < 3; ++i) {
    feed.add({Sound, 44});
    buffer.deliverIfDue();
  }
  feed.add({Sound, 8});
  ASSERT_LT(buffer.gatheredFrom(), buffer.received()) << "the case needs something held";
  struct LendCase {
    const char* name;
    std::uint64_t position;
    std::size_t bytes;
    bool lent;
  };
  const std::vector<LendCase> cases = {
      {"all of it held", buffer.received(), 4, true},
      {"across what went out and what is held", buffer.gatheredFrom() + 4, 12, true},
      {"all of it delivered", buffer.gatheredFrom() - 8, 16, true},
      {"more than it keeps", buffer.received(), static_cast<std::size_t>(buffer.received()) + 1,
       false},
      {"past what came", buffer.received() + 4, 4, false},
  };
  for (const LendCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> lent(c.bytes);
    ASSERT_EQ(buffer.recentBefore(c.position, lent), c.lent);
    if (!c.lent) continue;
    const auto end = feed.expected.begin() + static_cast<long>(c.position);
    EXPECT_EQ(lent, std::vector<std::uint8_t>(end - static_cast<long>(c.bytes), end));
  }
}

// A stream the server moved along to the next output brings the old output's audio, a gap of
// silence, then the next output's: the gap is found from a point on, and only a long one.
TEST(RecordBufferTest, FindsTheFirstLongSilenceFromAPoint) {
  using enum Block::Kind;
  struct SilenceCase {
    const char* name;
    std::vector<Block> blocks;
    std::uint64_t from;
    std::size_t minBytes;
    std::optional<std::uint64_t> found;
  };
  const std::vector<SilenceCase> cases = {
      {"the gap after the sound", {{Sound, 16}, {Silence, 12}, {Sound, 8}}, 0, 8, 16},
      {"a short gap is not it", {{Sound, 8}, {Silence, 4}, {Sound, 8}, {Silence, 8}}, 0, 8, 20},
      {"a gap before the point is not it", {{Silence, 12}, {Sound, 8}, {Silence, 8}}, 12, 8, 20},
      {"a gap that began before the point counts from the point",
       {{Sound, 4}, {Silence, 16}, {Sound, 4}},
       8,
       8,
       8},
      {"none yet", {{Sound, 16}, {Silence, 4}}, 0, 8, std::nullopt},
  };
  for (const SilenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Deliveries out;
    RecordBuffer buffer(out);
    buffer.start(kFragment, kFrame, kRecentBeyondFragment);
    Feeder feed(buffer);
    for (const Block& block : c.blocks) feed.add(block);
    EXPECT_EQ(buffer.silenceFrom(c.from, c.minBytes), c.found);
  }
}

}  // namespace
}  // namespace kavren::pulse
