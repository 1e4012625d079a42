#include "platform/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/repeating_timer.h"

namespace kavren {
namespace {

TEST(SerialQueueTest, JobsFromManyThreadsRunOneAtATimeInSubmissionOrder) {
  SerialQueue queue("test");
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  for (int i = 0; i < 1000; ++i) {
    queue.async([&, i] {
      if (++running > 1) overlapped = true;
      order.push_back(i);
      --running;
    });
  }
  std::vector<std::thread> syncers;
  syncers.reserve(4);
  std::atomic<int> synced{0};
  for (int t = 0; t < 4; ++t) {
    syncers.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        queue.sync([&] {
          if (++running > 1) overlapped = true;
          ++synced;
          --running;
        });
    });
  }
  for (auto& s : syncers) s.join();
  queue.sync([] {});
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(synced, 400);
  ASSERT_EQ(order.size(), 1000U);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
}

// An idle queue runs a sync job on the caller's thread (no thread switch on the audio path),
// and the job still counts as the queue's.
TEST(SerialQueueTest, SyncOnAnIdleQueueRunsOnTheCallerAsAJobOfTheQueue) {
  SerialQueue queue("test");
  bool onQueue = false;
  std::thread::id ranOn;
  queue.sync([&] {
    onQueue = queue.isCurrent();
    ranOn = std::this_thread::get_id();
  });
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(queue.isCurrent());
}

// A job run inline still holds the queue: what is submitted meanwhile starts after it.
TEST(SerialQueueTest, AJobSubmittedDuringAnInlineSyncWaitsForIt) {
  SerialQueue queue("test");
  std::atomic<bool> inlineDone{false};
  std::atomic<bool> startedEarly{false};
  queue.sync([&] {
    queue.async([&] { startedEarly = !inlineDone; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inlineDone = true;
  });
  queue.sync([] {});
  EXPECT_FALSE(startedEarly);
}

// A sync behind a running job waits its turn rather than running beside it.
TEST(SerialQueueTest, SyncBehindARunningJobRunsAfterIt) {
  SerialQueue queue("test");
  std::atomic<bool> firstDone{false};
  std::atomic<bool> firstStarted{false};
  queue.async([&] {
    firstStarted = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    firstDone = true;
  });
  while (!firstStarted) std::this_thread::yield();
  bool afterFirst = false;
  queue.sync([&] { afterFirst = firstDone; });
  EXPECT_TRUE(afterFirst);
}

TEST(RepeatingTimerTest, TicksOnTheQueueUntilCancelled) {
  SerialQueue queue("test");
  std::atomic<int> ticks{0};
  std::atomic<bool> offQueue{false};
  RepeatingTimer timer(queue, std::chrono::milliseconds(10), std::chrono::milliseconds(10), [&] {
    if (!queue.isCurrent()) offQueue = true;
    ++ticks;
  });
  while (ticks < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  timer.cancel();
  queue.sync([] {});
  const int atCancel = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.sync([] {});
  EXPECT_EQ(ticks, atCancel);
  EXPECT_FALSE(offQueue);
}

TEST(RepeatingTimerTest, AQueueHeldUpForManyTicksGetsOne) {
  SerialQueue queue("test");
  std::atomic<int> ticks{0};
  std::atomic<bool> release{false};
  queue.async([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  RepeatingTimer timer(queue, std::chrono::milliseconds(20), std::chrono::milliseconds(20),
                       [&] { ++ticks; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // fifteen deadlines
  release = true;
  queue.sync([] {});
  // Another tick may just have come due; fifteen would be the burst.
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 2);
  timer.cancel();
}

}  // namespace
}  // namespace kavren
