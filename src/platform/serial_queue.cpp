#include "platform/serial_queue.h"

#include <utility>

namespace kavren {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), ring_(16) {
  worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  wake_.notify_all();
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
    std::lock_guard lock(mutex_);
    push(Slot{std::move(job), nullptr});
  }
  wake_.notify_one();
}

void SerialQueue::syncCall(void* self, void (*call)(void*)) {
  SyncJob pending{self, call};
  std::unique_lock lock(mutex_);
  push(Slot{nullptr, &pending});
  wake_.notify_one();
  done_.wait(lock, [&] { return pending.done; });
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return count_ > 0 || quitting_; });
    if (count_ == 0) return;  // quitting, and everything submitted has run
    Slot slot = std::move(ring_[head_]);
    ring_[head_] = Slot{};
    head_ = (head_ + 1) % ring_.size();
    --count_;
    lock.unlock();
    if (slot.borrowed != nullptr) {
      slot.borrowed->call(slot.borrowed->self);
      lock.lock();
      slot.borrowed->done = true;
      done_.notify_all();
    } else {
      if (slot.owned) slot.owned();
      lock.lock();
    }
  }
}

}  // namespace kavren
