// The words the recorder's host reads in a sound server failure.
#pragma once

#include <string_view>

#include "platform/system_audio.h"

namespace kavren::pulse {

// A failure to reach the server, with libpulse's error number. The start classification reads
// "permi" as a refused permission, so only a refusal by the server may say so.
Error connectionError(int paErrno);

// A failure of something already running: `what` says what failed, the server's reason follows.
Error runtimeError(std::string_view what, int paErrno);

}  // namespace kavren::pulse
