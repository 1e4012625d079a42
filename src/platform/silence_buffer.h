// Digital silence as a delivered buffer, so that time without audio goes through the same
// converter as the audio around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/system_audio.h"

namespace kavren {

class SilenceBuffer final : public SampleBuffer {
 public:
  // Room for up to `maxFrames` frames of `format` at a time.
  SilenceBuffer(const AudioFormat& format, std::uint32_t maxFrames);

  // The frames `length` takes at the format's rate, rounded to the nearest.
  static std::int64_t framesFor(const AudioFormat& format, std::chrono::nanoseconds length);
  // This buffer now holds `frames` (at most maxFrames) frames.
  void resize(std::uint32_t frames);

  bool isValid() const override { return true; }
  std::optional<AudioFormat> formatDescription() const override { return format_; }
  std::optional<AudioBufferList> borrowAudioBufferList() const override;

 private:
  AudioFormat format_;
  std::vector<std::byte> zeros_;
  std::vector<AudioBuffer> buffers_;
  std::uint32_t planeBytesPerFrame_ = 0;
};

}  // namespace kavren
