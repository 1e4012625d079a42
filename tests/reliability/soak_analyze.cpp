// Compares a recording of the soak signal (soak_signal.h) with what was played: every block
// of it must match one fitted model of the five tones, and wherever it stops matching, the
// tones' phases once it matches again tell how many samples went missing or came twice.
//
//   soak_analyze WAV [--wall SECONDS] [--skip-start SECONDS] [--skip-end SECONDS]
//
// Prints the figures and every discontinuity; exits 0 when the recording is one continuous
// piece of the signal, 1 when it is not, 2 when it cannot be analysed.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reliability/soak_signal.h"
#include "support/wav_reader.h"

namespace {

using kavren::soak::kTones;
using Amplitudes = std::array<std::complex<double>, kTones.size()>;

constexpr std::int64_t kRate = 16000;
constexpr std::int64_t kBlock = kRate / 10;
constexpr std::int64_t kFitWindow = kRate;
// Of full scale. A continuous recording stays two orders of magnitude below it; a single lost
// sample of the signal (up to 0.45 of full scale) moves at least one sample by far more.
constexpr double kThreshold = 0.01;

double predicted(const Amplitudes& a, std::int64_t m) {
  double value = 0;
  for (std::size_t i = 0; i < kTones.size(); ++i) {
    const double angle = kavren::soak::toneAngle(kTones[i], m, kRate);
    value += a[i].real() * std::cos(angle) - a[i].imag() * std::sin(angle);
  }
  return value;
}

double sampleAt(std::span<const std::int16_t> s, std::int64_t m) {
  return s[static_cast<std::size_t>(m)] / 32768.0;
}

// Least squares over [begin, begin + length): each tone as a cosine and a sine.
std::optional<Amplitudes> fit(std::span<const std::int16_t> s, std::int64_t begin,
                              std::int64_t length) {
  constexpr std::size_t n = 2 * kTones.size();
  std::array<std::array<double, n + 1>, n> system{};
  std::array<double, n> basis{};
  for (std::int64_t m = begin; m < begin + length; ++m) {
    for (std::size_t i = 0; i < kTones.size(); ++i) {
      const double angle = kavren::soak::toneAngle(kTones[i], m, kRate);
      basis[2 * i] = std::cos(angle);
      basis[2 * i + 1] = std::sin(angle);
    }
    const double y = sampleAt(s, m);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < n; ++c) system[r][c] += basis[r] * basis[c];
      system[r][n] += basis[r] * y;
    }
  }
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < n; ++r) {
      if (std::fabs(system[r][col]) > std::fabs(system[pivot][col])) pivot = r;
    }
    if (std::fabs(system[pivot][col]) < 1e-9) return std::nullopt;
    std::swap(system[col], system[pivot]);
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      const double factor = system[r][col] / system[col][col];
      for (std::size_t c = col; c <= n; ++c) system[r][c] -= factor * system[col][c];
    }
  }
  Amplitudes a;
  for (std::size_t i = 0; i < kTones.size(); ++i) {
    // value = x cos + y sin = Re((x - jy) e^{j angle})
    a[i] = {system[2 * i][n] / system[2 * i][2 * i],
            -system[2 * i + 1][n] / system[2 * i + 1][2 * i + 1]};
  }
  return a;
}

struct Residual {
  double worst = 0;
  double squares = 0;
  std::int64_t firstBad = -1;
};

Residual residual(std::span<const std::int16_t> s, const Amplitudes& a, std::int64_t begin,
                  std::int64_t length) {
  Residual r;
  for (std::int64_t m = begin; m < begin + length; ++m) {
    const double e = std::fabs(sampleAt(s, m) - predicted(a, m));
    r.squares += e * e;
    r.worst = std::max(r.worst, e);
    if (e > kThreshold && r.firstBad < 0) r.firstBad = m;
  }
  return r;
}

// Samples the signal jumped ahead by (positive: lost) or fell back by (negative: repeated or
// inserted) between two fits: tone 0 gives the candidates, all tones together choose one.
struct Shift {
  double samples = 0;
  double mismatch = 0;  // 0 for a clean answer
};

Shift shiftBetween(const Amplitudes& before, const Amplitudes& after) {
  std::array<double, kTones.size()> turned{};
  for (std::size_t i = 0; i < kTones.size(); ++i) turned[i] = std::arg(after[i] / before[i]);
  const double f0 = kavren::soak::frequency(kTones[0]);
  const double span = static_cast<double>(kavren::soak::kRepeatSeconds) / 2 * f0;
  Shift best{0, 1e9};
  for (double k = -std::ceil(span); k <= std::ceil(span); ++k) {
    const double samples = (turned[0] / (2 * std::numbers::pi) + k) * kRate / f0;
    double mismatch = 0;
    for (std::size_t i = 0; i < kTones.size(); ++i) {
      const double expected =
          2 * std::numbers::pi * kavren::soak::frequency(kTones[i]) * samples / kRate;
      mismatch += 1 - std::cos(turned[i] - expected);
    }
    if (mismatch < best.mismatch) best = {samples, mismatch};
  }
  return best;
}

struct Discontinuity {
  double at;  // seconds into the recording
  std::optional<Shift> shift;
  double unusable;  // seconds until the signal matched again
};

