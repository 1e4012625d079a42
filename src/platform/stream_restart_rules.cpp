#include "platform/stream_restart_rules.h"

#include <algorithm>

namespace kavren {

using std::chrono::nanoseconds;

namespace {

constexpr nanoseconds kFirstRetry = std::chrono::milliseconds(250);
constexpr nanoseconds kLongestRetry = std::chrono::seconds(4);

}  // namespace

std::optional<nanoseconds> nextAttemptDelay(int failedAttempts, nanoseconds sinceInterrupted) {
  if (sinceInterrupted >= kRestartBudget) return std::nullopt;
  nanoseconds delay = kFirstRetry;
  for (int i = 1; i < failedAttempts && delay < kLongestRetry; ++i) delay *= 2;
  return std::min({delay, kLongestRetry, nanoseconds(kRestartBudget) - sinceInterrupted});
}

bool isFrozen(bool audioArrived, bool restartedSinceLastBuffer, nanoseconds sinceLastBuffer) {
  return audioArrived && !restartedSinceLastBuffer && sinceLastBuffer >= kFreezeTimeout;
}

nanoseconds StreamTimeline::place(std::optional<nanoseconds> pts, nanoseconds duration,
                                  nanoseconds arrival) {
  nanoseconds silence{0};
  nanoseconds start = pts.value_or(fileEnd_);
  bool rebase = !started_;
  if (started_ && newStream_) {
    // The old stream's last audio ended about when it arrived, and so did this one's.
    const nanoseconds fileEndAt = lastArrival_ + (fileEnd_ - lastEnd_);
    silence = arrival - duration - fileEndAt;
    start = pts.value_or(nanoseconds{0});
    rebase = true;
  } else if (started_) {
    silence = start - fileEnd_;
    if (silence < -kSlack) rebase = true;  // the clock went back: start again from here
    silence = std::min(silence, arrival - lastArrival_ + kSlack);
  }
  if (silence <= kTolerance) silence = nanoseconds{0};

  fileEnd_ = rebase ? start + duration : fileEnd_ + silence + duration;
  lastEnd_ = start + duration;
  lastArrival_ = arrival;
  started_ = true;
  newStream_ = false;
  return silence;
}

}  // namespace kavren
