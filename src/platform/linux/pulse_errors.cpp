#include "platform/linux/pulse_errors.h"

#include <pulse/def.h>
#include <pulse/error.h>

#include <string>

namespace kavren::pulse {
namespace {

std::string reason(int paErrno) {
  const char* text = pa_strerror(paErrno);
  return text != nullptr ? text : "Unknown error " + std::to_string(paErrno);
}

}  // namespace

Error connectionError(int paErrno) {
  if (paErrno == PA_ERR_ACCESS) {
    return Error{"pulse", paErrno,
                 "The sound server refused access (permission denied): " + reason(paErrno)};
  }
  return Error{"pulse", paErrno, "Cannot connect to the sound server: " + reason(paErrno)};
}

Error runtimeError(std::string_view what, int paErrno) {
  return Error{"pulse", paErrno, std::string(what) + ": " + reason(paErrno)};
}

}  // namespace kavren::pulse
