// Every way of stopping (a stop line, the end of standard input, SIGINT, SIGTERM, SIGHUP)
// becomes one request, and only the first request runs the stop.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

#include "platform/serial_queue.h"

namespace kavren {

class StopControl {
 public:
  // `stopTask` runs once, on a thread of its own, for the first request; it ends the process.
  explicit StopControl(std::function<void()> stopTask);
  // The program's StopControl lives until the process ends; watchSignals() and readCommands()
  // start threads that block in the kernel for good, so only one without them may be destroyed.
  ~StopControl();
  StopControl(const StopControl&) = delete;
  StopControl& operator=(const StopControl&) = delete;

  // From any thread but a signal handler; returns at once.
  void requestStop();

  // SIGINT, SIGTERM and SIGHUP must be blocked in every thread before any thread starts, so
  // that a dedicated thread receives them with sigwait (no work in signal context). Also
  // ignores SIGPIPE (a host that died must not kill the recorder) and SIGXFSZ (a file size
  // limit turns into a failed write, which still finishes the file).
  static void blockStopSignals();
  // Starts the thread that turns SIGINT, SIGTERM and SIGHUP into requests.
  void watchSignals();
  // Starts the thread that turns standard input into requests.
  void readCommands(int fd);

 private:
  std::function<void()> stopTask_;
  SerialQueue stopOnce_{"kavren.stop"};
  bool stopping_ = false;  // only touched by jobs on stopOnce_
  std::thread stopThread_;
  std::thread signalThread_;
  std::thread readerThread_;
};

}  // namespace kavren
