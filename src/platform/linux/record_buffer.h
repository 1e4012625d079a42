// What a record stream has read but not yet handed on, as plain bytes: no sound server in
// sight, so its rules can be checked block by block.
//
// The server sends a fragment in several blocks (it splits its buffer into tiles, and a
// low-latency player makes it send every few milliseconds); they reach the output as one
// delivery, so that each fragment costs one hop onto the output's queue, one conversion and one
// write. A hole (a block without data: what the server lost or skipped) becomes silence of the
// same length, so the timeline stays intact.
//
// While the stream follows the default output, up to a fragment of trailing digital silence
// stays undelivered: the silence an output renders ahead when its players leave it may arrive
// before the server announces the new default, and it must still be here to be cut then. Sound
// is never held back.
//
// Threading: none of its own; the owner confines it (the Linux stream keeps it on its loop).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kavren::pulse {

class RecordBuffer {
 public:
  // Receives each delivery: whole frames, lent for the length of the call.
  class Sink {
   public:
    virtual void deliver(std::span<const std::uint8_t> bytes) = 0;

   protected:
    ~Sink() = default;
  };

  explicit RecordBuffer(Sink& sink) : sink_(sink) {}

  // Empties the buffer and sizes it for `fragmentBytes` deliveries of `frameBytes` frames,
  // keeping a fragment and `recentBeyondFragment` of what it delivered (recentBefore). The only
  // allocation: nothing allocates per block.
  void start(std::size_t fragmentBytes, std::size_t frameBytes, std::size_t recentBeyondFragment);
  // Whether trailing silence is held back for a cut.
  void holdSilence(bool holds) { holdsSilence_ = holds; }
  // While muted, every block counts as silence of its length: what the stream reads then is
  // not the system's audio, but its time is. Muting from now on, or ending it, forgets an
  // unmuteAt() to come.
  void mute(bool muted);
  // Mutes from `position` on (as received() counts), what is still gathered from there
  // included: a stream the server moved was read on before it was known where to.
  void muteFrom(std::uint64_t position);
  // Stays muted until `position` has been received, then the blocks are sound again.
  void unmuteAt(std::uint64_t position) { unmuteAt_ = position; }
  bool muted() const { return muted_; }
  // Where the muting began, as received() counts; meaningful while muted().
  std::uint64_t mutedFrom() const { return mutedFrom_; }
  // While paused nothing is delivered unless the buffer fills: a change of output is deciding
  // where the old stream's audio ends, and what goes out cannot be taken back.
  void pause(bool paused) { paused_ = paused; }

  // One block from the server; null data is a hole of `bytes`.
  void add(const void* data, std::size_t bytes);
  // After the blocks of one wake-up: delivers once the next block, if like the last, would
  // overshoot the fragment. The few-millisecond packets a low-latency player brings gather into
  // one delivery a fragment, and a server that sends a fragment in a few large blocks
  // (PipeWire's 170 ms for 300 ms) has each delivered as it comes, not two at once, which would
  // space the recorder's levels too far apart.
  void deliverIfDue();
  // Delivers every whole frame, silence held back included.
  void flush() { deliverAllBut(0); }
  // Removes up to `bytes` of trailing silence, in whole frames; returns how much went.
  std::size_t cutSilence(std::size_t bytes);
  // Drops what was received from `position` on (as received() counts, with no cutSilence()
  // since), sound or not, as far as it is still gathered; returns how much went. What stays
  // ends on a frame's edge, so the next stream's blocks start on one.
  std::size_t truncateTo(std::uint64_t position);

  // Everything added since start(), holes included, less what truncateTo() dropped: the
  // position just past what is gathered.
  std::uint64_t received() const { return received_; }
  // Where what is still gathered begins, as received() counts: nothing before it can be
  // taken back.
  std::uint64_t gatheredFrom() const { return received_ - gatheredBytes_; }
  // How much of what is gathered, counted from its end, is digital silence.
  std::size_t silentTail() const { return silentTail_; }
  std::size_t fragmentBytes() const { return fragmentBytes_; }
  std::size_t frameBytes() const { return frameBytes_; }
  // Where the first run of at least `minBytes` of digital silence among what is gathered begins,
  // at or after `from`; nothing when there is none yet.
  std::optional<std::uint64_t> silenceFrom(std::uint64_t from, std::size_t minBytes) const;
  // Copies the `out.size()` bytes that end at `position`, delivered or not, if the buffer
  // still has them (it keeps a fragment and the size start() was given of what it delivered);
  // false if not.
  bool recentBefore(std::uint64_t position, std::span<std::uint8_t> out) const;
  // The oldest position recentBefore still has.
  std::uint64_t recentFrom() const {
    return gatheredFrom() - std::min<std::uint64_t>(recentBytes_, gatheredFrom());
  }

 private:
  void gather(const std::uint8_t* from, std::size_t bytes);
  void deliverAllBut(std::size_t keep);
  std::size_t heldBack() const;

  Sink& sink_;
  // Allocated untouched: deliveries come once a fragment, so the last of the room is rarely
  // used, and costs no memory until it is.
  std::unique_ptr<std::uint8_t[]> gatheredMemory_;
  std::span<std::uint8_t> gathered_;
  // The newest delivered bytes, the last of them just before gathered_'s first.
  std::vector<std::uint8_t> recent_;
  std::size_t recentBytes_ = 0;
  std::size_t gatheredBytes_ = 0;
  std::size_t fragmentBytes_ = 0;
  std::size_t frameBytes_ = 1;
  std::size_t lastBlockBytes_ = 0;
  std::size_t silentTail_ = 0;
  std::uint64_t received_ = 0;
  bool holdsSilence_ = false;
  bool muted_ = false;
  std::uint64_t mutedFrom_ = 0;
  std::optional<std::uint64_t> unmuteAt_;
  bool paused_ = false;
};

}  // namespace kavren::pulse
