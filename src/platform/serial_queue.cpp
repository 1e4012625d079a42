#include "platform/serial_queue.h"

#include <utility>

namespace kavren {
namespace {

// The queues whose jobs this thread is running, innermost first: a job run inline is still
// inside the job of whichever queue called it.
class RunningAs {
 public:
  explicit RunningAs(const SerialQueue* queue) : queue_(queue), outer_(innermost) {
    innermost = this;
  }
  ~RunningAs() { innermost = outer_; }
  RunningAs(const RunningAs&) = delete;
  RunningAs& operator=(const RunningAs&) = delete;

  static bool running(const SerialQueue* queue) {
    for (const RunningAs* at = innermost; at != nullptr; at = at->outer_) {
      if (at->queue_ == queue) return true;
    }
    return false;
  }

 private:
  static thread_local const RunningAs* innermost;
  const SerialQueue* queue_;
  const RunningAs* outer_;
};

thread_local const RunningAs* RunningAs::innermost = nullptr;

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), ring_(16) {
  worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    const MutexLock lock(mutex_);
    quitting_ = true;
  }
  wake_.notifyAll();
  worker_.join();
}

void SerialQueue::push(Slot slot) {
  if (count_ == ring_.size()) {
    std::vector<Slot> bigger(ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    }
    ring_ = std::move(bigger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(slot);
  ++count_;
}

void SerialQueue::async(std::function<void()> job) {
  {
    const MutexLock lock(mutex_);
    push(Slot{std::move(job), nullptr});
  }
  wake_.notifyOne();
}

bool SerialQueue::isCurrent() const {
  return RunningAs::running(this);
}

void SerialQueue::syncCall(void* self, void (*call)(void*)) {
  MutexLock lock(mutex_);
  if (!busy_ && count_ == 0 && !quitting_) {
    busy_ = true;
    lock.unlock();
    {
      const RunningAs running(this);
      call(self);
    }
    lock.lock();
    busy_ = false;
    const bool queued = count_ > 0;
    lock.unlock();
    // Jobs submitted meanwhile waited for this one.
    if (queued) wake_.notifyOne();
    return;
  }
  SyncJob pending{self, call};
  push(Slot{nullptr, &pending});
  wake_.notifyOne();
  while (!pending.done) done_.wait(lock);
}

void SerialQueue::run() {
  const RunningAs running(this);
  MutexLock lock(mutex_);
  for (;;) {
    while (!((count_ > 0 && !busy_) || (count_ == 0 && quitting_))) wake_.wait(lock);
    if (count_ == 0) return;  // quitting, and everything submitted has run
    Slot slot = std::move(ring_[head_]);
    ring_[head_] = Slot{};
    head_ = (head_ + 1) % ring_.size();
    --count_;
    busy_ = true;
    lock.unlock();
    if (slot.borrowed != nullptr) {
      slot.borrowed->call(slot.borrowed->self);
      lock.lock();
      slot.borrowed->done = true;
      done_.notifyAll();
    } else {
      if (slot.owned) slot.owned();
      lock.lock();
    }
    busy_ = false;
  }
}

}  // namespace kavren
