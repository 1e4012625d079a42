// Reading CoreAudio stream descriptions as AudioFormat, in plain C++ so the rules run on every
// machine's tests. The field names and flag values are CoreAudio's (AudioStreamBasicDescription);
// the macOS build checks that they agree with the SDK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/system_audio.h"

namespace kavren::mac {

inline constexpr std::uint32_t kFormatLinearPcm = 0x6C70636D;  // 'lpcm'

inline constexpr std::uint32_t kFlagIsFloat = 1U << 0;
inline constexpr std::uint32_t kFlagIsBigEndian = 1U << 1;
inline constexpr std::uint32_t kFlagIsSignedInteger = 1U << 2;
inline constexpr std::uint32_t kFlagIsNonInterleaved = 1U << 5;
inline constexpr std::uint32_t kFlagsSampleFractionMask = 0x3FU << 7;

struct StreamDescription {
  double sampleRate = 0;
  std::uint32_t formatId = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
};

// The format when the description is native-endian linear PCM whose bytes AudioFormat describes
// exactly (no padding, no fixed-point fraction, a sample type AudioFormat has); nothing otherwise,
// so that such audio counts as unconvertible instead of being read wrongly.
std::optional<AudioFormat> audioFormatFrom(const StreamDescription& description);

// The description for a person: "48000 Hz, 2 channels, 32-bit float, non-interleaved",
// "'aac ', 44100 Hz, 2 channels".
std::string describeFormat(const StreamDescription& description);

// The "noaudio" text for buffers that arrive and never convert, naming the format of the last
// one (nothing: it carried no description).
std::string noConversionMessage(const std::optional<StreamDescription>& arrived);

}  // namespace kavren::mac
