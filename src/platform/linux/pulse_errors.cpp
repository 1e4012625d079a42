#include "platform/linux/pulse_errors.h"

#include <pulse/def.h>
#include <pulse/error.h>

#include <string>
#include <utility>

namespace kavren::pulse {
namespace {

std::string reason(int paErrno) {
  const char* text = pa_strerror(paErrno);
  return text != nullptr ? text : "Unknown error " + std::to_string(paErrno);
}

}  // namespace

ErrorKind errorKind(int paErrno) {
  switch (paErrno) {
    case PA_ERR_ACCESS:
      return ErrorKind::PermissionDenied;
    case PA_ERR_NOENTITY:
      return ErrorKind::NothingToCapture;
    default:
      return ErrorKind::Other;
  }
}

Error pulseError(int paErrno, std::string description) {
  return Error{"pulse", paErrno, std::move(description), errorKind(paErrno)};
}

Error connectionError(int paErrno) {
  if (paErrno == PA_ERR_ACCESS) {
    return pulseError(paErrno,
                      "The sound server refused access (permission denied): " + reason(paErrno));
  }
  return pulseError(paErrno, "Cannot connect to the sound server: " + reason(paErrno));
}

Error runtimeError(std::string_view what, int paErrno) {
  return pulseError(paErrno, std::string(what) + ": " + reason(paErrno));
}

}  // namespace kavren::pulse
