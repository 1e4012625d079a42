#include "platform/linux/soxr_converter.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/pcm_view.h"
#include "platform/recording_format.h"
#include "support/allocation_counter.h"

namespace kavren {
namespace {

constexpr AudioFormat kOut = kRecordingFormat;
constexpr std::size_t kCallerRoom = std::numeric_limits<std::size_t>::max();

AudioFormat floatStereo(double rate) {
  return {rate, 2, SampleType::Float32, true};
}

std::string describe(const AudioFormat& format) {
  static constexpr const char* kTypes[] = {"int16", "int32", "float32", "float64"};
  return std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channelCount) +
         " ch, " + kTypes[static_cast<int>(format.sampleType)] +
         (format.interleaved ? ", interleaved" : ", planar");
}

// The room the capture object gives each conversion.
std::size_t callerRoom(double inputRate, std::size_t frames) {
  return static_cast<std::uint32_t>(SAMPLE_RATE / inputRate * static_cast<double>(frames) + 64);
}

std::vector<double> tone(double rate, double seconds, double frequency, double amplitude) {
  std::vector<double> samples(static_cast<std::size_t>(rate * seconds));
  for (std::size_t n = 0; n < samples.size(); ++n) {
    samples[n] =
        amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / rate);
  }
  return samples;
}

// Audio as a platform delivers it: `channels[c][f]` in full-scale units, stored in the
// format's sample type, in one interleaved buffer or one buffer per channel.
class Delivered {
 public:
  Delivered(const AudioFormat& format, const std::vector<std::vector<double>>& channels)
      : format_(format), frames_(channels.at(0).size()) {
    const bool interleaved = format.interleaved || format.channelCount == 1;
    const std::size_t sampleBytes = bytesPerSample(format.sampleType);
    storage_.resize(format.channelCount, std::vector<std::byte>());
    for (std::size_t c = 0; c < format.channelCount; ++c) {
      std::vector<std::byte>& into = storage_[interleaved ? 0 : c];
      into.resize(frames_ * sampleBytes * (interleaved ? format.channelCount : 1));
      for (std::size_t f = 0; f < frames_; ++f) {
        const std::size_t index = interleaved ? f * format.channelCount + c : f;
        encode(channels.at(c).at(f), into.data() + index * sampleBytes);
      }
    }
    storage_.resize(interleaved ? 1 : format.channelCount);
    slices_.reserve(storage_.size());
  }

  std::size_t frames() const { return frames_; }
  const AudioFormat& format() const { return format_; }

  // A view of frames [first, first + count); valid until the next call.
  PcmView slice(std::size_t first, std::size_t count) {
    const std::size_t sampleBytes = bytesPerSample(format_.sampleType);
    const std::size_t perBuffer = storage_.size() == 1 ? format_.channelCount : 1;
    slices_.clear();
    for (const std::vector<std::byte>& buffer : storage_) {
      slices_.push_back(AudioBuffer{buffer.data() + first * perBuffer * sampleBytes,
                                    static_cast<std::uint32_t>(count * perBuffer * sampleBytes),
                                    static_cast<std::uint32_t>(perBuffer)});
    }
    std::optional<PcmView> view = makePcmView(format_, slices_);
    EXPECT_TRUE(view.has_value());
    return view.value_or(PcmView{});
  }

 private:
  void encode(double value, std::byte* at) const {
    auto store = [at](auto sample) { std::memcpy(at, &sample, sizeof sample); };
    switch (format_.sampleType) {
      case SampleType::Int16:
        return store(
            static_cast<std::int16_t>(std::clamp(std::round(value * 32768), -32768.0, 32767.0)));
      case SampleType::Int32:
        return store(static_cast<std::int32_t>(
            std::clamp(std::round(value * 2147483648.0), -2147483648.0, 2147483647.0)));
      case SampleType::Float32:
        return store(static_cast<float>(value));
      case SampleType::Float64:
        return store(value);
    }
  }

  AudioFormat format_;
  std::size_t frames_;
  std::vector<std::vector<std::byte>> storage_;
  std::vector<AudioBuffer> slices_;
};

