// How much faster than real time the recorder turns delivered audio into 16 kHz samples.
//
// Every benchmark here reports "x_realtime": seconds of input audio processed per second of
// wall-clock time (a rate counter over the audio seconds, with real time as the clock), so
// figures from different stages of the path compare directly.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "capture/capture.h"
#include "platform/linux/soxr_converter.h"
#include "platform/pcm_view.h"
#include "platform/recording_format.h"
#include "wav/wav_file.h"

namespace kavren {
namespace {

// What the capture service asks the platform for, in the buffer size PulseAudio delivers.
constexpr double kInputRate = 48000;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kFrames = 1024;
constexpr AudioFormat kInputFormat{kInputRate, kChannels, SampleType::Float32, true};
constexpr AudioFormat kOutputFormat{SAMPLE_RATE, 1, SampleType::Int16, true};

// One buffer of interleaved stereo float audio: a tone in each channel, different so the
// downmix has real work to do.
struct StereoBuffer {
  std::vector<float> samples;
  AudioBuffer buffer;

  StereoBuffer() : samples(std::size_t{kFrames} * kChannels) {
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      const double t = f / kInputRate;
      samples[2 * f] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
      samples[2 * f + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1250 * t));
    }
    buffer = AudioBuffer{samples.data(), static_cast<std::uint32_t>(samples.size() * sizeof(float)),
                         kChannels};
  }
  AudioBufferList list() const { return AudioBufferList(&buffer, 1); }
};

// The room the capture object gives each conversion.
std::uint32_t outputRoom() {
  return static_cast<std::uint32_t>(SAMPLE_RATE / kInputRate * kFrames + 64);
}

// Call once after the timed loop of a benchmark that handles one kFrames buffer per iteration.
void reportRealtime(benchmark::State& state) {
  const double audioSeconds = static_cast<double>(state.iterations()) * kFrames / kInputRate;
  state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}

// Downmix, soxr and rounding only: the converter alone, as the capture object drives it.
void BM_BareConversion(benchmark::State& state) {
  std::unique_ptr<AudioConverter> converter = makeSoxrConverter(kInputFormat, kOutputFormat);
  const StereoBuffer input;
  const std::optional<PcmView> view = makePcmView(kInputFormat, input.list());
  if (!converter || !view) {
    state.SkipWithError("no converter for 48 kHz stereo float");
    return;
  }
  std::vector<std::int16_t> out(outputRoom());
  for (auto _ : state) {
    Result<std::uint32_t> written = converter->convert(*view, out);
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  reportRealtime(state);
}
BENCHMARK(BM_BareConversion)->UseRealTime();

// A delivered buffer as the capture service lends it.
class LentBuffer final : public SampleBuffer {
 public:
  explicit LentBuffer(const StereoBuffer& audio) : audio_(audio) {}
  bool isValid() const override { return true; }
  std::optional<AudioFormat> formatDescription() const override { return kInputFormat; }
  std::optional<AudioBufferList> borrowAudioBufferList() const override { return audio_.list(); }

 private:
  const StereoBuffer& audio_;
};

// Converters only: the capture path needs no stream to be driven.
class ConvertingService final : public CaptureService {
 public:
  void getShareableContent(bool, bool, std::function<void(Result<ShareableContent>)>) override {}
  std::shared_ptr<Stream> makeStream(const CaptureTarget&, const StreamConfiguration&,
                                     StreamDelegate&) override {
    return nullptr;
  }
  std::string noAudioMessage(NoAudio, const CaptureTarget&) const override { return {}; }
  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& input,
                                                const AudioFormat& output) override {
    return makeSoxrConverter(input, output);
  }
};

// Everything a delivered buffer goes through in the capture object: the wrap, the conversion,
// the append to the WAV file (a real file, every buffer reaching the kernel) and the metering.
// Called here on the benchmark's thread, which stands in for the audio queue.
void BM_CapturePath(benchmark::State& state) {
  char path[] = "/tmp/kavren-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  ConvertingService service;
  CaptureHooks hooks{[](const Event&) {}, [](int) {},
                     [] { return std::chrono::system_clock::now(); }};
  std::shared_ptr<Capture> capture = Capture::create(WavFile::open(path), service, hooks);
  const StereoBuffer audio;
  const LentBuffer buffer(audio);
  struct NoStream final : Stream {
    std::optional<Error> addStreamOutput(StreamOutput&, OutputType, SerialQueue&) override {
      return std::nullopt;
    }
    void startCapture(Completion) override {}
    void stopCapture(Completion) override {}
  } stream;
  std::int64_t buffers = 0;
  for (auto _ : state) {
    capture->didOutputSampleBuffer(stream, buffer, OutputType::Audio);
    // A WAV file holds 37 hours; start a fresh one long before the limit.
    if (++buffers % 2'000'000 == 0) state.SkipWithError("benchmark ran past the WAV size limit");
  }
  reportRealtime(state);
  unlink(path);
}
BENCHMARK(BM_CapturePath)->UseRealTime();

}  // namespace
}  // namespace kavren

BENCHMARK_MAIN();
