#include "platform/mac/stream_description.h"

#include <bit>

namespace kavren::mac {

namespace {

std::optional<SampleType> sampleTypeFrom(std::uint32_t flags, std::uint32_t bits) {
  if ((flags & kFlagIsFloat) != 0) {
    if (bits == 32) return SampleType::Float32;
    if (bits == 64) return SampleType::Float64;
    return std::nullopt;
  }
  // Unsigned and fixed-point integers have no SampleType; reading them as signed would record
  // noise.
  if ((flags & kFlagIsSignedInteger) == 0 || (flags & kFlagsSampleFractionMask) != 0) {
    return std::nullopt;
  }
  if (bits == 16) return SampleType::Int16;
  if (bits == 32) return SampleType::Int32;
  return std::nullopt;
}

}  // namespace

std::optional<AudioFormat> audioFormatFrom(const StreamDescription& description) {
  if (description.formatId != kFormatLinearPcm) return std::nullopt;
  if (description.channelsPerFrame == 0) return std::nullopt;
  const std::uint32_t flags = description.formatFlags;
  const bool bigEndian = (flags & kFlagIsBigEndian) != 0;
  if (bigEndian != (std::endian::native == std::endian::big)) return std::nullopt;

  const std::optional<SampleType> type = sampleTypeFrom(flags, description.bitsPerChannel);
  if (!type) return std::nullopt;

  const bool interleaved = (flags & kFlagIsNonInterleaved) == 0;
  // For non-interleaved audio CoreAudio counts the bytes of one channel's buffer per frame.
  const std::uint64_t frameBytes =
      bytesPerSample(*type) * (interleaved ? std::uint64_t{description.channelsPerFrame} : 1U);
  // A frame larger than its samples holds padding that a PcmView would read as audio.
  if (description.bytesPerFrame != frameBytes) return std::nullopt;
  if (description.framesPerPacket != 1 || description.bytesPerPacket != frameBytes) {
    return std::nullopt;
  }
  return AudioFormat{description.sampleRate, description.channelsPerFrame, *type, interleaved};
}

}  // namespace kavren::mac
