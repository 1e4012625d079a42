#include "platform/linux/soxr_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "wav/wav_file.h"

namespace kavren {
namespace {

// Big enough for the buffers PulseAudio and ScreenCaptureKit deliver, so the scratch buffers
// never grow on the audio queue in a normal run.
constexpr std::size_t kReservedFrames = 8192;
// Room for what the filter releases beyond the nominal ratio in one call.
constexpr std::size_t kOutputSlack = 64;

struct SoxrDeleter {
  void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDeleter>;

Error soxrError(soxr_error_t error) { return Error{"soxr", 1, soxr_strerror(error)}; }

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

// Averages every channel into `mono`; dropping one would lose sources panned to it.
template <class T>
void downmix(const PcmView& view, float* mono) {
  const std::uint32_t frames = view.frameLength;
  const std::uint32_t channels = view.format.channelCount;
  const float gain = 1.0f / static_cast<float>(channels);
  if (view.format.interleaved || channels == 1) {
    const auto* data = static_cast<const std::byte*>(view.buffers[0].data);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      const std::byte* at = data + std::size_t{frame} * channels * sizeof(T);
      float sum = 0.0f;
      for (std::uint32_t channel = 0; channel < channels; ++channel) {
        sum += readSample<T>(at + channel * sizeof(T));
      }
      mono[frame] = sum * gain;
    }
  } else {
    std::fill(mono, mono + frames, 0.0f);
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
      const auto* data = static_cast<const std::byte*>(view.buffers[channel].data);
      for (std::uint32_t frame = 0; frame < frames; ++frame) {
        mono[frame] += readSample<T>(data + std::size_t{frame} * sizeof(T));
      }
    }
    for (std::uint32_t frame = 0; frame < frames; ++frame) mono[frame] *= gain;
  }
  if constexpr (std::is_floating_point_v<T>) {
    // One NaN or infinity inside the resampler's block filter would spread over the whole
    // block and its overlap; as silence it costs one sample.
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      if (!std::isfinite(mono[frame])) mono[frame] = 0.0f;
    }
  }
}

void downmixAny(const PcmView& view, float* mono) {
  switch (view.format.sampleType) {
    case SampleType::Int16:
      return downmix<std::int16_t>(view, mono);
    case SampleType::Int32:
      return downmix<std::int32_t>(view, mono);
    case SampleType::Float32:
      return downmix<float>(view, mono);
    case SampleType::Float64:
      return downmix<double>(view, mono);
  }
}

class SoxrConverter final : public AudioConverter {
 public:
  // `resampler` is null when the input is already at SAMPLE_RATE: the samples then go
  // straight to rounding, with no filter delay.
  SoxrConverter(const AudioFormat& input, SoxrPtr resampler)
      : input_(input), ratio_(SAMPLE_RATE / input.sampleRate), resampler_(std::move(resampler)) {
    reserveFor(kReservedFrames);
    backlog_.reserve(kReservedFrames);
  }

  Result<std::uint32_t> convert(const PcmView& input, std::span<std::int16_t> out) override {
    if (!(input.format == input_)) {
      return Error{"soxr", 2, "audio format differs from the one the converter was made for"};
    }
    const std::size_t frames = input.frameLength;
    if (frames > mono_.size()) reserveFor(frames);
    downmixAny(input, mono_.data());

    std::size_t written = emitBacklog(out);
    if (!resampler_) {
      deliver(std::span<const float>(mono_.data(), frames), out, written);
      return static_cast<std::uint32_t>(written);
    }

    // soxr takes only as much input as the output room given can hold, so keep calling until
    // it has all of this buffer: the caller's data is borrowed and is gone after we return.
    // Output the caller has no room for stays inside soxr once the input is in.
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
    return static_cast<std::uint32_t>(written);
  }

  Result<std::uint32_t> drain(std::span<std::int16_t> out) override {
    std::size_t written = emitBacklog(out);
    if (!resampler_) return static_cast<std::uint32_t>(written);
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
  void reserveFor(std::size_t frames) {
    mono_.resize(frames);
    const auto outFrames = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio_));
    resampled_.resize(outFrames + kOutputSlack);
  }

  // Writes what fits into `out` after `written` frames; keeps the rest for the next call, so
  // a caller that gives too little room delays samples but never loses them.
  void deliver(std::span<const float> samples, std::span<std::int16_t> out, std::size_t& written) {
    const std::size_t direct = std::min(samples.size(), out.size() - written);
    for (std::size_t i = 0; i < direct; ++i) out[written + i] = toInt16(samples[i]);
    written += direct;
    for (std::size_t i = direct; i < samples.size(); ++i) backlog_.push_back(toInt16(samples[i]));
  }

  // Returns how many frames of `out` the samples kept from earlier calls now fill.
  std::size_t emitBacklog(std::span<std::int16_t> out) {
    const std::size_t count = std::min(backlog_.size(), out.size());
    std::copy_n(backlog_.begin(), count, out.begin());
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
  }

  const AudioFormat input_;
  const double ratio_;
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

  SoxrPtr resampler;
  if (input.sampleRate != SAMPLE_RATE) {
    // Float in and out: soxr's own int16 output would add dither, and silence must stay 0.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: the conversion runs on the capture object's audio queue.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    resampler.reset(
        soxr_create(input.sampleRate, SAMPLE_RATE, 1, &error, &io, &quality, &runtime));
    if (error != nullptr || !resampler) return nullptr;
  }
  return std::make_unique<SoxrConverter>(input, std::move(resampler));
}

}  // namespace kavren
