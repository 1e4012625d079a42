#include "platform/silence_buffer.h"

#include <cmath>

namespace kavren {

SilenceBuffer::SilenceBuffer(const AudioFormat& format, std::uint32_t maxFrames) : format_(format) {
  const bool interleaved = format.interleaved || format.channelCount <= 1;
  const std::uint32_t planes = interleaved ? 1 : format.channelCount;
  const std::uint32_t channelsPerPlane = interleaved ? format.channelCount : 1;
  planeBytesPerFrame_ =
      static_cast<std::uint32_t>(bytesPerSample(format.sampleType)) * channelsPerPlane;
  // Every zero byte is silence in each sample type, and all planes can lend the same bytes.
  zeros_.resize(std::size_t{planeBytesPerFrame_} * maxFrames);
  buffers_.assign(planes, AudioBuffer{zeros_.data(), 0, channelsPerPlane});
}

std::int64_t SilenceBuffer::framesFor(const AudioFormat& format, std::chrono::nanoseconds length) {
  return std::llround(std::chrono::duration<double>(length).count() * format.sampleRate);
}

void SilenceBuffer::resize(std::uint32_t frames) {
  for (AudioBuffer& buffer : buffers_) buffer.byteSize = frames * planeBytesPerFrame_;
}

std::optional<AudioBufferList> SilenceBuffer::borrowAudioBufferList() const {
  return AudioBufferList(buffers_.data(), buffers_.size());
}

}  // namespace kavren
