#include "platform/repeating_timer.h"

#include <algorithm>
#include <utility>

namespace kavren {

RepeatingTimer::RepeatingTimer(SerialQueue& queue, std::chrono::nanoseconds firstDelay,
                               std::chrono::nanoseconds interval, std::function<void()> handler)
    : queue_(queue), interval_(interval), tick_(std::make_shared<Tick>()) {
  tick_->handler = std::move(handler);
  auto first = std::chrono::steady_clock::now() + firstDelay;
  thread_ = std::thread([this, first] { run(first); });
}

RepeatingTimer::~RepeatingTimer() {
  cancel();
}

void RepeatingTimer::cancel() {
  {
    const MutexLock lock(mutex_);
    if (cancelled_ && !thread_.joinable()) return;
    cancelled_ = true;
  }
  wake_.notifyAll();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void RepeatingTimer::run(std::chrono::steady_clock::time_point first) {
  auto deadline = first;
  MutexLock lock(mutex_);
  for (;;) {
    bool due = false;
    while (!cancelled_ && !due) due = !wake_.waitUntil(lock, deadline);
    if (cancelled_) return;
    // Submitted under the lock so that cancel() returning means no further tick is queued. A
    // tick still waiting on its queue stands for this one too.
    if (!tick_->queued.exchange(true)) {
      queue_.async([tick = tick_] {
        tick->queued.store(false);
        tick->handler();
      });
    }
    // Deadlines that passed while this thread could not run are that one tick's; the next
    // keeps the first deadline's phase.
    const auto late = std::chrono::steady_clock::now() - deadline;
    deadline += interval_ * (late / std::max(interval_, std::chrono::nanoseconds(1)) + 1);
  }
}

}  // namespace kavren
