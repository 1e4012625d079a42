#include "platform/mac/capture_rules.h"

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

std::size_t mainDisplayIndex(std::span<const std::uint32_t> displayIds,
                             std::uint32_t mainDisplayId) {
  for (std::size_t i = 0; i < displayIds.size(); ++i) {
    if (displayIds[i] == mainDisplayId) return i;
  }
  return 0;
}

}  // namespace kavren::mac
