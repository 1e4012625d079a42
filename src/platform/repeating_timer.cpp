#include "platform/repeating_timer.h"

#include <utility>

namespace kavren {

RepeatingTimer::RepeatingTimer(SerialQueue& queue, std::chrono::nanoseconds firstDelay,
                               std::chrono::nanoseconds interval, std::function<void()> handler)
    : queue_(queue), interval_(interval), handler_(std::move(handler)) {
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
    // Submitted under the lock so that cancel() returning means no further tick is queued.
    queue_.async(handler_);
    deadline += interval_;
  }
}

}  // namespace kavren
