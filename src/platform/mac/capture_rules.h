// The ScreenCaptureKit backend's decisions, in plain C++ so that they run in every machine's
// tests: what a failure means to the host, and which display a recording takes. The codes are
// Apple's (SCStreamErrorCode); the macOS build checks that they agree with the SDK.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/stream_restart_rules.h"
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
inline constexpr long kStreamErrorConnectionInterrupted = -3805;
inline constexpr long kStreamErrorNoCaptureSource = -3815;
inline constexpr long kStreamErrorUserStopped = -3817;
// Not checked against the SDK: the reference gives no availability for its constant.
inline constexpr long kStreamErrorSystemStoppedStream = -3821;

inline constexpr const char* kStreamErrorDomainName = "SCStreamErrorDomain";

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

// What the end of a running stream means. The user's stop from the system's sharing control
// (macOS 14 and later) is a stop. A stream whose source went away (the display asleep or
// unplugged, the capture service's connection lost, the system stopping the stream, as after
// sleep) is replaced by a new one. Every other end fails the recording.
StreamEnd streamEndFor(ErrorSource source, long code);

// The platform's reason as the host sees it: the localised words, then the domain and code,
// which stay the same in every language ("... (SCStreamErrorDomain -3801)").
std::string describeWithCode(const std::string& description, const std::string& domain, long code);

// A CoreMedia time (value / timescale seconds) in nanoseconds, exactly where it fits; nothing
// for a timescale that is not positive or a time beyond a few centuries.
std::optional<std::chrono::nanoseconds> nanosecondsFrom(std::int64_t value, std::int32_t timescale);

// The position in `displayIds` of the display to record: the main display (the one with the
// menu bar, `mainDisplayId`) wherever the content lists it, or the first one when the content
// does not list it. 0 for an empty list.
std::size_t mainDisplayIndex(std::span<const std::uint32_t> displayIds,
                             std::uint32_t mainDisplayId);

}  // namespace kavren::mac
