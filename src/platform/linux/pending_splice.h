// The state of a change of the default output onto a standby while the follower waits for
// enough of both streams to choose where the one ends and the other goes on.
//
// Threading: confined to the service's threaded main loop, like the follower that holds it.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/linux/monitor_standby.h"
#include "platform/system_audio.h"

namespace kavren::pulse {

// A change of the default output onto a standby, until the splice is chosen. The buffer
// delivers nothing meanwhile: what the old stream reads past the change may be the
// old output's silence, to be dropped.
struct PendingSplice {
  std::unique_ptr<MonitorStandby> standby;
  pa_usec_t changedAt = 0;
  // The server has answered the question for the old output's clock, with a reading or not.
  bool oldClockAnswered = false;
  // The old stream has nothing more of its output: it ended, or the server moved it.
  bool oldEnded = false;
  // The server moved the old stream onto the new output's monitor, at this position.
  std::optional<std::uint64_t> movedAlongAt;
  // The default came back to the old stream's output, at `changedAt`, before this change was
  // decided: the recording then goes back there, the old stream serving as its standby.
  struct Return {
    CaptureTarget output;
    std::uint32_t sinkIndex = PA_INVALID_INDEX;
    pa_usec_t changedAt = 0;
  };
  std::optional<Return> back;
  // This change is that return: the old stream's audio from here on is the players' while they
  // were away, and ends where they left it.
  std::optional<std::uint64_t> awayFrom;
  // The host was told of the change where the old output's audio ends, as soon as that was
  // known (oldSideSettled): the standby's first sound may come hundreds of milliseconds later.
  bool told = false;
};

}  // namespace kavren::pulse
