// One timer on the loop's monotonic clock, armed anew or moved to a later or earlier time with
// the same call, so that no owner keeps its own "made yet?" branch.
//
// Threading: confined to the service's threaded main loop (its thread, or the lock held).
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>

#include "platform/linux/pulse_handles.h"

namespace kavren::pulse {

class LoopTimer {
 public:
  // `fire` runs on the loop thread each time the timer runs out; it may arm or cancel it.
  LoopTimer(pa_mainloop_api* api, std::function<void()> fire) : api_(api), fire_(std::move(fire)) {}
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Runs out at `at` on the monotonic clock (pa_rtclock_now), whether it was armed or not, so
  // a change of the wall clock moves no wait.
  void armAt(pa_usec_t at) REQUIRES(loopLock);
  // Runs out `after` from now.
  void armIn(pa_usec_t after) REQUIRES(loopLock);
  void cancel() REQUIRES(loopLock) {
    event_.reset();
    armed_ = false;
  }
  bool armed() const REQUIRES(loopLock) { return armed_; }

 private:
  static void onFire(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                     void* self);

  pa_mainloop_api* api_;
  std::function<void()> fire_ GUARDED_BY(loopLock);
  TimeEventPtr event_ GUARDED_BY(loopLock);
  bool armed_ GUARDED_BY(loopLock) = false;
};

}  // namespace kavren::pulse
