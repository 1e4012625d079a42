// Notices audio the server dropped because the stream was not read for a long time (the
// process was frozen, or starved of CPU), so that silence of the same length keeps the
// recording on wall-clock time.
//
// The server queues a stream's audio up to the queue's limit while nobody reads it, and drops
// what comes after without a trace in the stream: no hole, no jump of the read index. What
// shows it is the clock: once the stream is read again, the backlog comes at once, and the
// audio that arrived between the last read before the stall and the last read of the catch-up
// covers less time than passed between them. A suspended output also leaves a long gap, but
// it queues nothing, so a stall counts only when the backlog reached the queue's limit.
//
// Plain arithmetic on microseconds and bytes; the stream supplies the clock.
#pragma once

#include <cstdint>
#include <optional>

namespace kavren::pulse {

class OverflowWatch {
 public:
  struct Settings {
    std::uint64_t bytesPerSecond = 0;
    std::uint64_t frameBytes = 1;
    // What the server queues for the stream at most.
    std::uint64_t queueBytes = 0;
    // A gap between reads longer than this is a stall worth checking.
    std::uint64_t stallUsec = 0;
  };

  void configure(const Settings& settings);

  // A read of `received` bytes in all at `nowUsec`, `receivedBefore` of them before this read.
  // True when a stall just ended: check() once the backlog has been read.
  bool read(std::uint64_t nowUsec, std::uint64_t receivedBefore, std::uint64_t received);
  // The bytes the server dropped in the stall that read() noticed, in whole frames; 0 when it
  // dropped nothing. `lastReadUsec`: when the stream last read anything.
  std::uint64_t check(std::uint64_t lastReadUsec, std::uint64_t received);

 private:
  struct Stall {
    std::uint64_t fromUsec;        // the last read before it
    std::uint64_t receivedBefore;  // what had been read by then
  };
  Settings settings_;
  std::optional<std::uint64_t> lastReadUsec_;
  std::optional<Stall> stall_;
};

}  // namespace kavren::pulse
