#include "platform/linux/probe_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavren::pulse {
namespace {

constexpr std::uint64_t kSecond = 1000000;

struct Case {
  std::string name;
  std::vector<std::uint64_t> asks;  // when each probe is asked for
  std::vector<bool> allowed;
};

TEST(ProbeBudgetTest, LetsABurstGoThenOnePerRefill) {
  // Three at once, then one every ten seconds.
  const std::vector<Case> cases = {
      {"a burst", {0, 1, 2, 3}, {true, true, true, false}},
      {"refilled one at a time",
       {0, 0, 0, 5 * kSecond, 10 * kSecond, 11 * kSecond, 20 * kSecond},
       {true, true, true, false, true, false, true}},
      {"a long quiet refills it whole, no more",
       {0, 0, 0, 100 * kSecond, 100 * kSecond, 100 * kSecond, 100 * kSecond},
       {true, true, true, true, true, true, false}},
      // Time spent full does not count toward the next refill.
      {"the refill counts from a full budget's first probe",
       {50 * kSecond, 55 * kSecond, 56 * kSecond, 57 * kSecond, 61 * kSecond, 65 * kSecond},
       {true, true, true, false, true, false}},
  };
  for (const Case& c : cases) {
    ProbeBudget budget(3, 10 * kSecond);
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      EXPECT_EQ(budget.take(c.asks[i]), c.allowed[i]) << c.name << ", ask " << i;
    }
  }
}

struct DeferredCase {
  std::string name;
  std::vector<std::uint64_t> refusedAt;  // events whose probe was refused
  std::uint64_t probedAt;                // a probe went here (0: none)
  std::uint64_t lastRefusedAt;
  std::uint64_t expectedIn;  // when the deferred probe goes after the last event
};

TEST(ProbeBudgetTest, DefersARefusedProbeUntilTheEventsPause) {
  constexpr std::uint64_t kMs = 1000;
  const std::vector<DeferredCase> cases = {
      // A replug on PipeWire: the budget went on the unplug's events, and the default is set
      // a moment after the new output's: the probe goes soon after the last event, not at
      // the next refill.
      {"soon after the burst", {100 * kMs, 150 * kMs}, 0, 300 * kMs, 200 * kMs},
      // A volume dragged: an event every 30 ms never pauses, one probe per longest wait.
      {"a stream of events waits its longest", {0, 30 * kMs, 60 * kMs}, 0, 1990 * kMs, 10 * kMs},
      {"past its longest wait at once", {0}, 0, 2500 * kMs, 0},
      {"a probe that went starts the wait anew",
       {0, 1000 * kMs},
       1500 * kMs,
       1990 * kMs,
       200 * kMs},
  };
  for (const DeferredCase& c : cases) {
    ProbeBudget budget(1, 10 * kSecond);
    for (const std::uint64_t at : c.refusedAt) {
      if (c.probedAt != 0 && at > c.probedAt) break;
      budget.deferredProbeIn(at);
    }
    if (c.probedAt != 0) budget.probed();
    EXPECT_EQ(budget.deferredProbeIn(c.lastRefusedAt), c.expectedIn) << c.name;
  }
}

}  // namespace
}  // namespace kavren::pulse
