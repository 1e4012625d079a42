#include "platform/linux/switch_cut.h"

#include <algorithm>
#include <limits>

namespace kavren::pulse {
namespace {

// Saturates instead of wrapping: the clock and the counts come from the server.
std::int64_t toSigned(std::uint64_t value) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max() / 4));
}

}  // namespace

std::size_t switchCut(const SwitchCutInput& in) {
  const std::size_t frame = std::max<std::size_t>(in.frameBytes, 1);
  const std::int64_t beyond =
      in.aheadAtReading + toSigned(in.readSinceReading) - toSigned(in.untilMoveBytes);
  const auto surplus = static_cast<std::size_t>(
      std::clamp<std::int64_t>(beyond, 0, static_cast<std::int64_t>(in.fragmentBytes)));
  if (surplus <= in.alreadyCut) return 0;
  return std::min(surplus - in.alreadyCut, in.silentTail) / frame * frame;
}

}  // namespace kavren::pulse
