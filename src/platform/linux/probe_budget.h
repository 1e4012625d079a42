// How many probes of the default (default_probe.h) the server's events may ask for. A change of
// default comes with a burst of events (each player moved, the outputs' states), and its probe
// should go at once; but an application that changes a volume on and on must not make each of
// its events a new connection to the server. So a few go at once, then one per refill.
//
// Plain C++, so that it is tested without a server.
#pragma once

#include <cstdint>

namespace kavren::pulse {

class ProbeBudget {
 public:
  ProbeBudget(int burst, std::uint64_t refillUsec);

  // Whether a probe may go at `nowUsec`; it is counted if so.
  bool take(std::uint64_t nowUsec);

 private:
  int burst_;
  std::uint64_t refillUsec_;
  int left_;
  std::uint64_t refilledAt_ = 0;
  bool started_ = false;
};

}  // namespace kavren::pulse
