// The Linux converter: any linear PCM layout to the recorder's 16 kHz mono 16-bit samples,
// resampled by libsoxr.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "platform/system_audio.h"

namespace kavren {

// A float sample (full scale +-1.0) as a 16-bit sample: scaled by 32768, rounded to nearest
// (halves away from zero) and clipped, so over-range input saturates instead of wrapping to the
// opposite sign. NaN becomes silence rather than a full-scale click.
inline std::int16_t toInt16(float sample) {
  float scaled = sample * 32768.0f;
  // Selects and a clamp rather than early returns: no jumps to mispredict per sample.
  scaled = std::isnan(scaled) ? 0.0f : scaled;
  scaled = std::clamp(scaled, -32768.0f, 32767.0f);
  // Every float in range is exact in a double, so adding the half cannot round up by itself;
  // the truncating conversion then finishes the rounding. std::lrint would be a library call
  // per sample under the default -fmath-errno.
  const double biased = static_cast<double>(scaled) + (scaled < 0.0f ? -0.5 : 0.5);
  return static_cast<std::int16_t>(static_cast<int>(biased));
}

// A converter from `input` to `output`, or nullptr for a pair it cannot do. `output` must be
// 16-bit mono at SAMPLE_RATE; `input` may be any SampleType, any channel count of at least 1,
// interleaved or not, at any finite positive rate. Channels are averaged to mono, so content
// in one channel only is still recorded (at its share of the level). There is no dither:
// digital silence stays exactly 0.
std::unique_ptr<AudioConverter> makeSoxrConverter(const AudioFormat& input,
                                                  const AudioFormat& output);

}  // namespace kavren
