// A repeating timer that runs its handler as a job on a serial queue. Ticks are scheduled
// from the first deadline (no drift), with no leeway.
#pragma once

#include <chrono>
#include <functional>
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
  void run(std::chrono::steady_clock::time_point first);

  SerialQueue& queue_;
  std::chrono::nanoseconds interval_;
  std::function<void()> handler_;
  Mutex mutex_;
  ConditionVariable wake_;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kavren
