// The recent audio of a stream on an output that the recording does not follow yet.
//
// When the default output changes, the server moves the players first, and the new output
// renders what they had buffered (up to their latency, seconds for some players) as soon as
// they arrive. Streams already on its monitor get that audio as it is rendered; a stream moved
// there afterwards starts at the output's render position, past what was rendered ahead. A
// standby stream opened on each other output's monitor when it appears is already there; this
// ring keeps its newest audio, so that the recording can continue from the moment the old
// output's audio ended. It arrives at the pace of the output's clock, a fragment at a time, so
// the ring needs to hold only the search window before the change and what comes until the
// splice can be chosen: two fragments at most, since each stream must have brought the window
// after the change too (about one and a half seconds in all).
//
// Positions count bytes since the stream began, so they line up with the server's read index
// and a splice can be named as a position. Plain C++, confined to the loop thread like the
// stream that feeds it; it allocates only when constructed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kavren::pulse {

class StandbyRing {
 public:
  // `capacityBytes` is rounded down to whole frames; at least one frame is kept.
  StandbyRing(std::size_t capacityBytes, std::size_t frameBytes);

  // What the stream read next; the oldest audio gives way once the ring is full.
  void append(std::span<const std::uint8_t> data);
  // A hole the server reported: silence of the same length keeps positions aligned with time.
  void appendSilence(std::size_t bytes);
  // Forgets everything and continues from `position`: a stream that stops being the recording
  // becomes a standby again, and its positions go on from where its delivery ended.
  void restartAt(std::uint64_t position);

  // The oldest position still held, and the position just past the newest.
  std::uint64_t begin() const { return end_ - held_; }
  std::uint64_t end() const { return end_; }
  std::size_t frameBytes() const { return frameBytes_; }

  // Copies what is held from `from` on into `out`, as much as fits; returns the bytes copied
  // (none when `from` is outside what is held).
  std::size_t copy(std::uint64_t from, std::span<std::uint8_t> out) const;
  // What is held from `from` on, in order, as the ring stores it: at most two pieces, the
  // second empty unless it wraps. Both empty when `from` is outside what is held. Valid until
  // the next append.
  std::array<std::span<const std::uint8_t>, 2> heldFrom(std::uint64_t from) const;

  // Where the first frame that is not digital silence begins within [from, to), clamped to
  // what is held; nothing when all of it is silent.
  std::optional<std::uint64_t> firstSound(std::uint64_t from, std::uint64_t to) const;

  // The first whole frame in [from, to) where an exact copy of `needle` begins (all of it
  // held, within `to`); nothing when there is none.
  std::optional<std::uint64_t> find(std::span<const std::uint8_t> needle, std::uint64_t from,
                                    std::uint64_t to) const;

  // Where the sound ends before the first stretch of at least `minBytes` of digital silence
  // that reaches into [from, to): the start of that stretch, which may lie before `from` (the
  // silence had begun earlier), clamped to what is held. Nothing when no such stretch is held.
  // A stream that was moved to another output has the old output's audio, its silence, then
  // the next output's audio; where the first of them ends is where its old output ended.
  std::optional<std::uint64_t> silenceStart(std::uint64_t from, std::uint64_t to,
                                            std::size_t minBytes) const;

 private:
  std::size_t indexOf(std::uint64_t position) const {
    return static_cast<std::size_t>(position % buffer_.size());
  }
  void write(const std::uint8_t* data, std::size_t bytes);
  std::uint64_t firstWholeFrame(std::uint64_t from) const;
  bool silentFrame(std::uint64_t position) const;

  struct FreeMemory {
    void operator()(std::uint8_t* memory) const { std::free(memory); }
  };
  // Zeroed by the allocator and left untouched: a standby on an idle output records nothing
  // but silence, which costs no memory where the ring already holds silence. Only a chunk that
  // ever held sound is written to.
  static constexpr std::size_t kChunkBytes = 4096;
  std::unique_ptr<std::uint8_t, FreeMemory> memory_;
  std::span<std::uint8_t> buffer_;
  std::vector<bool> dirty_;
  std::size_t frameBytes_;
  std::uint64_t end_ = 0;
  std::size_t held_ = 0;
};

}  // namespace kavren::pulse
