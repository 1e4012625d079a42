#include "shell/stop_control.h"

#include <pthread.h>

#include <utility>

#include "shell/command_reader.h"

namespace kavren {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The terminal the recorder ran in closed, or the user logged out: the file must still be
  // finished, with its header at the data's length.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

StopControl::StopControl(std::function<void()> stopTask) : stopTask_(std::move(stopTask)) {}

StopControl::~StopControl() {
  stopOnce_.sync([] {});  // the job that starts the stop thread has run
  if (stopThread_.joinable()) stopThread_.join();
}

void StopControl::requestStop() {
  stopOnce_.async([this] {
    if (stopping_) return;
    stopping_ = true;
    stopThread_ = std::thread(stopTask_);
  });
}

void StopControl::blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void StopControl::watchSignals() {
  signalThread_ = std::thread([this] {
    const sigset_t set = stopSignals();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) requestStop();
    }
  });
}

void StopControl::readCommands(int fd) {
  readerThread_ = std::thread([this, fd] { runCommandReader(fd, [this] { requestStop(); }); });
}

}  // namespace kavren
