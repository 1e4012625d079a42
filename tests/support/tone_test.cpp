// The end-to-end suites judge every recording with these; a finder that misses a gap would let
// them all pass on a broken recording.
#include "support/tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

constexpr double kRate = 16000;

// Half a second of silence, a second of 440 Hz at half scale with `hole` samples zeroed from
// its middle (or that many repeated, for a negative `hole`), half a second of silence.
std::vector<std::int16_t> recordingWith(int hole) {
  std::vector<std::int16_t> out(8000, 0);
  for (int n = 0; n < 16000; ++n) {
    out.push_back(static_cast<std::int16_t>(
        std::lround(16384 * std::sin(2 * std::numbers::pi * 440 * n / kRate))));
  }
  const auto middle = out.begin() + 16000;
  if (hole > 0) std::fill(middle, middle + hole, 0);
  if (hole < 0) {
    const std::vector<std::int16_t> again(middle - 40, middle - 40 - hole);
    out.insert(middle, again.begin(), again.end());
  }
  out.insert(out.end(), 8000, 0);
  return out;
}

TEST(ToneChecks, FindTheToneAndWhatWentMissingInIt) {
  struct Case {
    const char* name;
    int hole;  // samples zeroed; negative: repeated
    double gapSeconds;
    bool glitch;
  };
  for (const Case& c : {Case{"whole", 0, 0.0, false}, Case{"two samples lost", 2, 0.0, true},
                        Case{"5 ms lost", 80, 0.005, true}, Case{"repeated", -15, 0.0, true}}) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int16_t> samples = recordingWith(c.hole);
    const ToneSpan tone = findTone(std::span<const std::int16_t>(samples), 0.125, kRate);
    // The loud samples nearest the edges sit up to a quarter period (9 samples) inside it.
    EXPECT_NEAR(static_cast<double>(tone.begin), 8000, 9);
    EXPECT_NEAR(tone.durationSeconds(), 1.0 + std::max(0, -c.hole) / kRate, 0.002);
    // A sine is quiet for a sample or two at every zero crossing: no gap.
    EXPECT_NEAR(longestGap(std::span<const std::int16_t>(samples), tone, 0.05, 2), c.gapSeconds,
                0.0002);
    const double glitch =
        worstSineGlitch(tone.of(std::span<const std::int16_t>(samples)), 440, kRate);
    EXPECT_EQ(glitch > 0.01, c.glitch) << glitch;
  }
}

TEST(ToneChecks, AWrittenToneIsFoundOnItsOwnChannelOnly) {
  TempDir dir;
  const std::string path = writeTone(dir.file("tone.f32"), 0.25, {1000, 0}, {1000, 0.5});
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  // Stereo float frames at 48 kHz, the tone and then half a second of silence.
  ASSERT_EQ(bytes.size(), std::size_t{12000 + 24000} * 2 * sizeof(float));
  std::vector<float> left(bytes.size() / 8);
  std::vector<float> right(bytes.size() / 8);
  for (std::size_t i = 0; i < left.size(); ++i) {
    std::memcpy(&left[i], bytes.data() + 8 * i, sizeof(float));
    std::memcpy(&right[i], bytes.data() + 8 * i + 4, sizeof(float));
  }
  EXPECT_TRUE(findTone(std::span<const float>(left), 0.05, 48000).empty());
  const ToneSpan tone = findTone(std::span<const float>(right), 0.05, 48000);
  EXPECT_NEAR(tone.durationSeconds(), 0.25, 0.001);
  EXPECT_NEAR(zeroCrossingFrequency(tone.of(std::span<const float>(right)), 48000), 1000, 1);
  EXPECT_LT(worstSineGlitch(tone.of(std::span<const float>(right)), 1000, 48000), 0.001);
}

}  // namespace
}  // namespace kavren::test
