// Lines to a file descriptor, written whole and in order, without ever blocking the caller
// for long: a host whose UI freezes must not stall the audio path that reports levels.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <thread>

#include "platform/thread_annotations.h"

namespace kavren {

class EventChannel {
 public:
  // Lines held for a reader that has stopped reading. About six hours of level events; past
  // it new lines are dropped rather than memory grown.
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;

  explicit EventChannel(int fd);
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // `line` must end with a newline.
  void write(std::string line);
  // Waits until every queued line is written or `timeoutMs` passed.
  void flush(int timeoutMs);

 private:
  bool writeNow(const std::string& line) REQUIRES(mutex_);
  void run();

  const int fd_;
  Mutex mutex_;
  ConditionVariable wake_;
  ConditionVariable drained_;
  std::deque<std::string> queue_ GUARDED_BY(mutex_);
  std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  bool writing_ GUARDED_BY(mutex_) = false;  // the writer thread holds a line outside the queue
  bool quitting_ GUARDED_BY(mutex_) = false;
  bool readerGone_ GUARDED_BY(mutex_) = false;
  // Started by the first line that has to wait; joined on destruction.
  std::thread writer_;
};

}  // namespace kavren