// Feeds all of `audio` in buffers of `chunk` frames, each given `room` frames of output (the
// capture object's room when kCallerRoom), then drains; returns every sample produced.
std::vector<std::int16_t> convertAll(AudioConverter& converter, Delivered& audio, std::size_t chunk,
                                     std::size_t room = kCallerRoom) {
  std::vector<std::int16_t> produced;
  std::vector<std::int16_t> out;
  for (std::size_t first = 0; first < audio.frames(); first += chunk) {
    const std::size_t count = std::min(chunk, audio.frames() - first);
    out.assign(room == kCallerRoom ? callerRoom(audio.format().sampleRate, count) : room, 0);
    Result<std::uint32_t> written = converter.convert(audio.slice(first, count), out);
    if (!written) {
      ADD_FAILURE() << "convert: " << written.error().description;
      return produced;
    }
    EXPECT_LE(written.value(), out.size());
    produced.insert(produced.end(), out.begin(), out.begin() + written.value());
  }
  out.assign(room == kCallerRoom || room == 0 ? 256 : room, 0);
  for (int calls = 0;; ++calls) {
    Result<std::uint32_t> written = converter.drain(out);
    if (!written) {
      ADD_FAILURE() << "drain: " << written.error().description;
      break;
    }
    if (written.value() == 0) break;
    if (calls > 1000000) {
      ADD_FAILURE() << "drain never returned 0";
      break;
    }
    produced.insert(produced.end(), out.begin(), out.begin() + written.value());
  }
  return produced;
}

std::vector<std::int16_t> convertAll(const AudioFormat& format,
                                     const std::vector<std::vector<double>>& channels,
                                     std::size_t chunk, std::size_t room = kCallerRoom) {
  std::unique_ptr<AudioConverter> converter = makeSoxrConverter(format, kOut);
  if (!converter) {
    ADD_FAILURE() << "no converter for " << describe(format);
    return {};
  }
  Delivered audio(format, channels);
  return convertAll(*converter, audio, chunk, room);
}

// The same signal in both channels of a 48 kHz-style stereo stream, converted in 1024-frame
// buffers: the configuration the recorder runs in.
std::vector<std::int16_t> convertStereo(double rate, const std::vector<double>& signal) {
  return convertAll(floatStereo(rate), {signal, signal}, 1024);
}

// The output past the filter's start-up and short of its tail: one second, so every whole-Hz
// tone has whole cycles in it.
std::span<const std::int16_t> steady(const std::vector<std::int16_t>& output) {
  constexpr std::size_t kSkip = 4000;
  constexpr std::size_t kLength = 16000;
  if (output.size() < kSkip + kLength) {
    ADD_FAILURE() << "only " << output.size() << " samples";
    return {};
  }
  return std::span<const std::int16_t>(output).subspan(kSkip, kLength);
}

// Complex amplitude, in full-scale units, of the component at `frequency`; exact for a span of
// whole cycles.
std::complex<double> component(std::span<const std::int16_t> samples, double frequency) {
  std::complex<double> sum;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double phase = -2 * std::numbers::pi * frequency * static_cast<double>(n) / SAMPLE_RATE;
    sum += samples[n] / 32768.0 * std::polar(1.0, phase);
  }
  return sum * (2.0 / static_cast<double>(samples.size()));
}

double rmsDbfs(std::span<const std::int16_t> samples) {
  double power = 0;
  for (std::int16_t sample : samples) power += (sample / 32768.0) * (sample / 32768.0);
  return 10 * std::log10(power / static_cast<double>(samples.size()));
}

// Everything but the tone at `frequency`, relative to the tone, in dB.
double thdPlusNoiseDb(std::span<const std::int16_t> samples, double frequency) {
  const std::complex<double> fundamental = component(samples, frequency);
  double residual = 0;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(n) / SAMPLE_RATE;
    const double error = samples[n] / 32768.0 - (fundamental * std::polar(1.0, phase)).real();
    residual += error * error;
  }
  residual /= static_cast<double>(samples.size());
  return 10 * std::log10(residual / (std::norm(fundamental) / 2));
}

TEST(ToInt16, RoundsToNearestAndClipsWithoutWrapping) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {
      {1.0f, 32767},
      {0.5f, 16384},
      {-0.25f, -8192},
      {-1.0f, -32768},
      {0.0f, 0},
      {53.9f, 32767},
      {-87.2f, -32768},
      {0.4f / 32768, 0},
      {0.6f / 32768, 1},
      {-0.6f / 32768, -1},
      {32766.6f / 32768, 32767},
      {-32767.6f / 32768, -32768},
      {inf, 32767},
      {-inf, -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toInt16(c.in), c.out) << "for " << c.in;
  }
}

