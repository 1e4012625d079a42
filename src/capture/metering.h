// The level and peak of the converted samples: what tells the host that audio is arriving.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace kavren {

// rms to three decimals, halves away from zero.
double roundLevel(double rms);

class LevelMeter {
 public:
  explicit LevelMeter(std::chrono::system_clock::time_point constructedAt)
      : lastLevelAt_(constructedAt) {}

  // Adds a batch; the rounded RMS since the last report when a report is due at `now`.
  std::optional<double> add(std::span<const std::int16_t> samples,
                            std::chrono::system_clock::time_point now);
  // The report has gone out at `now`: the next interval starts here.
  void reported(std::chrono::system_clock::time_point now);

  // The loudest sample of the run, 0 to 32767.
  std::int32_t maxAbs() const { return maxAbs_; }

 private:
  std::int32_t maxAbs_ = 0;
  double levelAccum_ = 0;
  std::int64_t levelCount_ = 0;
  std::chrono::system_clock::time_point lastLevelAt_;
};

}  // namespace kavren
