#include "platform/linux/loop_timer.h"

#include <pulse/rtclock.h>
#include <pulse/timeval.h>
#include <sys/time.h>

namespace kavren::pulse {
namespace {

// The service's loop is libpulse's own, which reads a time event's timeval on the monotonic
// clock when this bit is set in its microseconds, and on the wall clock otherwise. The public
// headers do not name the mark (it is pulsecore's PA_TIMEVAL_RTCLOCK), but every context on
// such a loop makes its own timers with it (pa_context_rttime_new), so it holds as long as they
// do.
constexpr suseconds_t kOnMonotonicClock = suseconds_t{1} << 30;

}  // namespace

void LoopTimer::armAt(pa_usec_t at) {
  struct timeval tv {};
  pa_timeval_store(&tv, at);
  tv.tv_usec |= kOnMonotonicClock;
  if (event_) {
    api_->time_restart(event_.get(), &tv);
  } else {
    event_ = TimeEventPtr(api_->time_new(api_, &tv, onFire, this), TimeEventDeleter{api_});
  }
  armed_ = event_ != nullptr;
}

void LoopTimer::armIn(pa_usec_t after) {
  armAt(pa_rtclock_now() + after);
}

void LoopTimer::onFire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  onLoopThread();
  auto& timer = *static_cast<LoopTimer*>(self);
  // The loop has disarmed the event; it stays for the next arming.
  timer.armed_ = false;
  timer.fire_();
}

}  // namespace kavren::pulse
