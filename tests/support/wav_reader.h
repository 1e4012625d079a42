// Reading a recording back exactly as a player would, and measuring what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavren::test {

struct WavContents {
  // Empty when the file is the canonical 16 kHz mono 16-bit WAV whose header agrees with its
  // length; otherwise what is wrong with it.
  std::string problem;
  std::size_t fileBytes = 0;
  std::uint32_t dataBytes = 0;  // as the header says
  std::vector<std::int16_t> samples;
};

WavContents readWav(const std::string& path);
// The header problem of `bytes`, or empty.
std::string wavProblem(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> readBytes(const std::string& path);
// 16-bit little-endian samples, as the data of a WAV or a raw recording holds them.
std::vector<std::int16_t> littleEndianSamples(std::span<const std::uint8_t> bytes);

double rms(std::span<const std::int16_t> samples);
// Power of `frequency` in the samples (Goertzel), normalised so a full-scale sine gives about 0.25.
double tonePower(std::span<const std::int16_t> samples, double frequency, double sampleRate);
// The strongest frequency on a grid of `step` Hz between `low` and `high`.
double dominantFrequency(std::span<const std::int16_t> samples, double sampleRate, double low = 50,
                         double high = 7900, double step = 5);
// Frequency from the rate of upward zero crossings.
double zeroCrossingFrequency(std::span<const std::int16_t> samples, double sampleRate);
double zeroCrossingFrequency(std::span<const float> samples, double sampleRate);
// The longest run of consecutive samples whose magnitude is at most `threshold`.
std::size_t longestQuietRun(std::span<const std::int16_t> samples, int threshold = 0);
// The largest deviation, as a fraction of full scale, of a sample from what the two before it
// predict for a sine of `frequency`: 0 for a clean tone, large where audio was lost or
// repeated.
double worstSineGlitch(std::span<const std::int16_t> samples, double frequency, double sampleRate);
// The same for samples normalised to +-1.
double worstSineGlitch(std::span<const float> samples, double frequency, double sampleRate);

}  // namespace kavren::test
