// Who gets to end a stream: the owner's stopCapture or the platform's failure report.
#pragma once

#include <atomic>
#include <cstdint>

namespace kavren {

// The boundary promises the delegate at most one failure report and none once stopCapture has
// been called; the platform promises neither, and its failure callback runs on its own thread.
class StopGate {
 public:
  // True exactly once, and only if stop() has not been called first.
  bool claimFailureReport() {
    State expected = State::Running;
    return state_.compare_exchange_strong(expected, State::FailureReported);
  }
  // Closes the gate for failure reports. A report already claimed is not taken back.
  void stop() {
    State expected = State::Running;
    state_.compare_exchange_strong(expected, State::Stopped);
  }

 private:
  enum class State : std::uint8_t { Running, Stopped, FailureReported };
  std::atomic<State> state_{State::Running};
};

}  // namespace kavren
