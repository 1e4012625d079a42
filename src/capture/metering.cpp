#include "capture/metering.h"

#include <cmath>

namespace kavren {

double roundLevel(double rms) {
  return std::round(rms * 1000.0) / 1000.0;
}

std::optional<double> LevelMeter::add(std::span<const std::int16_t> samples,
                                      std::chrono::system_clock::time_point now) {
  double sum = 0;
  for (const std::int16_t s : samples) {
    // |-32768| does not fit 16 bits; the peak is reported as the largest value that does.
    const std::int32_t a = s == -32768 ? 32767 : std::abs(static_cast<std::int32_t>(s));
    if (a > maxAbs_) maxAbs_ = a;
    const double x = s / 32768.0;
    sum += x * x;
  }
  levelAccum_ += sum;
  levelCount_ += static_cast<std::int64_t>(samples.size());

  const std::chrono::duration<double> since = now - lastLevelAt_;
  if (since.count() <= 0.5 || levelCount_ <= 0) return std::nullopt;
  const double rms = std::sqrt(levelAccum_ / static_cast<double>(levelCount_));
  levelAccum_ = 0;
  levelCount_ = 0;
  return roundLevel(rms);
}

void LevelMeter::reported(std::chrono::system_clock::time_point now) {
  lastLevelAt_ = now;
}

}  // namespace kavren
