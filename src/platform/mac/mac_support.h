// Pieces shared by the macOS backend's Objective-C++ files. Not part of the boundary: nothing
// outside src/platform/mac includes this.
#pragma once

#import <CoreAudioTypes/CoreAudioTypes.h>
#import <Foundation/Foundation.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/mac/capture_rules.h"
#include "platform/system_audio.h"

NS_ASSUME_NONNULL_BEGIN

namespace kavren::mac {

std::string stringFrom(NSString* _Nullable string);
// The platform's own reason goes to the host with the domain and code after it; the kind comes
// from the domain and code.
Error errorFrom(NSError* _Nullable error);
// Whether an Error made by errorFrom came from ScreenCaptureKit.
bool isScreenCaptureKitError(const Error& error);
Error errorFrom(NSException* exception);

// Channel buffers beyond this are refused rather than allocated per delivered buffer. Stereo is
// what the stream is asked for; 8 leaves room for any layout macOS mixes system audio into.
inline constexpr std::size_t kMaxAudioBuffers = 8;

// A CoreAudio AudioBufferList with room for `Capacity` buffers, without heap allocation. The SDK
// declares the list with a one-element trailing array that callers over-allocate.
template <std::size_t Capacity>
class AudioBufferListStorage {
 public:
  static constexpr std::size_t kByteSize =
      offsetof(::AudioBufferList, mBuffers) + Capacity * sizeof(::AudioBuffer);

  ::AudioBufferList* get() { return reinterpret_cast<::AudioBufferList*>(bytes_); }

 private:
  alignas(::AudioBufferList) std::byte bytes_[kByteSize] = {};
};

std::unique_ptr<AudioConverter> makeAvAudioConverter(const AudioFormat& input,
                                                     const AudioFormat& output);

}  // namespace kavren::mac

NS_ASSUME_NONNULL_END