double argument(int argc, char** argv, const std::string& name, double fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atof(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: soak_analyze WAV [--wall S] [--skip-start S] [--skip-end S]\n");
    return 2;
  }
  const kavren::test::WavContents wav = kavren::test::readWav(argv[1]);
  if (!wav.problem.empty()) {
    std::printf("recording: not a valid WAV file: %s\n", wav.problem.c_str());
    return 2;
  }
  const double wall = argument(argc, argv, "--wall", -1);
  // The converter's onset and the fade of its flush at the stop are not the signal.
  const auto skipStart =
      static_cast<std::int64_t>(argument(argc, argv, "--skip-start", 0.5) * kRate);
  const auto skipEnd = static_cast<std::int64_t>(argument(argc, argv, "--skip-end", 0.25) * kRate);
  const std::span<const std::int16_t> s(wav.samples);
  const auto total = static_cast<std::int64_t>(s.size());
  const std::int64_t begin = skipStart;
  const std::int64_t end = total - skipEnd;

  std::printf("recorded: %lld samples (%.3f s)\n", static_cast<long long>(total),
              static_cast<double>(total) / kRate);
  if (wall > 0) {
    const double missing = static_cast<double>(total) - wall * kRate;
    std::printf(
        "wall time from started to stop: %.3f s; samples less wall time: %+.0f (%+.1f ms)\n", wall,
        missing, missing * 1000 / kRate);
  }
  if (end - begin < 2 * kFitWindow) {
    std::printf("recording: too short to analyse\n");
    return 2;
  }

  std::vector<Discontinuity> found;
  double squares = 0;
  double worst = 0;
  std::int64_t checked = 0;
  std::optional<Amplitudes> model;
  std::int64_t pos = begin;
  // Finds the first place from `from` where one window fits the model of the tones cleanly.
  const auto acquire = [&](std::int64_t from) -> std::int64_t {
    for (std::int64_t at = from; at + kFitWindow <= end; at += kBlock) {
      std::optional<Amplitudes> a = fit(s, at, kFitWindow);
      if (a && residual(s, *a, at, kFitWindow).worst <= kThreshold) {
        model = a;
        return at;
      }
    }
    return -1;
  };
  if (acquire(begin) != begin) {
    std::printf("recording: the start does not match the signal\n");
    return 1;
  }
  std::printf("signal level: tone 0 at %.4f of full scale (played at %.4f)\n",
              std::abs((*model)[0]), kTones[0].amplitude);
  while (pos + kBlock <= end) {
    const Residual r = residual(s, *model, pos, kBlock);
    if (r.firstBad < 0) {
      squares += r.squares;
      worst = std::max(worst, r.worst);
      checked += kBlock;
      pos += kBlock;
      continue;
    }
    const Amplitudes before = *model;
    const std::int64_t resumed = acquire(pos + kBlock);
    Discontinuity d{static_cast<double>(r.firstBad) / kRate, std::nullopt, 0};
    if (resumed < 0) {
      d.unusable = static_cast<double>(end - r.firstBad) / kRate;
      found.push_back(d);
      break;
    }
    d.unusable = static_cast<double>(resumed - r.firstBad) / kRate;
    d.shift = shiftBetween(before, *model);
    found.push_back(d);
    pos = resumed;
  }

  double lost = 0;
  double repeated = 0;
  int glitches = 0;
  for (const Discontinuity& d : found) {
    if (d.shift && d.shift->mismatch < 0.05) {
      const double samples = std::round(d.shift->samples * 3) / 3;  // whole 48 kHz frames
      if (samples > 0) lost += samples;
      if (samples < 0) repeated -= samples;
      if (samples == 0) ++glitches;
      std::printf("  at %.3f s: %s %.2f samples (%.1f ms), %.2f s unusable\n", d.at,
                  samples > 0   ? "lost"
                  : samples < 0 ? "repeated or inserted"
                                : "glitch, shift",
                  std::fabs(samples), std::fabs(samples) * 1000 / kRate, d.unusable);
    } else {
      std::printf("  at %.3f s: the signal changed beyond recognition, %.2f s unusable\n", d.at,
                  d.unusable);
    }
  }
  std::printf("analysed: %.3f s to %.3f s, %.3f s matched the signal\n",
              static_cast<double>(begin) / kRate, static_cast<double>(end) / kRate,
              static_cast<double>(checked) / kRate);
  std::printf("residual against the signal: worst %.5f, rms %.6f of full scale\n", worst,
              checked > 0 ? std::sqrt(squares / static_cast<double>(checked)) : 0.0);
  std::printf("longest run of exact zeros: %zu samples\n",
              kavren::test::longestQuietRun(s.subspan(static_cast<std::size_t>(begin),
                                                      static_cast<std::size_t>(end - begin))));
  std::printf("discontinuities: %zu\n", found.size());
  std::printf("lost samples: %.2f\n", lost);
  std::printf("repeated or inserted samples: %.2f\n", repeated);
  std::printf("glitches without a shift: %d\n", glitches);
  std::printf("result: %s\n", found.empty() ? "continuous" : "DROPOUTS");
  return found.empty() ? 0 : 1;
}
