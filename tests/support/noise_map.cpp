#include "support/noise_map.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <optional>
#include <utility>

namespace kavren::test {
namespace {

constexpr std::int64_t kRate = 16000;
// A block is 10 ms: long enough that a match is never chance, short enough to find breaks
// that are worth refining.
constexpr std::int64_t kBlock = 160;
constexpr double kMatch = 0.9;
// Below this RMS a block is silence, whatever it correlates with.
constexpr double kSilentRms = 1e-4;

// A Blackman-windowed sinc low-pass with `taps` taps (odd) and cutoff `cutoff` in cycles per
// sample.
std::vector<double> lowPass(std::size_t taps, double cutoff) {
  std::vector<double> h(taps);
  const double middle = static_cast<double>(taps - 1) / 2;
  for (std::size_t n = 0; n < taps; ++n) {
    const double t = static_cast<double>(n) - middle;
    const double sinc =
        t == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
    const double phase =
        2 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(taps - 1);
    h[n] = sinc * (0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2 * phase));
  }
  return h;
}

struct Block {
  std::int64_t at;      // recording sample (16 kHz)
  std::int64_t offset;  // in 48 kHz samples: the noise heard there is at 3 * at + offset
  double gain;
};

// The player's copy of the noise, at 48 kHz, mono.
std::vector<float> upsample(std::span<const float> noise16k);

class Mapper {
 public:
  // An output's clock need not start on a 16 kHz sample of the noise: after a switch the
  // recording may sit a third of a sample off, which at these frequencies costs more than
  // half the correlation. So the noise is held at 48 kHz and matched in its three phases.
  Mapper(std::span<const std::int16_t> recording, std::span<const float> noise) {
    recording_.reserve(recording.size());
    for (std::int16_t s : recording) recording_.push_back(s / 32768.0);
    const std::vector<float> fine = upsample(noise);
    for (std::size_t c = 0; c < kPhases; ++c) {
      std::vector<double>& phase = phases_[c];
      std::vector<double>& energy = phaseEnergy_[c];
      for (std::size_t j = c; j < fine.size(); j += kPhases) phase.push_back(fine[j]);
      energy.assign(phase.size() + 1, 0.0);
      for (std::size_t i = 0; i < phase.size(); ++i)
        energy[i + 1] = energy[i] + phase[i] * phase[i];
    }
  }

  NoiseMapping run() {
    std::vector<Block> blocks;
    std::optional<std::int64_t> offset;
    const auto length = static_cast<std::int64_t>(recording_.size());
    const auto whole = static_cast<std::int64_t>(kPhases * phases_[0].size());
    for (std::int64_t at = 0; at + kBlock <= length; at += kBlock) {
      if (std::sqrt(energy(at) / kBlock) < kSilentRms) continue;
      std::optional<Block> found;
      if (offset) found = bestNear(at, *offset, 3);
      if (!found && offset) found = bestNear(at, *offset, 3 * 3 * kRate);
      if (!found) found = bestNear(at, 0, whole);
      if (!found) continue;
      offset = found->offset;
      blocks.push_back(*found);
    }
    NoiseMapping mapping;
    if (blocks.empty()) return mapping;
    mapping.found = true;
    mapping.firstAt = seconds(blocks.front().at);
    mapping.firstOffset = noiseSeconds(blocks.front(), blocks.front().at);
    mapping.lastAt = seconds(blocks.back().at + kBlock);
    mapping.lastOffset = noiseSeconds(blocks.back(), blocks.back().at + kBlock);
    NoiseSpan span{mapping.firstAt, mapping.firstOffset, mapping.firstOffset};
    for (std::size_t i = 1; i < blocks.size(); ++i) {
      const Block& a = blocks[i - 1];
      const Block& b = blocks[i];
      const bool adjacent = b.at == a.at + kBlock;
      // A drift of a fine sample or two is the resamplers' phase, not a break.
      if (adjacent && std::abs(b.offset - a.offset) <= 2) continue;
      addBreak(a, b, mapping, span);
    }
    span.to = mapping.lastOffset;
    mapping.spans.push_back(span);
    return mapping;
  }

 private:
  static constexpr std::size_t kPhases = 3;

  static double seconds(std::int64_t samples) { return static_cast<double>(samples) / kRate; }
  static double noiseSeconds(const Block& block, std::int64_t at) {
    return static_cast<double>(kPhases * at + block.offset) / (kPhases * kRate);
  }

  double energy(std::int64_t at, std::int64_t n = kBlock) const {
    double sum = 0;
    for (std::int64_t i = at; i < at + n; ++i) sum += recording_[i] * recording_[i];
    return sum;
  }

