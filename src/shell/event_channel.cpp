#include "shell/event_channel.h"

#include <poll.h>
#include <unistd.h>
#include <climits>

#include <cerrno>
#include <chrono>
#include <utility>

namespace kavren {
namespace {

// Returns false only when the reader is gone (or the descriptor is unusable).
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

EventChannel::EventChannel(int fd) : fd_(fd) {}

EventChannel::~EventChannel() {
  {
    const MutexLock lock(mutex_);
    quitting_ = true;
  }
  wake_.notifyAll();
  if (writer_.joinable()) writer_.join();
}

bool EventChannel::writeNow(const std::string& line) {
  // A pipe with room for one more page takes a line of up to PIPE_BUF bytes without blocking
  // and without splitting it; files and terminals are always ready.
  if (line.size() > PIPE_BUF) return false;
  pollfd p{fd_, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return false;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
    readerGone_ = true;
    return true;
  }
  if ((p.revents & POLLOUT) == 0) return false;
  if (!writeAll(fd_, line)) readerGone_ = true;
  return true;
}

void EventChannel::write(std::string line) {
  const MutexLock lock(mutex_);
  if (readerGone_) return;
  if (queue_.empty() && !writing_ && writeNow(line)) return;
  if (queuedBytes_ + line.size() > kMaxQueuedBytes) return;
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
  wake_.notifyOne();
}

void EventChannel::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !quitting_) wake_.wait(lock);
    if (queue_.empty()) return;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= line.size();
    writing_ = true;
    lock.unlock();
    // Blocks while the reader is not reading; the lock is free meanwhile, so emitters only
    // queue behind this line.
    const bool delivered = writeAll(fd_, line);
    lock.lock();
    writing_ = false;
    if (!delivered) {
      readerGone_ = true;
      queue_.clear();
      queuedBytes_ = 0;
    }
    if (queue_.empty()) drained_.notifyAll();
  }
}

void EventChannel::flush(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MutexLock lock(mutex_);
  while (!(queue_.empty() && !writing_)) {
    if (!drained_.waitUntil(lock, deadline)) return;
  }
}

}  // namespace kavren
