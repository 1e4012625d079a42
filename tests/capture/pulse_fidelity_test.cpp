// What the recorder makes of every sample on the everyday path: a known float signal played
// into a private server's float output, recorded through the binary, and compared with the
// recorder's own converter run here on exactly what was played. Nothing between the output and
// the converter may round: a record stream that asks the server for 16-bit samples has every
// sample rounded twice, which a listening test never hears and this one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/soxr_converter.h"
#include "platform/pcm_view.h"
#include "platform/recording_format.h"
#include "support/player.h"
#include "support/recorder_run.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

using namespace std::chrono_literals;

constexpr double kPlayedRate = 48000;
constexpr AudioFormat kPlayedFormat{kPlayedRate, 2, SampleType::Float32, true};
constexpr double kRecordedRate = 16000;
// Silence around the signal, so that the file shows whether silence stays exact.
constexpr double kLeadSeconds = 0.25;
constexpr double kSignalSeconds = 1.0;
constexpr double kTailSeconds = 0.75;
// A frequency that no period of the recording's rate divides, so that the rounding errors
// spread over every value as the 16-bit limit assumes.
constexpr double kToneFrequency = 997;
// Above what 16 kHz holds: all of it is the converter's filter's to take out.
constexpr double kAboveBandFrequency = 11000;
constexpr double kToneAmplitude = 0.5;

// Interleaved stereo at 48 kHz, as the player sends it.
using Signal = std::vector<float>;

Signal sine(double frequency) {
  const auto frames = static_cast<std::size_t>(kSignalSeconds * kPlayedRate);
  Signal s;
  for (std::size_t n = 0; n < frames; ++n) {
    const auto v =
        static_cast<float>(kToneAmplitude * std::sin(2 * std::numbers::pi * frequency *
                                                     static_cast<double>(n) / kPlayedRate));
    s.insert(s.end(), {v, v});
  }
  return s;
}

Signal tone() {
  return sine(kToneFrequency);
}

Signal aboveBand() {
  return sine(kAboveBandFrequency);
}

// White noise on each channel, across the whole band: half of it above what 16 kHz can hold,
// which the converter's filter must take out as it does offline.
Signal noise() {
  const auto frames = static_cast<std::size_t>(kSignalSeconds * kPlayedRate);
  std::mt19937 random(25);
  std::uniform_real_distribution<float> value(-0.4f, 0.4f);
  Signal s(2 * frames);
  for (float& v : s) v = value(random);
  return s;
}

Signal withSilenceAround(const Signal& signal) {
  Signal all(2 * static_cast<std::size_t>(kLeadSeconds * kPlayedRate), 0.0f);
  all.insert(all.end(), signal.begin(), signal.end());
  all.resize(all.size() + 2 * static_cast<std::size_t>(kTailSeconds * kPlayedRate), 0.0f);
  return all;
}

// The recorder's converter on `leadingFrames` of silence and then `played`, as one stream.
std::vector<std::int16_t> convertOffline(std::size_t leadingFrames, const Signal& played) {
  const std::unique_ptr<AudioConverter> converter =
      makeSoxrConverter(kPlayedFormat, kRecordingFormat);
  std::vector<std::int16_t> out;
  if (!converter) return out;
  std::vector<std::int16_t> chunk(8192);
  const auto feed = [&](std::span<const float> samples) {
    const AudioBuffer buffer{samples.data(), static_cast<std::uint32_t>(samples.size_bytes()), 2};
    const std::optional<PcmView> view = makePcmView(kPlayedFormat, AudioBufferList(&buffer, 1));
    if (!view) return;
    const Result<std::uint32_t> written = converter->convert(*view, chunk);
    if (written) out.insert(out.end(), chunk.begin(), chunk.begin() + written.value());
  };
  const Signal silence(2 * 4800, 0.0f);
  for (std::size_t left = leadingFrames; left > 0;) {
    const std::size_t frames = std::min<std::size_t>(left, 4800);
    feed(std::span<const float>(silence).first(2 * frames));
    left -= frames;
  }
  const std::span<const float> all(played);
  for (std::size_t at = 0; at < all.size(); at += 2 * 4800) {
    feed(all.subspan(at, std::min<std::size_t>(2 * 4800, all.size() - at)));
  }
  for (;;) {
    const Result<std::uint32_t> drained = converter->drain(chunk);
    if (!drained || drained.value() == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + drained.value());
  }
  return out;
}

std::optional<std::size_t> firstSound(std::span<const std::int16_t> samples) {
  const auto it = std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return s; });
  if (it == samples.end()) return std::nullopt;
  return static_cast<std::size_t>(it - samples.begin());
}

// How the recording compares with the converter's output on the same samples.
struct Match {
  std::size_t leadingFrames = 0;  // the input before the signal that lines the two up
  std::size_t differing = 0;      // samples that are not the same
  int worst = 0;                  // the largest difference, in steps of the 16-bit scale
  std::size_t notSilent = 0;      // samples not 0 where the converter's output is 0
};

