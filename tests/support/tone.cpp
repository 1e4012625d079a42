#include "support/tone.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numbers>
#include <vector>

#include "support/player_underruns.h"
#include "support/wav_reader.h"

namespace kavren::test {

std::string writeTone(const std::string& path, double seconds, ToneChannel left,
                      ToneChannel right) {
  constexpr double kRate = 48000;
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  const auto padding = static_cast<std::size_t>(kRate / 2);
  const auto value = [&](const ToneChannel& c, std::size_t n) {
    if (n >= frames || c.frequency <= 0) return 0.0f;
    const double t = static_cast<double>(n) / kRate;
    return static_cast<float>(c.amplitude * std::sin(2 * std::numbers::pi * c.frequency * t));
  };
  std::vector<float> all;
  all.reserve(2 * (frames + padding));
  for (std::size_t n = 0; n < frames + padding; ++n) {
    all.push_back(value(left, n));
    all.push_back(value(right, n));
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(all.data()),
             static_cast<std::streamsize>(all.size() * sizeof(float)));
  return path;
}

std::string writeTone(const std::string& path, double frequency, double seconds) {
  return writeTone(path, seconds, {frequency, 0.5}, {frequency, 0.5});
}

std::span<const std::int16_t> body(std::span<const std::int16_t> samples, bool stopped) {
  const std::size_t onset = 800;
  const std::size_t fade = stopped ? 800 : 0;
  if (samples.size() <= onset + fade) return {};
  return samples.subspan(onset, samples.size() - onset - fade);
}

void expectWholeTone(std::span<const std::int16_t> samples, const std::string& what,
                     ChildProcess& player) {
  SCOPED_TRACE(what + "; the player ran dry " + std::to_string(playerUnderruns(player)) + " times");
  ASSERT_GT(samples.size(), 1600U) << "less than a tenth of a second of audio";
  EXPECT_NEAR(dominantFrequency(samples, 16000), kToneFrequency, 5);
  EXPECT_NEAR(zeroCrossingFrequency(samples, 16000), kToneFrequency, 1);
  EXPECT_NEAR(rms(samples), kToneRms, 0.01);
  // One sample missing or repeated moves the next by up to 17% of full scale.
  EXPECT_LT(worstSineGlitch(samples, kToneFrequency, 16000), 0.005);
  // The tone crosses zero at 2800 steps a sample: a run of near-silence is a gap.
  EXPECT_LE(longestQuietRun(samples, 64), 2U);
}

}  // namespace kavren::test
