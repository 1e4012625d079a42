// The converter on AVAudioConverter, reading the borrowed input and writing into the core's span
// without copying either.
#import <AVFAudio/AVFAudio.h>
#import <CoreAudioTypes/CoreAudioTypes.h>
#import <Foundation/Foundation.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "platform/mac/mac_support.h"
#include "platform/system_audio.h"

namespace kavren::mac {

namespace {

std::optional<AVAudioCommonFormat> commonFormatFor(SampleType type) {
  switch (type) {
    case SampleType::Int16:
      return AVAudioPCMFormatInt16;
    case SampleType::Int32:
      return AVAudioPCMFormatInt32;
    case SampleType::Float32:
      return AVAudioPCMFormatFloat32;
    case SampleType::Float64:
      return AVAudioPCMFormatFloat64;
  }
  return std::nullopt;
}

AVAudioFormat* _Nullable avFormatFor(const AudioFormat& format) {
  const std::optional<AVAudioCommonFormat> common = commonFormatFor(format.sampleType);
  if (!common) return nil;
  // nil for more than 2 channels (AVAudioFormat wants a channel layout then), which the core
  // takes as a refused converter.
  return [[AVAudioFormat alloc] initWithCommonFormat:*common
                                          sampleRate:format.sampleRate
                                            channels:format.channelCount
                                         interleaved:format.interleaved];
}

class AvAudioConverter final : public AudioConverter {
 public:
  AvAudioConverter(const AudioFormat& input, AVAudioFormat* _Nonnull inputFormat,
                   AVAudioFormat* _Nonnull outputFormat, AVAudioConverter* _Nonnull converter)
      : input_(input),
        inputFormat_(inputFormat),
        outputFormat_(outputFormat),
        converter_(converter) {}

  Result<std::uint32_t> convert(const PcmView& input, std::span<std::int16_t> out) override {
    if (input.format != input_ || input.buffers.size() > kMaxAudioBuffers) {
      return Error{kErrorDomain, kConverterInputMismatch,
                   "Audio does not match the format the converter was made for"};
    }
    // An empty input handed over as data would read as the end of the stream and flush the
    // filter in the middle of a recording.
    if (input.frameLength == 0) return 0U;

    ::AudioBufferList* list = inputList_.get();
    list->mNumberBuffers = static_cast<UInt32>(input.buffers.size());
    for (std::size_t i = 0; i < input.buffers.size(); ++i) {
      const kavren::AudioBuffer& buffer = input.buffers[i];
      // AVAudioPCMBuffer only reads the input, but its list type is mutable.
      list->mBuffers[i] =
          ::AudioBuffer{buffer.channelCount, buffer.byteSize, const_cast<void*>(buffer.data)};
    }
    AVAudioPCMBuffer* pcm = nil;
    @try {
      pcm = [[AVAudioPCMBuffer alloc] initWithPCMFormat:inputFormat_
                                       bufferListNoCopy:list
                                            deallocator:nil];
    } @catch (NSException* exception) {
      return errorFrom(exception);
    }
    if (pcm == nil) {
      return Error{kErrorDomain, kBufferUnavailable, "Could not wrap the audio for conversion"};
    }
    pcm.frameLength = input.frameLength;

    __block bool fed = false;
    const Result<std::uint32_t> written = run(
        out, ^AVAudioBuffer* _Nullable(AVAudioPacketCount, AVAudioConverterInputStatus* status) {
          if (fed) {
            *status = AVAudioConverterInputStatus_NoDataNow;
            return nil;
          }
          fed = true;
          *status = AVAudioConverterInputStatus_HaveData;
          return pcm;
        });
    // A full output or a failure may mean the converter stopped before reading all of the input
    // and would read the rest, after the sample buffer is gone, in the next call. The core sizes
    // the span so this does not happen; if it does, losing the filter state beats reading freed
    // memory.
    if (!written || written.value() >= out.size()) [converter_ reset];
    return written;
  }

