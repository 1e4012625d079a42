// Lines to a file descriptor, written whole and in order, without ever blocking the caller
// for long: a host whose UI freezes must not stall the audio path that reports levels.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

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
  bool writeNow(const std::string& line);
  void run();

  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;  // the writer thread holds a line outside the queue
  bool quitting_ = false;
  bool readerGone_ = false;
  std::thread writer_;
};

}  // namespace kavren
