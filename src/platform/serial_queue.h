// A serial queue: jobs run one at a time, in submission order, on one thread the queue owns,
// except that sync() runs its job on the calling thread when the queue is idle. The audio
// path submits through sync() so that delivering a buffer allocates nothing and, in a steady
// recording where the queue is idle between deliveries, costs no thread switch either.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/thread_annotations.h"

namespace kavren {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Runs `job` later on the queue's thread.
  void async(std::function<void()> job);
  // Runs `job` as a job of the queue and returns when it has run: on the calling thread if
  // nothing is queued or running, else on the queue's thread after what is ahead of it. Must
  // not be called from a job of this same queue.
  template <class Job>
  void sync(Job&& job) {
    using Stored = std::remove_reference_t<Job>;
    syncCall(const_cast<void*>(static_cast<const void*>(std::addressof(job))),
             [](void* self) { (*static_cast<Stored*>(self))(); });
  }
  // True when called from a job of this queue, wherever it runs.
  bool isCurrent() const;

 private:
  struct SyncJob {
    void* self;
    void (*call)(void*);
    bool done = false;  // under the queue's mutex_
  };
  struct Slot {
    std::function<void()> owned;
    SyncJob* borrowed = nullptr;
  };

  void syncCall(void* self, void (*call)(void*));
  void run();
  void push(Slot slot) REQUIRES(mutex_);

  std::string label_;
  Mutex mutex_;
  ConditionVariable wake_;
  ConditionVariable done_;
  // A ring that only ever grows, so a steady stream of jobs allocates nothing.
  std::vector<Slot> ring_ GUARDED_BY(mutex_);
  std::size_t head_ GUARDED_BY(mutex_) = 0;
  std::size_t count_ GUARDED_BY(mutex_) = 0;
  // A job is running, on the queue's thread or inline on a caller's.
  bool busy_ GUARDED_BY(mutex_) = false;
  bool quitting_ GUARDED_BY(mutex_) = false;
  std::thread worker_;
};

}  // namespace kavren
