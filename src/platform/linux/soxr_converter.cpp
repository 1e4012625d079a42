#include "platform/linux/soxr_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/recording_format.h"

namespace kavren {
namespace {

// A buffer is downmixed and resampled this many frames at a time. soxr queues whatever one
// call gives it, so a whole 600 ms fragment at once would grow its queues, and our scratch
// buffer, to a fragment each (about 350 KiB at 48 kHz, held for the whole recording); in
// pieces they stay this small. soxr's output does not depend on how its input is divided.
constexpr std::size_t kChunkFrames = 2048;
// What the backlog holds before it must grow: output for a caller that gave too little room.
constexpr std::size_t kReservedFrames = 8192;
// soxr releases output in blocks, so a call can give more than the nominal ratio; the loops
// cope with any amount, the slack only spares them a second call.
constexpr std::size_t kOutputSlack = 64;

struct SoxrDeleter {
  void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDeleter>;

Error soxrError(soxr_error_t error) {
  return Error{"soxr", 1, soxr_strerror(error)};
}

template <class T>
float readSample(const std::byte* at) {
  T value;
  std::memcpy(&value, at, sizeof value);  // borrowed data carries no alignment promise
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(value) * (1.0f / 32768.0f);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return static_cast<float>(value) * (1.0f / 2147483648.0f);
  } else {
    return static_cast<float>(value);
  }
}

// One NaN or infinity inside the resampler's block filter would spread over the whole block
// and its overlap; as silence it costs one sample.
template <class T>
float finite(float sample) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(sample) ? sample : 0.0f;
  } else {
    return sample;
  }
}

// Averages every channel into `mono`; dropping one would lose sources panned to it.
// `kChannels` fixes the count at compile time for mono and stereo (0: use `channels`), so
// their inner loop unrolls away.
template <class T, std::uint32_t kChannels>
void downmixInterleaved(const std::byte* data, std::uint32_t frames, std::uint32_t channels,
                        float* mono) {
  const std::uint32_t count = kChannels != 0 ? kChannels : channels;
  const float gain = 1.0f / static_cast<float>(count);
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    const std::byte* at = data + std::size_t{frame} * count * sizeof(T);
    float sum = 0.0f;
    for (std::uint32_t channel = 0; channel < count; ++channel) {
      sum += readSample<T>(at + channel * sizeof(T));
    }
    mono[frame] = finite<T>(sum * gain);
  }
}

template <class T>
void downmixPlanar(AudioBufferList buffers, std::uint32_t first, std::uint32_t frames,
                   float* mono) {
  const float gain = 1.0f / static_cast<float>(buffers.size());
  std::fill(mono, mono + frames, 0.0f);
  for (const AudioBuffer& buffer : buffers) {
    const auto* data = static_cast<const std::byte*>(buffer.data) + std::size_t{first} * sizeof(T);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      mono[frame] += readSample<T>(data + std::size_t{frame} * sizeof(T));
    }
  }
  for (std::uint32_t frame = 0; frame < frames; ++frame)
    mono[frame] = finite<T>(mono[frame] * gain);
}

// Frames [first, first + frames) of `view`.
template <class T>
void downmix(const PcmView& view, std::uint32_t first, std::uint32_t frames, float* mono) {
  const std::uint32_t channels = view.format.channelCount;
  if (!view.format.interleaved && channels > 1) {
    return downmixPlanar<T>(view.buffers, first, frames, mono);
  }
  const auto* data = static_cast<const std::byte*>(view.buffers[0].data) +
                     std::size_t{first} * channels * sizeof(T);
  switch (channels) {
    case 1:
      return downmixInterleaved<T, 1>(data, frames, channels, mono);
    case 2:
      return downmixInterleaved<T, 2>(data, frames, channels, mono);
    default:
      return downmixInterleaved<T, 0>(data, frames, channels, mono);
  }
}

void downmixAny(const PcmView& view, std::uint32_t first, std::uint32_t frames, float* mono) {
  switch (view.format.sampleType) {
    case SampleType::Int16:
      return downmix<std::int16_t>(view, first, frames, mono);
    case SampleType::Int32:
      return downmix<std::int32_t>(view, first, frames, mono);
    case SampleType::Float32:
      return downmix<float>(view, first, frames, mono);
    case SampleType::Float64:
      return downmix<double>(view, first, frames, mono);
  }
}

class SoxrConverter final : public AudioConverter {
 public:
  SoxrConverter(const AudioFormat& input, SoxrPtr resampler)
      : input_(input),
        resampler_(std::move(resampler)),
        mono_(kChunkFrames),
        resampled_(static_cast<std::size_t>(std::ceil(static_cast<double>(kChunkFrames) *
                                                      SAMPLE_RATE / input.sampleRate)) +
                   kOutputSlack) {
    backlog_.reserve(kReservedFrames);
  }

