#include "platform/linux/loop_timer.h"

#include <pulse/rtclock.h>

namespace kavren::pulse {

void LoopTimer::armAt(pa_context* context, pa_usec_t at) {
  if (context == nullptr) return;
  if (event_) {
    pa_context_rttime_restart(context, event_.get(), at);
  } else {
    event_ = TimeEventPtr(pa_context_rttime_new(context, at, onFire, this), TimeEventDeleter{api_});
  }
  armed_ = event_ != nullptr;
}

void LoopTimer::armIn(pa_context* context, pa_usec_t after) {
  armAt(context, pa_rtclock_now() + after);
}

void LoopTimer::onFire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  onLoopThread();
  auto& timer = *static_cast<LoopTimer*>(self);
  // The loop has disarmed the event; it stays for the next arming.
  timer.armed_ = false;
  timer.fire_();
}

}  // namespace kavren::pulse
