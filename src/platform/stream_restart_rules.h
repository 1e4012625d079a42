// The decisions behind a stream that outlives its platform stream, in plain C++ so that each is
// a table of cases: what the end of a platform stream means, when to try a new one, when a
// stream that delivers nothing counts as frozen, and where a buffer lies on the file's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kavren {

// What the end of a running platform stream means, as the backend reads the platform's code.
enum class StreamEnd : std::uint8_t {
  Failed,         // the recording cannot go on
  StoppedByUser,  // the system's own control ended it: a stop, not a failure
  SourceGone,     // what it recorded went away (asleep, unplugged, stopped by the system)
};

// How long a recording waits for a new stream before the interruption becomes its failure.
inline constexpr std::chrono::seconds kRestartBudget{60};
// How long a stream that has delivered audio may go without a buffer before it is restarted.
inline constexpr std::chrono::seconds kFreezeTimeout{5};

// When to try the next stream after `failedAttempts` (from 1) failed, `sinceInterrupted` into
// the interruption: soon at first, then every few seconds, the last try at the budget's end;
// nothing once the budget is spent.
std::optional<std::chrono::nanoseconds> nextAttemptDelay(int failedAttempts,
                                                         std::chrono::nanoseconds sinceInterrupted);

// Whether a running stream is frozen: it delivered audio once, nothing for kFreezeTimeout, and
// was not already restarted since its last buffer (a stream that sends nothing during silence
// is restarted once per silence, not every few seconds).
bool isFrozen(bool audioArrived, bool restartedSinceLastBuffer,
              std::chrono::nanoseconds sinceLastBuffer);

// Where each delivered buffer goes in the file, so that the file keeps the stream's time: a
// timestamp that jumps beyond the previous buffer's end is a gap (nothing sent during silence, a
// stall, a dropped buffer) that silence of the same length fills; audio is never dropped. A new
// stream's clock has nothing to do with the old one's, so its first buffer is placed by the
// wall clock instead. All times are nanoseconds: `pts` on the stream's clock, `arrival` on a
// steady wall clock.
class StreamTimeline {
 public:
  // Jumps this small are the clocks' rounding, not lost time.
  static constexpr std::chrono::nanoseconds kTolerance = std::chrono::milliseconds(1);
  // A stream's clock that jumps further than the time that passed (plus this) is not believed.
  static constexpr std::chrono::nanoseconds kSlack = std::chrono::seconds(2);

  // The silence to write before a buffer of `duration` that starts at `pts` (nothing: the
  // platform gave no time, so it follows on) and arrived at `arrival`. The timeline then counts
  // both as written.
  std::chrono::nanoseconds place(std::optional<std::chrono::nanoseconds> pts,
                                 std::chrono::nanoseconds duration,
                                 std::chrono::nanoseconds arrival);
  // The next buffer comes from a new stream.
  void newStream() { newStream_ = started_; }

 private:
  bool started_ = false;
  bool newStream_ = false;
  // Where the end of the file lies on the stream's clock.
  std::chrono::nanoseconds fileEnd_{0};
  // The last buffer's end on the stream's clock, and when it arrived.
  std::chrono::nanoseconds lastEnd_{0};
  std::chrono::nanoseconds lastArrival_{0};
};

}  // namespace kavren