Match compare(std::span<const std::int16_t> recorded, std::span<const std::int16_t> expected,
              std::size_t leadingFrames) {
  Match m{leadingFrames};
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const int want = i < expected.size() ? expected[i] : 0;
    const int diff = std::abs(recorded[i] - want);
    if (diff == 0) continue;
    ++m.differing;
    m.worst = std::max(m.worst, diff);
    if (want == 0) ++m.notSilent;
  }
  // A recording that stops before the signal's end lacks samples the converter gave.
  if (recorded.size() < expected.size()) m.differing += expected.size() - recorded.size();
  return m;
}

// The recording is the offline conversion of the signal after some silence. The silence's
// length is found to within a recorded sample first, where the two correlate best, then to
// the frame, as the one that matches exactly or best: a third of a sample apart, noise
// correlates well but agrees nowhere.
Match bestMatch(std::span<const std::int16_t> recorded, const Signal& played) {
  const std::vector<std::int16_t> unshifted = convertOffline(0, played);
  const std::optional<std::size_t> heardAt = firstSound(recorded);
  const std::optional<std::size_t> convertedAt = firstSound(unshifted);
  if (!heardAt || !convertedAt) return Match{0, recorded.size(), 0, 0};
  // The filter's first few samples round to 0 or not by chance: the first sound is a few
  // samples off at most, less than the tone's period, whose every period correlates alike.
  const auto near = static_cast<long>(*heardAt) - static_cast<long>(*convertedAt);
  const std::size_t window = std::min<std::size_t>(unshifted.size() - *convertedAt, 8000);
  long shift = 0;
  double bestProduct = 0;
  for (long d = std::max(near - 6, 0L); d <= near + 6; ++d) {
    double product = 0;
    for (std::size_t i = *convertedAt; i < *convertedAt + window; ++i) {
      const auto at = static_cast<std::size_t>(static_cast<long>(i) + d);
      if (at < recorded.size()) product += static_cast<double>(recorded[at]) * unshifted[i];
    }
    if (product > bestProduct) {
      bestProduct = product;
      shift = d;
    }
  }
  const auto ratio = static_cast<long>(kPlayedRate / kRecordedRate);
  std::optional<Match> best;
  for (long lead = std::max(shift * ratio - ratio, 0L); lead <= shift * ratio + ratio; ++lead) {
    const auto frames = static_cast<std::size_t>(lead);
    const Match m = compare(recorded, convertOffline(frames, played), frames);
    if (!best || m.differing < best->differing) best = m;
    if (best->differing == 0) break;
  }
  return *best;
}

// THD+N of a sine of `frequency` in `samples` (16-bit scale): what a least-squares sine leaves,
// against the sine's power, in dB.
double thdPlusNoiseDb(std::span<const std::int16_t> samples, double frequency, double rate,
                      double* amplitude) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
    const double s = std::sin(w), c = std::cos(w), y = samples[n];
    ss += s * s;
    sc += s * c;
    cc += c * c;
    ys += y * s;
    yc += y * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  double residual = 0;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
    const double e = samples[n] - (a * std::sin(w) + b * std::cos(w));
    residual += e * e;
  }
  *amplitude = std::hypot(a, b);
  return 10 *
         std::log10(residual / static_cast<double>(samples.size()) / (*amplitude * *amplitude / 2));
}

// A sine of `amplitude` rounded to 16 bits and nothing else: the rounding's 1/12 of a step
// squared against the sine's power.
double sixteenBitLimitDb(double amplitude) {
  return 10 * std::log10((1.0 / 12) / (amplitude * amplitude / 2));
}

// What a case measures besides the match: THD+N of a tone in the band, what is left of a tone
// above it.
enum class Figure : std::uint8_t { None, ThdN, Alias };

struct FidelityCase {
  const char* name;
  Signal (*signal)();
  Figure figure;
};

void PrintTo(const FidelityCase& c, std::ostream* os) {
  *os << c.name;
}

class FidelityTest : public ::testing::TestWithParam<FidelityCase> {};

