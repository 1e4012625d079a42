// How much of the old output's rendered-ahead silence to cut at a change of output.
//
// Once the players leave an output, it renders a fragment of silence at once, all of it time
// that the new output will cover again. The old output's clock is read once, when the default
// changes: how far the stream had read beyond it then, plus what it has read since, minus the
// time that passed until the move was asked for (from then on the new output covers the time),
// is what was read ahead for nobody.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavren::pulse {

struct SwitchCutInput {
  // How far the stream had read beyond the old output's clock when it was read; negative when
  // it lagged behind it.
  std::int64_t aheadAtReading = 0;
  // What the stream has read since that reading.
  std::uint64_t readSinceReading = 0;
  // The time from the reading until the move was asked for, in bytes of the stream.
  std::uint64_t untilMoveBytes = 0;
  // What this switch has cut already.
  std::size_t alreadyCut = 0;
  // The trailing silence the stream still holds: only silence goes, since the old output
  // renders silence ahead for nobody and a sound cut would be a sound lost.
  std::size_t silentTail = 0;
  // The most the source renders ahead for the stream.
  std::size_t fragmentBytes = 0;
  std::size_t frameBytes = 1;
};

// The bytes to cut now: whole frames, at most the silent tail, and in all (with what was cut
// before) at most a fragment.
std::size_t switchCut(const SwitchCutInput& in);

}  // namespace kavren::pulse
