#include "support/noise_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kavren::test {
namespace {

constexpr std::size_t kRate = 16000;

std::vector<std::int16_t> quantise(std::span<const float> samples, double gain = 1.0) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (float s : samples) out.push_back(static_cast<std::int16_t>(std::lround(s * gain * 32767)));
  return out;
}

std::size_t ms(double milliseconds) {
  return static_cast<std::size_t>(milliseconds * kRate / 1000);
}

// What a recorder may do to what it hears; each edit is made at 1.0 s of the noise.
struct Edit {
  const char* name;
  double skipMs;    // noise left out
  double silentMs;  // zeros put in
  double repeatMs;  // noise heard twice
  double gain;
};

class NoiseMapTest : public ::testing::TestWithParam<Edit> {};

TEST_P(NoiseMapTest, FindsWhatWasSkippedAndInserted) {
  const Edit& edit = GetParam();
  const std::vector<float> noise = makeNoise(7, 3.0);
  std::vector<float> heard(ms(250), 0.0f);  // the player starts late
  const std::size_t cut = ms(1000);
  heard.insert(heard.end(), noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(cut));
  heard.insert(heard.end(), ms(edit.silentMs), 0.0f);
  const std::size_t resume = cut + ms(edit.skipMs) - ms(edit.repeatMs);
  heard.insert(heard.end(), noise.begin() + static_cast<std::ptrdiff_t>(resume), noise.end());

  const NoiseMapping mapping = mapOntoNoise(quantise(heard, edit.gain), noise);
  SCOPED_TRACE(mapping.describe());
  ASSERT_TRUE(mapping.found);
  EXPECT_NEAR(mapping.firstAt, 0.25, 0.002);
  EXPECT_NEAR(mapping.firstOffset, 0.0, 0.002);
  EXPECT_NEAR(mapping.skipped * 1000, edit.skipMs, 2.0);
  EXPECT_NEAR(mapping.inserted * 1000, edit.silentMs + edit.repeatMs, 2.0);
  const bool broken = edit.skipMs + edit.silentMs + edit.repeatMs > 0;
  ASSERT_EQ(mapping.breaks.size(), broken ? 1U : 0U);
  ASSERT_EQ(mapping.spans.size(), broken ? 2U : 1U);
  EXPECT_NEAR(mapping.spans.front().at, 0.25, 0.002);
  EXPECT_NEAR(mapping.spans.back().to, 3.0, 0.011);
  if (broken) {
    EXPECT_NEAR(mapping.breaks[0].at, 1.25, 0.002);
    EXPECT_NEAR(mapping.breaks[0].offset, 1.0, 0.002);
    EXPECT_NEAR(mapping.spans[0].to, 1.0, 0.002);
    EXPECT_NEAR(mapping.spans[1].from, (1000 + edit.skipMs - edit.repeatMs) / 1000, 0.002);
    EXPECT_NEAR(*mapping.offsetAt(1.25 + (edit.silentMs + 100) / 1000), mapping.spans[1].from + 0.1,
                0.002);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, NoiseMapTest,
    ::testing::Values(Edit{"Whole", 0, 0, 0, 1.0}, Edit{"Quieter", 0, 0, 0, 0.3},
                      Edit{"Skipped30ms", 30, 0, 0, 1.0}, Edit{"Skipped3ms", 3, 0, 0, 1.0},
                      Edit{"Silence300ms", 0, 300, 0, 1.0}, Edit{"Hole20ms", 20, 20, 0, 1.0},
                      Edit{"Repeated50ms", 0, 0, 50, 1.0}, Edit{"SilenceAndSkip", 100, 40, 0, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

// What one recording lacks of what others heard: overlapping references count once, and only
// within the window asked about.
TEST(NoiseMapTest, HeardButNotHeldCountsWhatNoHeldSpanCovers) {
  struct Row {
    const char* name;
    std::vector<NoiseSpan> heard;
    std::vector<NoiseSpan> held;
    double expected;
  };
  const std::vector<Row> rows{
      {"all held", {{0, 0, 4}}, {{0, 0, 4}}, 0},
      {"a hole", {{0, 0, 4}}, {{0, 0, 1.5}, {0, 1.6, 4}}, 0.1},
      {"overlapping references", {{0, 0, 1.7}, {0, 1.5, 4}}, {{0, 0, 1.5}, {0, 1.6, 4}}, 0.1},
      {"the end held by no one", {{0, 0, 1.5}, {0, 2.5, 4}}, {{0, 0, 1.2}, {0, 2.6, 4}}, 0.4},
      {"outside the window", {{0, 0, 4}}, {{0, 0.5, 3.5}}, 0},
      {"nothing held", {{0, 0.9, 1.1}, {0, 2.8, 3.1}}, {}, 0.3},
  };
  for (const Row& row : rows) {
    EXPECT_NEAR(heardButNotHeld(row.heard, row.held, 1.0, 3.0), row.expected, 1e-9) << row.name;
  }
}

TEST(NoiseMapTest, OtherSoundOrSilenceIsNotTheNoise) {
  const std::vector<float> noise = makeNoise(7, 1.0);
  const std::vector<float> other = makeNoise(8, 1.0);
  EXPECT_FALSE(mapOntoNoise(quantise(other), noise).found);
  EXPECT_FALSE(mapOntoNoise(std::vector<std::int16_t>(kRate, 0), noise).found);
}

// An output's clock need not fall on the noise's own samples: a recording a third of a sample
// off is still the whole noise.
TEST(NoiseMapTest, ARecordingBetweenTheNoisesSamplesIsStillTheNoise) {
  const std::vector<float> noise = makeNoise(9, 2.0);
  const std::vector<float> frames = upsampleForPlayer(noise);
  std::vector<float> heard;
  for (std::size_t m = 2; m < frames.size() / 2; m += 3) heard.push_back(frames[2 * m]);
  const NoiseMapping mapping = mapOntoNoise(quantise(heard), noise);
  SCOPED_TRACE(mapping.describe());
  ASSERT_TRUE(mapping.found);
  EXPECT_NEAR(mapping.firstOffset, 2.0 / 48000, 1e-6);
  EXPECT_TRUE(mapping.breaks.empty());
}

// The player's copy must carry the same noise: decimating it by three gives it back.
TEST(NoiseMapTest, ThePlayersCopyIsTheSameNoise) {
  const std::vector<float> noise = makeNoise(3, 1.0);
  const std::vector<float> frames = upsampleForPlayer(noise);
  ASSERT_EQ(frames.size(), noise.size() * 6);
  double error = 0;
  double power = 0;
  for (std::size_t n = 100; n + 100 < noise.size(); ++n) {
    const double left = frames[6 * n];
    EXPECT_EQ(frames[6 * n], frames[6 * n + 1]);
    error += (left - noise[n]) * (left - noise[n]);
    power += static_cast<double>(noise[n]) * noise[n];
  }
  EXPECT_LT(error, 1e-3 * power);
}

}  // namespace
}  // namespace kavren::test
