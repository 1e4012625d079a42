#include "platform/linux/overflow_watch.h"

#include <algorithm>

namespace kavren::pulse {

void OverflowWatch::configure(const Settings& settings) {
  settings_ = settings;
  settings_.frameBytes = std::max<std::uint64_t>(settings_.frameBytes, 1);
  lastReadUsec_.reset();
  stall_.reset();
}

bool OverflowWatch::read(std::uint64_t nowUsec, std::uint64_t receivedBefore,
                         std::uint64_t received) {
  if (received <= receivedBefore) return false;
  const std::optional<std::uint64_t> previous = lastReadUsec_;
  lastReadUsec_ = nowUsec;
  if (stall_ || !previous || nowUsec - *previous <= settings_.stallUsec) return false;
  stall_ = Stall{*previous, receivedBefore};
  return true;
}

std::uint64_t OverflowWatch::check(std::uint64_t lastReadUsec, std::uint64_t received) {
  if (!stall_) return 0;
  const Stall stall = *stall_;
  stall_.reset();
  const std::uint64_t backlog = received - stall.receivedBefore;
  // Less than a full queue came back: nothing was dropped (a suspended output, say).
  if (settings_.bytesPerSecond == 0 || backlog < settings_.queueBytes) return 0;
  if (lastReadUsec <= stall.fromUsec) return 0;
  const std::uint64_t passedBytes =
      (lastReadUsec - stall.fromUsec) * settings_.bytesPerSecond / 1000000;
  if (passedBytes <= backlog) return 0;
  return (passedBytes - backlog) / settings_.frameBytes * settings_.frameBytes;
}

}  // namespace kavren::pulse