  // The noise sample heard at recording sample `at` under `offset`: its phase and index.
  struct Position {
    std::size_t phase;
    std::int64_t index;
  };
  static std::optional<Position> position(std::int64_t at, std::int64_t offset) {
    const std::int64_t fine = static_cast<std::int64_t>(kPhases) * at + offset;
    if (fine < 0) return std::nullopt;
    return Position{static_cast<std::size_t>(fine % 3), fine / 3};
  }

  // The block at `at` against the noise under offsets within `reach` of `around`.
  std::optional<Block> bestNear(std::int64_t at, std::int64_t around, std::int64_t reach) const {
    const double own = energy(at);
    double best = kMatch;
    std::optional<Block> found;
    for (std::int64_t offset = around - reach; offset <= around + reach; ++offset) {
      const std::optional<Position> from = position(at, offset);
      if (!from) continue;
      const std::vector<double>& phase = phases_[from->phase];
      if (from->index + kBlock > static_cast<std::int64_t>(phase.size())) break;
      const std::vector<double>& energyOf = phaseEnergy_[from->phase];
      const double theirs = energyOf[from->index + kBlock] - energyOf[from->index];
      if (theirs <= 0) continue;
      double dot = 0;
      for (std::int64_t i = 0; i < kBlock; ++i) dot += recording_[at + i] * phase[from->index + i];
      const double score = dot / std::sqrt(own * theirs);
      if (score > best) {
        best = score;
        found = Block{at, offset, dot / theirs};
      }
    }
    return found;
  }

  // Whether the millisecond at recording sample `at` is the noise under `mapping`.
  bool holds(const Block& mapping, std::int64_t at) const {
    constexpr std::int64_t kWindow = kRate / 1000;
    const std::optional<Position> from = position(at, mapping.offset);
    if (!from || at < 0 || at + kWindow > static_cast<std::int64_t>(recording_.size())) {
      return false;
    }
    const std::vector<double>& phase = phases_[from->phase];
    if (from->index + kWindow > static_cast<std::int64_t>(phase.size())) return false;
    double residual = 0;
    double expected = 0;
    for (std::int64_t i = 0; i < kWindow; ++i) {
      const double predicted = mapping.gain * phase[from->index + i];
      residual += (recording_[at + i] - predicted) * (recording_[at + i] - predicted);
      expected += predicted * predicted;
    }
    return residual < 0.1 * expected;
  }

  // Ends `span` where the break begins and starts it again where the noise comes back.
  void addBreak(const Block& a, const Block& b, NoiseMapping& mapping, NoiseSpan& span) const {
    constexpr std::int64_t kStep = kRate / 1000;
    // Where a's mapping last holds and b's first does, to the millisecond.
    std::int64_t endA = a.at + kBlock;
    while (endA < b.at + kBlock && holds(a, endA)) endA += kStep;
    std::int64_t startB = b.at;
    while (startB - kStep >= endA && holds(b, startB - kStep)) startB -= kStep;
    const std::int64_t recordingGap = std::max<std::int64_t>(startB - endA, 0);
    const double noiseGap = noiseSeconds(b, startB) - noiseSeconds(a, endA);
    NoiseBreak gap;
    gap.at = seconds(endA);
    gap.offset = noiseSeconds(a, endA);
    gap.skipped = std::max(noiseGap, 0.0);
    gap.inserted = seconds(recordingGap) + std::max(-noiseGap, 0.0);
    // Below a millisecond is the resamplers' phase again.
    if (gap.skipped < 0.001 && gap.inserted < 0.001) return;
    mapping.skipped += gap.skipped;
    mapping.inserted += gap.inserted;
    mapping.breaks.push_back(gap);
    span.to = gap.offset;
    mapping.spans.push_back(span);
    span = NoiseSpan{seconds(startB), noiseSeconds(b, startB), noiseSeconds(b, startB)};
  }

  std::vector<double> recording_;
  std::array<std::vector<double>, kPhases> phases_;
  std::array<std::vector<double>, kPhases> phaseEnergy_;
};

std::vector<float> upsample(std::span<const float> noise16k) {
  constexpr std::size_t kFactor = 3;
  // Cut at 8 kHz of 48: the noise's content ends at 6, its first image starts at 10.
  const std::vector<double> h = lowPass(97, 8000.0 / 48000.0);
  const std::size_t frames = noise16k.size() * kFactor;
  const std::size_t middle = h.size() / 2;
  std::vector<float> out(frames);
  for (std::size_t m = 0; m < frames; ++m) {
    double sum = 0;
    // Only every third sample of the zero-stuffed input is non-zero.
    const std::size_t at = m + middle;
    for (std::size_t k = at % kFactor; k < h.size() && k <= at; k += kFactor) {
      const std::size_t n = (at - k) / kFactor;
      if (n < noise16k.size()) sum += h[k] * noise16k[n];
    }
    out[m] = static_cast<float>(sum * kFactor);
  }
  return out;
}

}  // namespace

