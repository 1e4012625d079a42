#include "platform/pcm_view.h"

#include <cmath>

namespace kavren {

std::optional<PcmView> makePcmView(const AudioFormat& format, AudioBufferList buffers) {
  const std::size_t sampleBytes = bytesPerSample(format.sampleType);
  if (sampleBytes == 0 || format.channelCount == 0 || !std::isfinite(format.sampleRate) ||
      format.sampleRate <= 0) {
    return std::nullopt;
  }
  // A mono stream is laid out the same either way.
  const bool interleaved = format.interleaved || format.channelCount == 1;
  const std::size_t expectedBuffers = interleaved ? 1 : format.channelCount;
  const std::uint32_t channelsPerBuffer = interleaved ? format.channelCount : 1;
  if (buffers.size() != expectedBuffers) return std::nullopt;

  const std::size_t frameBytes = sampleBytes * channelsPerBuffer;
  const auto frames = static_cast<std::uint32_t>(buffers[0].byteSize / frameBytes);
  for (const AudioBuffer& buffer : buffers) {
    if (buffer.data == nullptr && buffer.byteSize != 0) return std::nullopt;
    if (buffer.channelCount != channelsPerBuffer) return std::nullopt;
    if (buffer.byteSize % frameBytes != 0 || buffer.byteSize / frameBytes != frames) {
      return std::nullopt;
    }
  }
  return PcmView{format, buffers, frames};
}

}  // namespace kavren