TEST(MakeSoxrConverter, RefusesOnlyPairsItCannotDo) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    AudioFormat in;
    AudioFormat out;
    bool made;
  } cases[] = {
      {floatStereo(48000), kOut, true},
      {{44100, 2, SampleType::Int16, true}, kOut, true},
      {{8000, 1, SampleType::Int32, false}, kOut, true},
      {{192000, 6, SampleType::Float64, false}, kOut, true},
      {{47999.5, 2, SampleType::Float32, true}, kOut, true},
      {{SAMPLE_RATE, 1, SampleType::Int16, true}, kOut, true},
      {floatStereo(48000), {SAMPLE_RATE, 1, SampleType::Int16, false}, true},
      {{48000, 0, SampleType::Float32, true}, kOut, false},
      {floatStereo(0), kOut, false},
      {floatStereo(-48000), kOut, false},
      {floatStereo(nan), kOut, false},
      {floatStereo(inf), kOut, false},
      {floatStereo(48000), {SAMPLE_RATE, 1, SampleType::Float32, true}, false},
      {floatStereo(48000), {SAMPLE_RATE, 1, SampleType::Int32, true}, false},
      {floatStereo(48000), {SAMPLE_RATE, 2, SampleType::Int16, true}, false},
      {floatStereo(48000), {48000, 1, SampleType::Int16, true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeSoxrConverter(c.in, c.out) != nullptr, c.made)
        << describe(c.in) << " -> " << describe(c.out);
  }
}

// At 16 kHz nothing is filtered, so each frame's output is exactly the rounded channel
// average: this pins the decoding of every sample type and layout.
TEST(SoxrConverter, DecodesEveryLayoutAndAveragesItsChannels) {
  const struct {
    AudioFormat format;
    std::vector<std::vector<double>> channels;
    std::vector<std::int16_t> expected;
  } cases[] = {
      {{SAMPLE_RATE, 1, SampleType::Int16, true}, {{1.0, -1.0, 0.25}}, {32767, -32768, 8192}},
      {{SAMPLE_RATE, 2, SampleType::Int16, true}, {{0, 0.5}, {0.5, 0.25}}, {8192, 12288}},
      {{SAMPLE_RATE, 2, SampleType::Int16, false}, {{0, 0.5}, {0.5, 0.25}}, {8192, 12288}},
      {{SAMPLE_RATE, 2, SampleType::Int32, true}, {{0, -1.0}, {0.5, -1.0}}, {8192, -32768}},
      {{SAMPLE_RATE, 2, SampleType::Float32, true}, {{1.0, -0.25}, {1.0, 0}}, {32767, -4096}},
      {{SAMPLE_RATE, 2, SampleType::Float64, false}, {{0, -0.5}, {-0.5, 0.5}}, {-8192, 0}},
      {{SAMPLE_RATE, 3, SampleType::Float32, false},
       {{0.5, 0}, {0.25, 0}, {0, 0.75}},
       {8192, 8192}},
      {{SAMPLE_RATE, 6, SampleType::Float32, true},
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0.6, -0.6}},
       {3277, -3277}},
      // Over-range float input saturates after averaging.
      {{SAMPLE_RATE, 2, SampleType::Float32, true}, {{3.0, -3.0}, {0.0, 0.0}}, {32767, -32768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.format));
    EXPECT_EQ(convertAll(c.format, c.channels, 1024), c.expected);
  }
}

TEST(SoxrConverter, ContentInOneChannelIsRecordedAtItsShare) {
  const struct {
    AudioFormat format;
    std::size_t active;
  } cases[] = {
      {{48000, 2, SampleType::Float32, true}, 1},
      {{48000, 2, SampleType::Float32, false}, 1},
      {{44100, 2, SampleType::Int16, true}, 0},
      {{48000, 6, SampleType::Int32, false}, 5},
  };
  constexpr double kAmplitude = 0.5;
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.format));
    std::vector<std::vector<double>> channels(
        c.format.channelCount,
        std::vector<double>(static_cast<std::size_t>(c.format.sampleRate * 1.5)));
    channels[c.active] = tone(c.format.sampleRate, 1.5, 1000, kAmplitude);
    const std::vector<std::int16_t> output = convertAll(c.format, channels, 1024);
    const double level = std::abs(component(steady(output), 1000));
    EXPECT_NEAR(20 * std::log10(level / (kAmplitude / c.format.channelCount)), 0.0, 0.01);
  }
}

