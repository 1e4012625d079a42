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

}  // namespace
}  // namespace kavren::pulse
