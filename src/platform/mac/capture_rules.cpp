#include "platform/mac/capture_rules.h"

#include <cstdint>
#include <string>

namespace kavren::mac {

ErrorKind errorKindFor(ErrorSource source, long code) {
  switch (source) {
    case ErrorSource::ScreenCaptureKit:
      if (code == kStreamErrorUserDeclined) return ErrorKind::PermissionDenied;
      if (code == kStreamErrorNoDisplayList || code == kStreamErrorNoCaptureSource) {
        return ErrorKind::NothingToCapture;
      }
      return ErrorKind::Other;
    case ErrorSource::Backend:
      // The display chosen from the content is gone by the time its stream is made.
      return code == kDisplayUnavailable ? ErrorKind::NothingToCapture : ErrorKind::Other;
    case ErrorSource::Other:
      return ErrorKind::Other;
  }
  return ErrorKind::Other;
}

StreamEnd streamEndFor(ErrorSource source, long code) {
  if (source != ErrorSource::ScreenCaptureKit) return StreamEnd::Failed;
  switch (code) {
    case kStreamErrorUserStopped:
      return StreamEnd::StoppedByUser;
    case kStreamErrorNoCaptureSource:
    case kStreamErrorSystemStoppedStream:
    case kStreamErrorNoDisplayList:
    case kStreamErrorConnectionInterrupted:
      return StreamEnd::SourceGone;
    default:
      return StreamEnd::Failed;
  }
}

std::string describeWithCode(const std::string& description, const std::string& domain, long code) {
  return description + " (" + domain + " " + std::to_string(code) + ")";
}

std::optional<std::chrono::nanoseconds> nanosecondsFrom(std::int64_t value,
                                                        std::int32_t timescale) {
  if (timescale <= 0) return std::nullopt;
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  const std::int64_t seconds = value / timescale;
  const std::int64_t rest = value % timescale;
  // Beyond this many seconds the nanoseconds no longer fit in 64 bits.
  if (seconds > INT64_MAX / kPerSecond - 1 || seconds < INT64_MIN / kPerSecond + 1) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(seconds * kPerSecond + rest * kPerSecond / timescale);
}

std::size_t mainDisplayIndex(std::span<const std::uint32_t> displayIds,
                             std::uint32_t mainDisplayId) {
  for (std::size_t i = 0; i < displayIds.size(); ++i) {
    if (displayIds[i] == mainDisplayId) return i;
  }
  return 0;
}

}  // namespace kavren::mac
