// A live stream delivers many buffers a second for hours: once the converter exists, taking a
// buffer through the capture object (wrap, convert, append, meter) must not touch the heap.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "capture/capture.h"
#include "platform/linux/soxr_converter.h"
#include "support/allocation_counter.h"
#include "support/temp_dir.h"

namespace kavren {
namespace {

class ToneBuffer final : public SampleBuffer {
 public:
  explicit ToneBuffer(AudioFormat format, std::uint32_t frames)
      : format_(format), samples_(std::size_t{frames} * format.channelCount) {
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      samples_[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 *
                                                      static_cast<double>(i / format.channelCount) /
                                                      format.sampleRate));
    }
    buffer_ = AudioBuffer{samples_.data(), static_cast<std::uint32_t>(samples_.size() * 4),
                          format.channelCount};
  }
  bool isValid() const override { return true; }
  std::optional<AudioFormat> formatDescription() const override { return format_; }
  std::optional<AudioBufferList> borrowAudioBufferList() const override {
    return AudioBufferList(&buffer_, 1);
  }

 private:
  AudioFormat format_;
  std::vector<float> samples_;
  AudioBuffer buffer_;
};

class SoxrOnlyService final : public CaptureService {
 public:
  void getShareableContent(bool, bool, std::function<void(Result<ShareableContent>)>) override {}
  std::shared_ptr<Stream> makeStream(const CaptureTarget&, const StreamConfiguration&,
                                     StreamDelegate&) override {
    return nullptr;
  }
  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& input,
                                                const AudioFormat& output) override {
    return makeSoxrConverter(input, output);
  }
  std::string noAudioMessage(NoAudio, const CaptureTarget&) const override { return {}; }
};

class NoStream final : public Stream {
 public:
  std::optional<Error> addStreamOutput(StreamOutput&, OutputType, SerialQueue&) override {
    return std::nullopt;
  }
  void startCapture(Completion) override {}
  void stopCapture(Completion) override {}
};

TEST(CaptureAllocationTest, DeliveredBuffersAllocateNothingOnceTheConverterExists) {
  test::TempDir dir;
  SoxrOnlyService service;
  // A clock that stands still: level events (twice a second, not per buffer) may allocate.
  const auto frozen = std::chrono::system_clock::now();
  CaptureHooks hooks{[](const Event&) {}, [](int) {}, [frozen] { return frozen; }};
  std::shared_ptr<Capture> capture =
      Capture::create(WavFile::open(dir.file("a.wav")), service, hooks);
  const ToneBuffer pulseSized({48000, 2, SampleType::Float32, true}, 9600);
  const ToneBuffer small({48000, 2, SampleType::Float32, true}, 1024);
  NoStream stream;

  long allocations = 0;
  capture->audioQueue().sync([&] {
    capture->didOutputSampleBuffer(stream, pulseSized, OutputType::Audio);  // builds the converter
    const test::AllocationCount counting;
    for (int i = 0; i < 500; ++i) {
      capture->didOutputSampleBuffer(stream, i % 3 == 0 ? pulseSized : small, OutputType::Audio);
    }
    allocations = counting.count();
  });
  EXPECT_EQ(allocations, 0);
  EXPECT_GT(capture->counters().samplesOut, 500 * 341);
}

}  // namespace
}  // namespace kavren
