// The soak's test signal: a sum of five tones whose phases are known exactly at every sample
// of any rate that divides into whole centihertz. The frequencies are odd numbers of
// centihertz not divisible by five, so the sum repeats only every 100 s; any run of samples
// lost, repeated or inserted moves the tones' phases by different angles, and those angles
// together give the size of the shift.
#pragma once

#include <array>
#include <cstdint>
#include <numbers>

namespace kavren::soak {

struct Tone {
  std::int64_t centiHz;
  double amplitude;  // of full scale
};

// All well inside the converter's passband, none a harmonic of another. Their sum stays
// below half of full scale.
inline constexpr std::array<Tone, 5> kTones{{
    {26317, 0.09},
    {54129, 0.09},
    {100953, 0.09},
    {173371, 0.09},
    {289743, 0.09},
}};

inline constexpr std::int64_t kRepeatSeconds = 100;

// The tone's phase at sample `n` of a stream at `rate` Hz, exact however long the stream:
// the product is reduced in integers before it becomes an angle.
inline double toneAngle(const Tone& tone, std::int64_t n, std::int64_t rate) {
  const std::int64_t period = rate * kRepeatSeconds;
  const std::int64_t turns = (tone.centiHz * (n % period)) % period;
  return 2 * std::numbers::pi * static_cast<double>(turns) / static_cast<double>(period);
}

inline double frequency(const Tone& tone) {
  return static_cast<double>(tone.centiHz) / 100.0;
}

}  // namespace kavren::soak