// Every sample the recorder writes is what its converter makes of what was played, so that
// the only rounding is the converter's own to 16 bits, and silence stays exactly 0.
TEST_P(FidelityTest, RecordsWhatItsConverterMakesOfEverySamplePlayed) {
  const FidelityCase& c = GetParam();
  SoundServer server;
  ASSERT_TRUE(server.running()) << "the sound server did not start: " << server.address();
  // An output that mixes in float, as a desktop's does, made the default: the test server's
  // render 16-bit on PulseAudio, which would round by itself.
  server.pactl(
      "load-module module-null-sink sink_name=kavren_float format=float32le rate=48000 "
      "channels=2 sink_properties=device.description=Kavren_Float");
  // A sink just loaded may not be PipeWire's node yet.
  for (int tries = 0; tries < 30 && !server.pactl("set-default-sink kavren_float").empty();
       ++tries) {
    std::this_thread::sleep_for(100ms);
  }
  // One line per output: index, name, driver, sample format, state.
  const std::string sinks = server.pactl("list short sinks");
  const std::size_t ours = sinks.find("\tkavren_float\t");
  ASSERT_NE(ours, std::string::npos) << sinks;
  const std::string line = sinks.substr(ours, sinks.find('\n', ours) - ours);
  ASSERT_NE(line.find("\tfloat32le 2ch 48000Hz\t"), std::string::npos) << sinks;
  ASSERT_EQ(server.pactl("get-default-sink"), "kavren_float");
  auto recorder = RecorderRun::recording(kProduct, withEnvironment({server.environment()}));
  ASSERT_TRUE(recorder->waitFor("started", 5s).has_value()) << recorder->summary();
  // Audio flows: the first level comes with the first converted audio.
  ASSERT_TRUE(recorder->waitFor("level", 5s).has_value()) << recorder->summary();

  const Signal played = withSilenceAround(c.signal());
  TempDir dir;
  const std::string path = dir.file("signal.f32");
  {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(played.data()),
               static_cast<std::streamsize>(played.size() * sizeof(float)));
  }
  // Buffered, so that a loaded machine does not let it run dry, which would be a gap.
  auto player = server.player(path, PlayerLatency{500, 200});
  ASSERT_TRUE(playsToTheEnd(*player, 15s)) << player->stderrText();
  ASSERT_TRUE(recorder->child->write("stop\n"));
  EXPECT_EQ(describe(recorder->finish()), "exit status 0") << recorder->summary();

  const WavContents wav = readWav(recorder->wav);
  ASSERT_EQ(wav.problem, "");
  const Match m = bestMatch(wav.samples, played);
  RecordProperty("differing", static_cast<int>(m.differing));
  RecordProperty("worst_lsb", m.worst);
  RecordProperty("not_silent", static_cast<int>(m.notSilent));
  std::ostringstream figures;
  figures << c.name << ": " << m.differing << " of " << wav.samples.size()
          << " samples differ from the offline conversion (worst by " << m.worst << "), "
          << m.notSilent << " not 0 where it is 0, lined up after " << m.leadingFrames << " frames";
  // The signal's middle, clear of the filter's ringing at its edges.
  const auto begin =
      m.leadingFrames / 3 + static_cast<std::size_t>((kLeadSeconds + 0.05) * kRecordedRate);
  const auto length = static_cast<std::size_t>((kSignalSeconds - 0.1) * kRecordedRate);
  ASSERT_LE(begin + length, wav.samples.size());
  const auto middle = std::span<const std::int16_t>(wav.samples).subspan(begin, length);
  if (c.figure == Figure::ThdN) {
    double amplitude = 0;
    const double thdN = thdPlusNoiseDb(middle, kToneFrequency, kRecordedRate, &amplitude);
    // The converter's own, rounding once: the 16-bit limit give or take its filter, and how
    // the tone's phase falls on the recording's samples.
    const std::vector<std::int16_t> offline = convertOffline(m.leadingFrames, played);
    double offlineAmplitude = 0;
    const double offlineThdN =
        offline.size() >= begin + length
            ? thdPlusNoiseDb(std::span<const std::int16_t>(offline).subspan(begin, length),
                             kToneFrequency, kRecordedRate, &offlineAmplitude)
            : 0;
    RecordProperty("thd_n_millibel", static_cast<int>(std::lround(thdN * 100)));
    figures << "; THD+N " << thdN << " dB (offline " << offlineThdN << " dB, the 16-bit limit "
            << sixteenBitLimitDb(amplitude) << " dB)";
    // Lined up differently but rounded once, a tone stays within 0.02 dB of the converter's
    // own figure; rounded before the converter too, it is 0.15 dB or more above.
    if (m.differing != 0) {
      EXPECT_LE(thdN, offlineThdN + 0.02) << figures.str();
    }
  } else {
    EXPECT_EQ(m.differing, 0u) << figures.str();
  }
  if (c.figure == Figure::Alias) {
    const double aliasDbc = 20 * std::log10(rms(middle) / (kToneAmplitude / std::numbers::sqrt2));
    figures << "; alias " << aliasDbc << " dBc";
  }
  std::cout << figures.str() << "\n";
  EXPECT_EQ(m.notSilent, 0u) << figures.str();
}

INSTANTIATE_TEST_SUITE_P(Signals, FidelityTest,
                         ::testing::Values(FidelityCase{"Tone", tone, Figure::ThdN},
                                           FidelityCase{"AboveTheBand", aboveBand, Figure::Alias},
                                           FidelityCase{"Noise", noise, Figure::None}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavren::test
