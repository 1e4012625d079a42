// The ScreenCaptureKit backend's decisions, in plain C++ so that they run in every machine's
// tests: what a failure means to the host, and which display a recording takes. The codes are
// Apple's (SCStreamErrorCode); the macOS build checks that they agree with the SDK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/system_audio.h"

namespace kavren::mac {

// Errors the backend raises itself.
inline constexpr const char* kErrorDomain = "kavren.mac";
enum ErrorCode : long {
  kDisplayUnavailable = 1,
  kOutputTypeUnsupported = 2,
  kConverterInputMismatch = 3,
  kBufferUnavailable = 4,
};

inline constexpr long kStreamErrorUserDeclined = -3801;
inline constexpr long kStreamErrorNoDisplayList = -3814;
inline constexpr long kStreamErrorNoCaptureSource = -3815;

// Where a failure's code comes from: the domains give the same number different meanings.
enum class ErrorSource : std::uint8_t {
  ScreenCaptureKit,  // SCStreamErrorDomain
  Backend,           // kErrorDomain
  Other,
};

// What the failure means to the host, from its code alone: the description is localised. A
// missing Screen & System Audio Recording grant fails the content request and the start with
// the same "user declined" code.
ErrorKind errorKindFor(ErrorSource source, long code);

// The position in `displayIds` of the display to record: the main display (the one with the
// menu bar, `mainDisplayId`) wherever the content lists it, or the first one when the content
// does not list it. 0 for an empty list.
std::size_t mainDisplayIndex(std::span<const std::uint32_t> displayIds,
                             std::uint32_t mainDisplayId);

}  // namespace kavren::mac