  Result<std::uint32_t> drain(std::span<std::int16_t> out) override {
    return run(out,
               ^AVAudioBuffer* _Nullable(AVAudioPacketCount, AVAudioConverterInputStatus* status) {
                 *status = AVAudioConverterInputStatus_EndOfStream;
                 return nil;
               });
  }

 private:
  Result<std::uint32_t> run(std::span<std::int16_t> out, AVAudioConverterInputBlock input) {
    // The byte size of the output buffer must fit 32 bits.
    constexpr std::size_t kMaxFrames = std::numeric_limits<UInt32>::max() / sizeof(std::int16_t);
    const auto capacity = static_cast<AVAudioFrameCount>(std::min(out.size(), kMaxFrames));
    if (capacity == 0) return 0U;

    ::AudioBufferList* list = outputList_.get();
    list->mNumberBuffers = 1;
    list->mBuffers[0] =
        ::AudioBuffer{1, static_cast<UInt32>(capacity * sizeof(std::int16_t)), out.data()};
    NSError* error = nil;
    AVAudioFrameCount frames = 0;
    const std::int16_t* samples = nullptr;
    @try {
      AVAudioPCMBuffer* output = [[AVAudioPCMBuffer alloc] initWithPCMFormat:outputFormat_
                                                            bufferListNoCopy:list
                                                                 deallocator:nil];
      if (output == nil) {
        return Error{kErrorDomain, kBufferUnavailable, "Could not wrap the output for conversion"};
      }
      output.frameLength = 0;
      const AVAudioConverterOutputStatus status = [converter_ convertToBuffer:output
                                                                        error:&error
                                                           withInputFromBlock:input];
      if (status == AVAudioConverterOutputStatus_Error || error != nil) return errorFrom(error);
      frames = std::min(output.frameLength, capacity);
      samples = output.int16ChannelData != nullptr ? output.int16ChannelData[0] : nullptr;
    } @catch (NSException* exception) {
      return errorFrom(exception);
    }
    if (frames == 0) return 0U;
    if (samples == nullptr) {
      return Error{kErrorDomain, kBufferUnavailable, "The converter returned no 16-bit samples"};
    }
    // The samples are already in `out` unless AVFAudio chose to copy the no-copy buffer.
    if (samples != out.data()) std::memmove(out.data(), samples, frames * sizeof(std::int16_t));
    return std::uint32_t{frames};
  }

  const AudioFormat input_;
  AVAudioFormat* _Nonnull inputFormat_;
  AVAudioFormat* _Nonnull outputFormat_;
  AVAudioConverter* _Nonnull converter_;
  // Reused by every call, so a conversion allocates no list.
  AudioBufferListStorage<kMaxAudioBuffers> inputList_;
  AudioBufferListStorage<1> outputList_;
};

}  // namespace

std::unique_ptr<AudioConverter> makeAvAudioConverter(const AudioFormat& input,
                                                     const AudioFormat& output) {
  // convert() writes into a span of int16 frames.
  if (output.sampleType != SampleType::Int16 || output.channelCount != 1) return nullptr;
  const bool interleaved = input.interleaved || input.channelCount == 1;
  if (!interleaved && input.channelCount > kMaxAudioBuffers) return nullptr;
  @try {
    AVAudioFormat* inputFormat = avFormatFor(input);
    AVAudioFormat* outputFormat = avFormatFor(output);
    if (inputFormat == nil || outputFormat == nil) return nullptr;
    AVAudioConverter* converter = [[AVAudioConverter alloc] initFromFormat:inputFormat
                                                                  toFormat:outputFormat];
    if (converter == nil) return nullptr;
    // Mix every channel into the mono output (the default keeps only the first) and add no
    // dither noise, so silence stays exactly zero: the same samples the Linux backend records.
    converter.downmix = YES;
    converter.dither = NO;
    return std::make_unique<AvAudioConverter>(input, inputFormat, outputFormat, converter);
  } @catch (...) {
    return nullptr;
  }
}

}  // namespace kavren::mac
