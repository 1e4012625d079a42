// The words the recorder's host reads in a sound server failure, and what the failure means.
#pragma once

#include <string>
#include <string_view>

#include "platform/system_audio.h"

namespace kavren::pulse {

// What a libpulse error number means to the host: the server's access refusal is a refused
// permission; a missing sink or source is nothing to capture.
ErrorKind errorKind(int paErrno);

// A failure with libpulse's error number and a description of our own, classified by the number.
Error pulseError(int paErrno, std::string description);

// A failure to reach the server, with libpulse's error number.
Error connectionError(int paErrno);

// A failure of something already running: `what` says what failed, the server's reason follows.
Error runtimeError(std::string_view what, int paErrno);

}  // namespace kavren::pulse