  Result<std::uint32_t> convert(const PcmView& input, std::span<std::int16_t> out) override {
    if (!(input.format == input_)) {
      return Error{"soxr", 2, "audio format differs from the one the converter was made for"};
    }
    std::size_t written = emitBacklog(out);
    std::uint32_t first = 0;
    do {
      const auto frames = static_cast<std::uint32_t>(
          std::min<std::size_t>(input.frameLength - first, kChunkFrames));
      downmixAny(input, first, frames, mono_.data());
      if (const std::optional<Error> error = resample(frames, out, written)) return *error;
      first += frames;
    } while (first < input.frameLength);
    return static_cast<std::uint32_t>(written);
  }

  Result<std::uint32_t> drain(std::span<std::int16_t> out) override {
    std::size_t written = emitBacklog(out);
    while (written < out.size()) {
      const std::size_t room = std::min(out.size() - written, resampled_.size());
      std::size_t produced = 0;
      // A null input tells soxr the stream has ended, so it releases the filter's tail.
      const soxr_error_t error =
          soxr_process(resampler_.get(), nullptr, 0, nullptr, resampled_.data(), room, &produced);
      if (error) return soxrError(error);
      if (produced == 0) break;
      deliver(std::span<const float>(resampled_.data(), produced), out, written);
    }
    return static_cast<std::uint32_t>(written);
  }

 private:
  // soxr takes only as much input as the output room given can hold, so keep calling until it
  // has the `frames` in mono_: the caller's data is borrowed and is gone after convert()
  // returns. Once the input is in, output the caller has no room for may stay queued inside
  // soxr.
  std::optional<Error> resample(std::size_t frames, std::span<std::int16_t> out,
                                std::size_t& written) {
    std::size_t used = 0;
    std::size_t produced = 0;
    do {
      std::size_t taken = 0;
      const soxr_error_t error =
          soxr_process(resampler_.get(), mono_.data() + used, frames - used, &taken,
                       resampled_.data(), resampled_.size(), &produced);
      if (error) return soxrError(error);
      used += taken;
      deliver(std::span<const float>(resampled_.data(), produced), out, written);
    } while (used < frames || (produced == resampled_.size() && written < out.size()));
    return std::nullopt;
  }

  // Writes what fits into `out` after `written` frames; keeps the rest for the next call, so
  // a caller that gives too little room delays samples but never loses them.
  void deliver(std::span<const float> samples, std::span<std::int16_t> out, std::size_t& written) {
    const std::size_t direct = std::min(samples.size(), out.size() - written);
    for (std::size_t i = 0; i < direct; ++i) out[written + i] = toInt16(samples[i]);
    written += direct;
    for (std::size_t i = direct; i < samples.size(); ++i) backlog_.push_back(toInt16(samples[i]));
  }

  // Samples kept from earlier calls go out first, in order; returns how many frames they fill.
  std::size_t emitBacklog(std::span<std::int16_t> out) {
    const std::size_t count = std::min(backlog_.size(), out.size());
    std::copy_n(backlog_.begin(), count, out.begin());
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
  }

  const AudioFormat input_;
  SoxrPtr resampler_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
  std::vector<std::int16_t> backlog_;
};

bool isRecorderOutput(const AudioFormat& format) {
  // A mono stream reads the same whether or not it is called interleaved.
  return format.sampleType == SampleType::Int16 && format.channelCount == 1 &&
         format.sampleRate == SAMPLE_RATE;
}

}  // namespace

std::unique_ptr<AudioConverter> makeSoxrConverter(const AudioFormat& input,
                                                  const AudioFormat& output) {
  if (!isRecorderOutput(output)) return nullptr;
  if (bytesPerSample(input.sampleType) == 0 || input.channelCount == 0) return nullptr;
  if (!std::isfinite(input.sampleRate) || input.sampleRate <= 0) return nullptr;

  // Float in and out: soxr's own int16 output would add dither, and silence must stay 0.
  // Input already at SAMPLE_RATE needs no path of its own: soxr passes a 1:1 ratio through
  // unchanged and without delay.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the conversion runs on the capture object's audio queue.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  SoxrPtr resampler(soxr_create(input.sampleRate, SAMPLE_RATE, 1, &error, &io, &quality, &runtime));
  if (error != nullptr || !resampler) return nullptr;
  return std::make_unique<SoxrConverter>(input, std::move(resampler));
}

}  // namespace kavren
