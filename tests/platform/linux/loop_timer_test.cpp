// The loop timer on a threaded main loop of its own, with no server and no context.
#include "platform/linux/loop_timer.h"

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pulse_handles.h"

namespace kavren::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr pa_usec_t usecOf(std::chrono::milliseconds duration) {
  return static_cast<pa_usec_t>(std::chrono::microseconds(duration).count());
}

struct Case {
  std::string name;
  // Each arming in turn, from now; the last one is when the timer must run out.
  std::vector<std::chrono::milliseconds> armings;
};

// A time read on the wrong clock runs out at once (a monotonic time taken for the wall clock's
// is decades past) or never, so the timer must run out no sooner than asked and soon after.
TEST(LoopTimerTest, RunsOutWhenAskedOnTheMonotonicClock) {
  const std::vector<Case> cases = {
      {"armed once", {40ms}},
      {"moved earlier", {10s, 40ms}},
      {"moved later", {10ms, 40ms}},
  };
  for (const Case& c : cases) {
    ThreadedMainloopPtr loop(pa_threaded_mainloop_new());
    ASSERT_TRUE(loop);
    ASSERT_EQ(pa_threaded_mainloop_start(loop.get()), 0);
    std::optional<Clock::time_point> firedAt;
    int fired = 0;
    std::optional<LoopTimer> timer;
    Clock::time_point armedAt;
    {
      LoopLock lock(loop.get());
      timer.emplace(pa_threaded_mainloop_get_api(loop.get()), [&] {
        onLoopThread();
        firedAt = Clock::now();
        ++fired;
      });
      armedAt = Clock::now();
      for (const auto after : c.armings) timer->armIn(usecOf(after));
      EXPECT_TRUE(timer->armed()) << c.name;
    }
    std::this_thread::sleep_for(c.armings.back() + 300ms);
    {
      LoopLock lock(loop.get());
      EXPECT_EQ(fired, 1) << c.name;
      EXPECT_FALSE(timer->armed()) << c.name;
      if (firedAt) {
        EXPECT_GE(*firedAt - armedAt, c.armings.back()) << c.name;
        EXPECT_LT(*firedAt - armedAt, c.armings.back() + 250ms) << c.name;
      }
      timer.reset();
    }
    pa_threaded_mainloop_stop(loop.get());
  }
}

}  // namespace
}  // namespace kavren::pulse
