#include "platform/linux/standby_activity.h"

#include <algorithm>

namespace kavren::pulse {

void StandbyActivity::wake(std::uint64_t nowUsec) {
  awakeUntil_ = std::max(awakeUntil_, nowUsec + holdUsec_);
}

void StandbyActivity::playersListed(std::span<const std::uint32_t> outputs) {
  listed_ = true;
  playing_.assign(outputs.begin(), outputs.end());
}

bool StandbyActivity::reads(std::uint32_t output, std::uint64_t nowUsec) const {
  if (!listed_ || nowUsec < awakeUntil_) return true;
  return std::find(playing_.begin(), playing_.end(), output) != playing_.end();
}

std::optional<std::uint64_t> StandbyActivity::holdEnds(std::uint64_t nowUsec) const {
  if (nowUsec >= awakeUntil_) return std::nullopt;
  return awakeUntil_;
}

}  // namespace kavren::pulse