// soxr's own 16-bit output dithers; ours must not, or a silent stream records noise.
TEST(SoxrConverter, SilenceStaysExactlyZero) {
  for (double rate : {48000.0, 44100.0, 8000.0, SAMPLE_RATE}) {
    SCOPED_TRACE(rate);
    const std::vector<double> silence(static_cast<std::size_t>(rate));
    const std::vector<std::int16_t> output = convertStereo(rate, silence);
    EXPECT_EQ(output.size(), 16000U);
    EXPECT_EQ(std::count(output.begin(), output.end(), 0),
              static_cast<std::ptrdiff_t>(output.size()));
  }
}

// The filter state must carry across buffers, and output without room must wait, not vanish:
// any buffer size and any room gives the samples of one conversion of the whole signal.
TEST(SoxrConverter, BufferingDoesNotChangeTheOutput) {
  const struct {
    double rate;
    std::size_t chunk;
    std::size_t room;
  } cases[] = {
      {48000, 1, kCallerRoom},    {48000, 7, kCallerRoom},    {48000, 441, kCallerRoom},
      {48000, 1024, kCallerRoom}, {48000, 4099, kCallerRoom}, {44100, 441, kCallerRoom},
      {44100, 4099, kCallerRoom}, {8000, 7, kCallerRoom},     {8000, 1024, kCallerRoom},
      {48000, 1024, 50},          {48000, 1024, 0},           {8000, 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz in " + std::to_string(c.chunk) +
                 "-frame buffers, room " +
                 (c.room == kCallerRoom ? std::string("as the caller") : std::to_string(c.room)));
    std::vector<double> signal = tone(c.rate, 2, 440, 0.4);
    const std::vector<double> high = tone(c.rate, 2, 3001, 0.4);
    for (std::size_t n = 0; n < signal.size(); ++n) signal[n] += high[n];
    const std::vector<std::vector<double>> channels{signal, signal};

    const std::vector<std::int16_t> whole =
        convertAll(floatStereo(c.rate), channels, signal.size());
    const std::vector<std::int16_t> buffered =
        convertAll(floatStereo(c.rate), channels, c.chunk, c.room);
    ASSERT_EQ(buffered.size(), whole.size());
    int worst = 0;
    for (std::size_t n = 0; n < whole.size(); ++n) {
      worst = std::max(worst, std::abs(buffered[n] - whole[n]));
    }
    EXPECT_LE(worst, 1);
  }
}

// Over a long run the output keeps pace with the input, neither holding frames back nor
// drifting, and the drain brings the total to the exact rate ratio.
TEST(SoxrConverter, FrameCountTracksTheInputRate) {
  const struct {
    double rate;
    std::size_t chunk;
  } cases[] = {
      {48000, 1024}, {44100, 441},    {22050, 4099},       {96000, 4099},
      {8000, 1024},  {47999.5, 1024}, {SAMPLE_RATE, 1024},
  };
  constexpr double kSeconds = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz in " + std::to_string(c.chunk) + "-frame buffers");
    const AudioFormat format = floatStereo(c.rate);
    std::unique_ptr<AudioConverter> converter = makeSoxrConverter(format, kOut);
    ASSERT_NE(converter, nullptr);
    Delivered audio(format, {std::vector<double>(c.chunk), std::vector<double>(c.chunk)});
    const PcmView view = audio.slice(0, c.chunk);
    std::vector<std::int16_t> out(callerRoom(c.rate, c.chunk));

    const auto buffers = static_cast<std::size_t>(kSeconds * c.rate / static_cast<double>(c.chunk));
    double inputFrames = 0;
    double outputFrames = 0;
    double worstLag = 0;
    for (std::size_t i = 0; i < buffers; ++i) {
      Result<std::uint32_t> written = converter->convert(view, out);
      ASSERT_TRUE(written);
      inputFrames += static_cast<double>(c.chunk);
      outputFrames += written.value();
      const double expected = inputFrames * SAMPLE_RATE / c.rate;
      ASSERT_LE(outputFrames, expected + 1) << "after buffer " << i;
      worstLag = std::max(worstLag, expected - outputFrames);
    }
    // What the filter and its processing blocks hold, plus the buffer in flight.
    EXPECT_LE(worstLag, 1536 + c.chunk * SAMPLE_RATE / c.rate);
    for (;;) {
      Result<std::uint32_t> written = converter->drain(out);
      ASSERT_TRUE(written);
      if (written.value() == 0) break;
      outputFrames += written.value();
    }
    EXPECT_NEAR(outputFrames, std::round(inputFrames * SAMPLE_RATE / c.rate), 2);
  }
}

