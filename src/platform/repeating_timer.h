// A repeating timer that runs its handler as a job on a serial queue. Ticks are scheduled
// from the first deadline (no drift), with no leeway. Ticks that could not happen in time (the
// process was stopped, or the queue is held up) are one late tick, not a burst of them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/serial_queue.h"
#include "platform/thread_annotations.h"

namespace kavren {

class RepeatingTimer {
 public:
  RepeatingTimer(SerialQueue& queue, std::chrono::nanoseconds firstDelay,
                 std::chrono::nanoseconds interval, std::function<void()> handler);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // No tick is submitted after cancel() returns; a tick already on the queue still runs.
  // Must not be called from the timer's own queue while a tick is being submitted.
  void cancel();

 private:
  // What a tick's job needs: it may still run after the timer has gone.
  struct Tick {
    std::function<void()> handler;
    std::atomic<bool> queued{false};
  };

  void run(std::chrono::steady_clock::time_point first);

  SerialQueue& queue_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<Tick> tick_;
  Mutex mutex_;
  ConditionVariable wake_;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kavren
