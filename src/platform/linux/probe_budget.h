// How many probes of the default (default_probe.h) the server's events may ask for. A change of
// default comes with a burst of events (each player moved, the outputs' states), and its probe
// should go at once; but an application that changes a volume on and on must not make each of
// its events a new connection to the server. So a few go at once, then one per refill; an
// event refused meanwhile defers one probe to when the events pause, since the change that
// the burst's early probes were too soon for (a default set just after an output appeared)
// is only known once they do. A stream that never pauses still gets one every longest wait.
//
// Plain C++, so that it is tested without a server.
#pragma once

#include <cstdint>
#include <optional>

namespace kavren::pulse {

class ProbeBudget {
 public:
  ProbeBudget(int burst, std::uint64_t refillUsec);

  // Whether a probe may go at `nowUsec`; it is counted if so.
  bool take(std::uint64_t nowUsec);
  // An event at `nowUsec` whose probe `take` refused: how long from then until the deferred
  // probe goes, restarted by each such event but never later than `longestWaitUsec` after
  // the first.
  std::uint64_t deferredProbeIn(std::uint64_t nowUsec);
  // A probe went: nothing is deferred any more.
  void probed() { deferredSince_.reset(); }

  // The events' pause after which a deferred probe goes, and the longest it waits.
  static constexpr std::uint64_t kPauseUsec = 200000;
  static constexpr std::uint64_t kLongestWaitUsec = 2000000;

 private:
  int burst_;
  std::uint64_t refillUsec_;
  std::optional<std::uint64_t> deferredSince_;
  int left_;
  std::uint64_t refilledAt_ = 0;
  bool started_ = false;
};

}  // namespace kavren::pulse
