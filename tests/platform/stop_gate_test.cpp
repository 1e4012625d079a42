#include "platform/stop_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kavren {
namespace {

TEST(StopGateTest, ReportsOneFailureAndNoneAfterStop) {
  StopGate failedFirst;
  EXPECT_TRUE(failedFirst.claimFailureReport());
  EXPECT_FALSE(failedFirst.claimFailureReport());
  failedFirst.stop();
  EXPECT_FALSE(failedFirst.claimFailureReport());

  StopGate stoppedFirst;
  stoppedFirst.stop();
  EXPECT_FALSE(stoppedFirst.claimFailureReport());
}

// ScreenCaptureKit may report a failure from several threads; the delegate may end the process,
// so a second report would race the first one's exit.
TEST(StopGateTest, ConcurrentFailuresAreReportedOnce) {
  for (int round = 0; round < 200; ++round) {
    StopGate gate;
    std::atomic<int> reports{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (gate.claimFailureReport()) reports.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(reports.load(), 1);
  }
}

}  // namespace
}  // namespace kavren