TEST(SoxrConverterQuality, PassbandIsFlatTo7kHz) {
  constexpr double kAmplitude = 0.5;
  for (double rate : {48000.0, 44100.0}) {
    for (double frequency : {100.0, 1000.0, 3000.0, 5000.0, 6000.0, 7000.0}) {
      SCOPED_TRACE(std::to_string(frequency) + " Hz at " + std::to_string(rate));
      const std::vector<std::int16_t> output =
          convertStereo(rate, tone(rate, 1.5, frequency, kAmplitude));
      const double gainDb =
          20 * std::log10(std::abs(component(steady(output), frequency)) / kAmplitude);
      EXPECT_LT(std::abs(gainDb), 0.01);
    }
  }
}

TEST(SoxrConverterQuality, ContentAboveNyquistDoesNotFoldBack) {
  const struct {
    double rate;
    double frequency;
  } cases[] = {
      {48000, 9000}, {48000, 12000}, {48000, 20000}, {48000, 23000},
      {44100, 9000}, {44100, 12000}, {44100, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frequency) + " Hz at " + std::to_string(c.rate));
    const std::vector<std::int16_t> output =
        convertStereo(c.rate, tone(c.rate, 1.5, c.frequency, 0.9));
    EXPECT_LT(rmsDbfs(steady(output)), -90.0);
  }
}

TEST(SoxrConverterQuality, HalfScaleToneReachesThe16BitLimit) {
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    // 997 Hz shares no period with 16 kHz, so the rounding error spreads like noise instead
    // of repeating every few samples.
    const std::vector<std::int16_t> output = convertStereo(rate, tone(rate, 1.5, 997, 0.5));
    EXPECT_LT(thdPlusNoiseDb(steady(output), 997), -85.0);
  }
}

TEST(SoxrConverter, NonFiniteSamplesDisturbOnlyTheirNeighbourhood) {
  constexpr double kRate = 48000;
  const std::vector<double> clean = tone(kRate, 2, 1000, 0.5);
  std::vector<double> broken = clean;
  broken[48000] = std::numeric_limits<double>::quiet_NaN();
  broken[48001] = std::numeric_limits<double>::infinity();
  broken[48002] = -std::numeric_limits<double>::infinity();

  const std::vector<std::int16_t> reference = convertStereo(kRate, clean);
  const std::vector<std::int16_t> output = convertStereo(kRate, broken);
  ASSERT_EQ(output.size(), reference.size());
  std::size_t differing = 0;
  for (std::size_t n = 0; n < output.size(); ++n) {
    if (std::abs(output[n] - reference[n]) > 1) ++differing;
  }
  // Three lost input samples smear over the filter's length, a few hundred output frames at
  // most; a poisoned block would take thousands.
  EXPECT_LT(differing, 400U);
}

// From the first buffer on, as long as buffers stay within the 8192 frames reserved up front.
// (soxr's own queues use malloc, which this does not see; they settle within a few buffers.)
TEST(SoxrConverter, ConvertingMakesNoHeapAllocation) {
  const AudioFormat formats[] = {
      floatStereo(48000),
      {44100, 2, SampleType::Int16, false},
      {8000, 1, SampleType::Float32, true},
      {SAMPLE_RATE, 6, SampleType::Float64, true},
  };
  constexpr std::size_t kSizes[] = {1024, 8192, 1, 441, 4099};
  for (const AudioFormat& format : formats) {
    SCOPED_TRACE(describe(format));
    std::unique_ptr<AudioConverter> converter = makeSoxrConverter(format, kOut);
    ASSERT_NE(converter, nullptr);
    const std::vector<double> signal = tone(format.sampleRate, 2, 440, 0.5);
    Delivered audio(format, std::vector<std::vector<double>>(format.channelCount, signal));
    std::vector<std::int16_t> out(callerRoom(format.sampleRate, 8192));

    // No gtest assertion while counting: a failure message would allocate.
    bool converted = true;
    long allocations = 0;
    std::size_t first = 0;
    {
      const test::AllocationCount counting;
      for (std::size_t i = 0; i < 200 && converted; ++i) {
        const std::size_t frames = kSizes[i % std::size(kSizes)];
        if (first + frames > audio.frames()) first = 0;
        converted = static_cast<bool>(converter->convert(audio.slice(first, frames), out));
        first += frames;
      }
      allocations = counting.count();
    }
    EXPECT_TRUE(converted);
    EXPECT_EQ(allocations, 0);
  }
}

