#include "support/wav_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace kavren::test {
namespace {

std::uint32_t u32At(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t u16At(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

bool tagAt(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

template <class Sample>
double zeroCrossings(std::span<const Sample> samples, double sampleRate) {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return static_cast<double>(crossings - 1) * sampleRate / static_cast<double>(last - first);
}

template <class Sample>
double sineGlitch(std::span<const Sample> samples, double frequency, double sampleRate,
                  double fullScale) {
  const double c = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
  double worst = 0;
  for (std::size_t i = 2; i < samples.size(); ++i) {
    const double predicted = c * samples[i - 1] - samples[i - 2];
    worst = std::max(worst, std::abs(samples[i] - predicted) / fullScale);
  }
  return worst;
}

}  // namespace

std::vector<std::uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::int16_t> littleEndianSamples(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(u16At(bytes, 2 * i));
  }
  return samples;
}

std::string wavProblem(std::span<const std::uint8_t> b) {
  if (b.size() < 44) return "file has " + std::to_string(b.size()) + " bytes, less than a header";
  const auto field = [](const char* name, std::uint64_t got, std::uint64_t want) {
    return got == want ? std::string()
                       : std::string(name) + " is " + std::to_string(got) + ", expected " +
                             std::to_string(want);
  };
  if (!tagAt(b, 0, "RIFF")) return "no RIFF tag";
  if (!tagAt(b, 8, "WAVE")) return "no WAVE tag";
  if (!tagAt(b, 12, "fmt ")) return "no fmt tag";
  if (!tagAt(b, 36, "data")) return "no data tag";
  const std::uint64_t data = b.size() - 44;
  for (const std::string& p :
       {field("RIFF chunk size", u32At(b, 4), data + 36), field("fmt size", u32At(b, 16), 16),
        field("audio format", u16At(b, 20), 1), field("channels", u16At(b, 22), 1),
        field("sample rate", u32At(b, 24), 16000), field("byte rate", u32At(b, 28), 32000),
        field("block align", u16At(b, 32), 2), field("bits per sample", u16At(b, 34), 16),
        field("data size", u32At(b, 40), data)}) {
    if (!p.empty()) return p;
  }
  if (data % 2 != 0) return "odd number of data bytes: " + std::to_string(data);
  return {};
}

WavContents readWav(const std::string& path) {
  WavContents wav;
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    wav.problem = "cannot open " + path;
    return wav;
  }
  const std::vector<std::uint8_t> bytes = readBytes(path);
  wav.fileBytes = bytes.size();
  wav.problem = wavProblem(bytes);
  if (bytes.size() >= 44) wav.dataBytes = u32At(bytes, 40);
  if (!wav.problem.empty()) return wav;
  wav.samples = littleEndianSamples(std::span(bytes).subspan(44));
  return wav;
}

double rms(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const std::int16_t s : samples) sum += (s / 32768.0) * (s / 32768.0);
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

double tonePower(std::span<const std::int16_t> samples, double frequency, double sampleRate) {
  if (samples.empty()) return 0;
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
  double s1 = 0;
  double s2 = 0;
  for (const std::int16_t sample : samples) {
    const double s0 = sample / 32768.0 + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  const auto n = static_cast<double>(samples.size());
  return power / (n * n);
}

double dominantFrequency(std::span<const std::int16_t> samples, double sampleRate, double low,
                         double high, double step) {
  double best = low;
  double bestPower = -1;
  for (double f = low; f <= high; f += step) {
    const double p = tonePower(samples, f, sampleRate);
    if (p > bestPower) {
      bestPower = p;
      best = f;
    }
  }
  return best;
}

std::size_t longestQuietRun(std::span<const std::int16_t> samples, int threshold) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const std::int16_t s : samples) {
    run = std::abs(static_cast<int>(s)) <= threshold ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

double zeroCrossingFrequency(std::span<const std::int16_t> samples, double sampleRate) {
  return zeroCrossings(samples, sampleRate);
}

double zeroCrossingFrequency(std::span<const float> samples, double sampleRate) {
  return zeroCrossings(samples, sampleRate);
}

double worstSineGlitch(std::span<const std::int16_t> samples, double frequency, double sampleRate) {
  return sineGlitch(samples, frequency, sampleRate, 32768.0);
}

double worstSineGlitch(std::span<const float> samples, double frequency, double sampleRate) {
  return sineGlitch(samples, frequency, sampleRate, 1.0);
}

}  // namespace kavren::test