std::vector<float> makeNoise(std::uint32_t seed, double seconds, double amplitude) {
  const auto samples = static_cast<std::size_t>(seconds * kRate);
  const std::vector<double> h = lowPass(65, 6000.0 / kRate);
  std::uint32_t state = seed == 0 ? 0x9e3779b9U : seed;
  std::vector<double> white(samples + h.size());
  for (double& w : white) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    w = static_cast<double>(state) / 2147483648.0 - 1.0;
  }
  std::vector<double> filtered(samples);
  double power = 0;
  for (std::size_t n = 0; n < samples; ++n) {
    double sum = 0;
    for (std::size_t k = 0; k < h.size(); ++k) sum += h[k] * white[n + k];
    filtered[n] = sum;
    power += sum * sum;
  }
  const double scale =
      samples > 0 ? amplitude / std::sqrt(power / static_cast<double>(samples)) : 0;
  std::vector<float> noise(samples);
  for (std::size_t n = 0; n < samples; ++n) noise[n] = static_cast<float>(filtered[n] * scale);
  return noise;
}

std::vector<float> upsampleForPlayer(std::span<const float> noise16k) {
  const std::vector<float> mono = upsample(noise16k);
  std::vector<float> out(2 * mono.size());
  for (std::size_t m = 0; m < mono.size(); ++m) {
    out[2 * m] = mono[m];
    out[2 * m + 1] = mono[m];
  }
  return out;
}

std::string writeNoiseForPlayer(const std::string& path, std::uint32_t seed, double seconds,
                                double amplitude) {
  const std::vector<float> frames = upsampleForPlayer(makeNoise(seed, seconds, amplitude));
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(frames.data()),
             static_cast<std::streamsize>(frames.size() * sizeof(float)));
  return path;
}

namespace {

// The parts of [from, to) that `spans` cover, merged and in order.
std::vector<std::pair<double, double>> covered(std::span<const NoiseSpan> spans, double from,
                                               double to) {
  std::vector<std::pair<double, double>> parts;
  for (const NoiseSpan& s : spans) {
    const double begin = std::max(s.from, from);
    const double end = std::min(s.to, to);
    if (begin < end) parts.emplace_back(begin, end);
  }
  std::sort(parts.begin(), parts.end());
  std::vector<std::pair<double, double>> merged;
  for (const auto& part : parts) {
    if (!merged.empty() && part.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, part.second);
    } else {
      merged.push_back(part);
    }
  }
  return merged;
}

}  // namespace

double heardButNotHeld(std::span<const NoiseSpan> heard, std::span<const NoiseSpan> held,
                       double from, double to) {
  const auto holds = covered(held, from, to);
  double missing = 0;
  for (const auto& [begin, end] : covered(heard, from, to)) {
    double lacking = end - begin;
    for (const auto& [holdBegin, holdEnd] : holds) {
      lacking -= std::max(0.0, std::min(end, holdEnd) - std::max(begin, holdBegin));
    }
    missing += lacking;
  }
  return missing;
}

std::optional<double> NoiseMapping::offsetAt(double at) const {
  std::optional<double> offset;
  for (const NoiseSpan& s : spans) {
    if (s.at > at) break;
    offset = std::min(s.to, s.from + (at - s.at));
  }
  return offset;
}

NoiseMapping mapOntoNoise(std::span<const std::int16_t> recording, std::span<const float> noise) {
  return Mapper(recording, noise).run();
}

std::string NoiseMapping::describe() const {
  if (!found) return "the noise is nowhere in the recording";
  char line[200];
  std::snprintf(line, sizeof line,
                "noise %.3f-%.3f s heard at %.3f-%.3f s; %.1f ms skipped, %.1f ms inserted",
                firstOffset, lastOffset, firstAt, lastAt, skipped * 1000, inserted * 1000);
  std::string text = line;
  for (const NoiseBreak& gap : breaks) {
    std::snprintf(line, sizeof line, "; at %.3f s: %.1f ms skipped, %.1f ms inserted", gap.at,
                  gap.skipped * 1000, gap.inserted * 1000);
    text += line;
  }
  return text;
}

}  // namespace kavren::test
