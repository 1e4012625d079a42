#include "platform/linux/probe_budget.h"

#include <algorithm>

namespace kavren::pulse {

ProbeBudget::ProbeBudget(int burst, std::uint64_t refillUsec)
    : burst_(burst), refillUsec_(refillUsec), left_(burst) {}

bool ProbeBudget::take(std::uint64_t nowUsec) {
  if (!started_ || left_ >= burst_ || nowUsec < refilledAt_) {
    // Full, nothing accrues: the refill counts from the first probe taken.
    started_ = true;
    refilledAt_ = nowUsec;
  } else {
    const std::uint64_t gained = (nowUsec - refilledAt_) / refillUsec_;
    left_ = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(burst_),
                                                     static_cast<std::uint64_t>(left_) + gained));
    refilledAt_ += gained * refillUsec_;
  }
  if (left_ == 0) return false;
  --left_;
  return true;
}

std::uint64_t ProbeBudget::deferredProbeIn(std::uint64_t nowUsec) {
  if (!deferredSince_ || nowUsec < *deferredSince_) deferredSince_ = nowUsec;
  const std::uint64_t latest = *deferredSince_ + kLongestWaitUsec;
  return std::min(kPauseUsec, latest > nowUsec ? latest - nowUsec : 0);
}

}  // namespace kavren::pulse