// What malloc has handed out and not had back, soxr's queues included (the allocation counter
// sees only operator new). Zero under a sanitizer: its allocator is not malloc's.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct MeasuredRun {
  std::vector<std::int16_t> samples;
  std::size_t heapGrowth = 0;
};

// Converts all of `audio` in buffers of `chunk` frames with a converter made for it, noting how
// much more of the heap is in use once it has (soxr keeps its queues at their largest).
MeasuredRun convertMeasuringHeap(Delivered& audio, std::size_t chunk) {
  const double rate = audio.format().sampleRate;
  const std::size_t buffers = (audio.frames() + chunk - 1) / chunk;
  MeasuredRun run;
  run.samples.resize(callerRoom(rate, audio.frames()) + 64 * buffers + 4096);
  const std::size_t before = heapInUse();
  std::unique_ptr<AudioConverter> converter = makeSoxrConverter(audio.format(), kOut);
  if (!converter) {
    ADD_FAILURE() << "no converter for " << describe(audio.format());
    return run;
  }
  std::size_t written = 0;
  for (std::size_t first = 0; first < audio.frames(); first += chunk) {
    const std::size_t count = std::min(chunk, audio.frames() - first);
    const std::span<std::int16_t> out =
        std::span(run.samples).subspan(written, callerRoom(rate, count));
    const Result<std::uint32_t> converted = converter->convert(audio.slice(first, count), out);
    if (!converted) {
      ADD_FAILURE() << "convert: " << converted.error().description;
      return run;
    }
    written += converted.value();
  }
  run.heapGrowth = heapInUse() - std::min(before, heapInUse());
  // How much of the signal soxr still holds depends on where its blocks fell; drained, the
  // samples of every buffering are the same.
  for (;;) {
    const Result<std::uint32_t> drained = converter->drain(std::span(run.samples).subspan(written));
    if (!drained || drained.value() == 0) break;
    written += drained.value();
  }
  run.samples.resize(written);
  return run;
}

// PulseAudio delivers a whole 600 ms fragment at once. Holding one inside the converter (its
// scratch buffer and soxr's input queue, over 300 KiB at 48 kHz) would cost that for the whole
// recording; a large buffer must cost what small ones do, and give the same samples.
TEST(SoxrConverter, ALargeBufferCostsNoMoreMemoryThanSmallOnes) {
  const struct {
    AudioFormat format;
    std::size_t largeFrames;
  } cases[] = {
      {floatStereo(48000), 28800},                          // a PulseAudio fragment
      {floatStereo(48000), 8160},                           // PipeWire's block
      {{44100, 2, SampleType::Int16, false}, 26460},        // planar
      {{SAMPLE_RATE, 6, SampleType::Float64, true}, 9600},  // no rate change
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.format) + " in " + std::to_string(c.largeFrames) + "-frame buffers");
    std::vector<std::vector<double>> channels;
    for (std::uint32_t channel = 0; channel < c.format.channelCount; ++channel) {
      channels.push_back(tone(c.format.sampleRate, 2, 440.0 + 110.0 * channel, 0.4));
    }
    Delivered audio(c.format, channels);
    const MeasuredRun small = convertMeasuringHeap(audio, 512);
    const MeasuredRun large = convertMeasuringHeap(audio, c.largeFrames);
    EXPECT_EQ(large.samples, small.samples);
    EXPECT_LE(large.heapGrowth, small.heapGrowth + 32 * 1024)
        << "small buffers grew the heap by " << small.heapGrowth;
  }
}

TEST(SoxrConverter, RefusesAViewOfAnotherFormat) {
  std::unique_ptr<AudioConverter> converter = makeSoxrConverter(floatStereo(48000), kOut);
  ASSERT_NE(converter, nullptr);
  Delivered audio(floatStereo(44100), {std::vector<double>(441), std::vector<double>(441)});
  std::vector<std::int16_t> out(256);
  Result<std::uint32_t> written = converter->convert(audio.slice(0, 441), out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().domain, "soxr");
}

}  // namespace
}  // namespace kavren
