// What --list-devices prints: one "output" event per target the platform can record, so that a
// host can offer a choice and tell two outputs of one name apart by their ids.
#pragma once

#include <functional>

#include "capture/capture_event.h"
#include "platform/system_audio.h"

namespace kavren {

// Asks `service` for its targets and emits one event for each, in the platform's order (the
// default first):
//   {"event":"output","id":...,"device":...,"default":true|false}
// Returns the exit status: 0 when the platform answered, even with nothing listed (no line);
// 2 when it could not be asked, with the "error" event a failed start gives.
int listOutputs(CaptureService& service, const std::function<void(const Event&)>& emit);

}  // namespace kavren
