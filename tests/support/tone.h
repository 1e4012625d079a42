// The tests' tone: written for a player, found again in a recording, and checked for gaps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "support/child_process.h"

namespace kavren::test {

// One channel of a tone: a sine of `frequency` (0: silence) at `amplitude` of full scale.
struct ToneChannel {
  double frequency = 0;
  double amplitude = 0;
};

// Raw float32 stereo at 48 kHz for pacat: the tone for `seconds`, then half a second of silence.
// The server drops what a player has queued but not yet played when it disconnects, so without
// the padding the tone's own end would go missing. Returns the path.
std::string writeTone(const std::string& path, double seconds, ToneChannel left, ToneChannel right);
// The same sine at half of full scale on both channels.
std::string writeTone(const std::string& path, double frequency, double seconds);

inline constexpr double kToneFrequency = 440;
// RMS of a sine at half of full scale.
inline constexpr double kToneRms = 0.35355;

// Where a tone lies in a recording: the first and one past the last sample louder than the
// threshold. The loud samples nearest the edges sit up to a quarter period inside the tone.
struct ToneSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  double rate = 0;

  bool empty() const { return end <= begin; }
  double durationSeconds() const { return empty() ? 0.0 : static_cast<double>(end - begin) / rate; }
  template <class Sample>
  std::span<const Sample> of(std::span<const Sample> samples) const {
    return empty() ? std::span<const Sample>{} : samples.subspan(begin, end - begin);
  }
};

template <class Sample>
constexpr double fullScale() {
  return std::is_floating_point_v<Sample> ? 1.0 : 32768.0;
}

// `threshold` is a fraction of full scale.
template <class Sample>
ToneSpan findTone(std::span<const Sample> samples, double threshold, double rate) {
  const double limit = threshold * fullScale<Sample>();
  const auto loud = [&](Sample s) { return std::abs(static_cast<double>(s)) > limit; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  if (first == samples.end()) return {0, 0, rate};
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  return {static_cast<std::size_t>(first - samples.begin()),
          static_cast<std::size_t>(samples.rend() - last), rate};
}

// The longest run inside the tone of samples no louder than `quiet` (a fraction of full scale),
// in seconds. A sine dips that low for a few samples at every zero crossing: a run of at most
// `ignoredRun` samples is no gap and counts as 0.
template <class Sample>
double longestGap(std::span<const Sample> samples, ToneSpan tone, double quiet,
                  std::size_t ignoredRun) {
  const double limit = quiet * fullScale<Sample>();
  std::size_t run = 0;
  std::size_t longest = 0;
  for (const Sample s : tone.of(samples)) {
    run = std::abs(static_cast<double>(s)) > limit ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest <= ignoredRun ? 0.0 : static_cast<double>(longest) / tone.rate;
}

// The recording is the tone and nothing else: its pitch and level, and no sample lost,
// repeated or zeroed. `samples` (at 16 kHz) must exclude the converter's onset and fade. A
// failure also tells whether `player` ran dry, which would put the gap in what was played.
void expectWholeTone(std::span<const std::int16_t> samples, const std::string& what,
                     ChildProcess& player);

// Samples of a recording without the converter's onset at the start and, for a recording that
// was stopped, its fade at the end.
std::span<const std::int16_t> body(std::span<const std::int16_t> samples, bool stopped);

}  // namespace kavren::test
