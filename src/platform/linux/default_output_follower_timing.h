// How long the follower's steps wait, as times of the recording's fragment: shared by the
// follower's files (default_output_follower*.cpp).
#pragma once

#include <pulse/pulseaudio.h>

namespace kavren::pulse::follower_timing {

// How long a change waits for both streams to bring the audio around it: the old stream's
// audio one window (a fragment) past the clock's point, which comes with its second delivery
// after the change at the latest, with room for a late wake-up. The recording's delivery
// pauses that long at a change.
inline pa_usec_t spliceDeadline(pa_usec_t fragment) {
  return 2 * fragment + 100000;
}

// How much of a standby's newest audio is kept: the window before the change and whatever
// comes until the deadline, with room for the clocks' disagreement.
inline pa_usec_t standbyKeeps(pa_usec_t fragment) {
  return fragment + spliceDeadline(fragment) + 200000;
}

// How long after a change of default its answers are checked again, twice: past the splice's
// deadline, so that a recheck finds the change decided. Also the interval of the checks on a
// server that may not announce a change.
inline pa_usec_t recheckAfter(pa_usec_t fragment) {
  return spliceDeadline(fragment) + 100000;
}

}  // namespace kavren::pulse::follower_timing
