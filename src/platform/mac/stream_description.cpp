#include "platform/mac/stream_description.h"

#include <bit>
#include <cmath>
#include <cstdio>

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

std::string describeFormat(const StreamDescription& d) {
  std::string text;
  if (d.formatId != kFormatLinearPcm) {
    text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto c = static_cast<char>((d.formatId >> shift) & 0xFFU);
      text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    text += "', ";
  }
  char rate[32];
  std::snprintf(rate, sizeof rate, "%g Hz", d.sampleRate);
  text += rate;
  text += ", " + std::to_string(d.channelsPerFrame) +
          (d.channelsPerFrame == 1 ? " channel" : " channels");
  if (d.formatId != kFormatLinearPcm) return text;
  const std::uint32_t flags = d.formatFlags;
  text += ", " + std::to_string(d.bitsPerChannel) + "-bit ";
  if ((flags & kFlagIsFloat) != 0) {
    text += "float";
  } else {
    text += (flags & kFlagIsSignedInteger) != 0 ? "integer" : "unsigned integer";
    if ((flags & kFlagsSampleFractionMask) != 0) text += " fixed-point";
  }
  if ((flags & kFlagIsBigEndian) != 0) text += ", big-endian";
  if ((flags & kFlagIsNonInterleaved) != 0) text += ", non-interleaved";
  const std::uint32_t sampleBytes = (d.bitsPerChannel + 7) / 8;
  const std::uint32_t frameBytes =
      (flags & kFlagIsNonInterleaved) != 0 ? sampleBytes : sampleBytes * d.channelsPerFrame;
  if (d.bytesPerFrame != frameBytes) {
    text += ", " + std::to_string(d.bytesPerFrame) + " bytes per frame";
  }
  return text;
}

std::string noConversionMessage(const std::optional<StreamDescription>& arrived) {
  const std::string what =
      arrived ? describeFormat(*arrived) : std::string("the buffers carry no format description");
  return "System-audio buffers are arriving but none converted. Unexpected audio format: " + what +
         ".";
}

}  // namespace kavren::mac
