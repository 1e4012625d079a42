#include "platform/linux/record_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavren::pulse {
namespace {

// Frames of 4 bytes, a fragment of 10 frames: small enough to spell out every byte.
constexpr std::size_t kFrame = 4;
constexpr std::size_t kFragment = 40;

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
    buffer.start(kFragment, kFrame);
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
  buffer.start(kFragment, kFrame);
  Feeder feed(buffer);
  feed.add({Block::Sound, 7 * kFragment});
  buffer.flush();
  EXPECT_EQ(out.all, feed.expected);
  EXPECT_GT(out.sizes.size(), 1U);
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
    buffer.start(kFragment, kFrame);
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

}  // namespace
}  // namespace kavren::pulse
