#include "platform/stream_restart_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kavren {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(NextAttemptDelayTest, BacksOffThenStopsAtTheBudget) {
  struct Case {
    int failed;
    nanoseconds since;
    std::optional<nanoseconds> delay;
  };
  const Case cases[] = {
      {1, 0s, 250ms},
      {2, 300ms, 500ms},
      {3, 1s, 1s},
      {4, 2s, 2s},
      {5, 4s, 4s},
      {6, 8s, 4s},  // never longer than 4 s
      {40, 30s, 4s},
      {12, 58s, 2s},  // the last try comes at the budget's end, not after it
      {13, 59'999ms, 1ms},
      {14, 60s, std::nullopt},  // the budget is spent
      {15, 75s, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextAttemptDelay(c.failed, c.since), c.delay)
        << c.failed << " failed, " << c.since.count() << " ns in";
  }
}

TEST(IsFrozenTest, OnlyAfterAudioAndOncePerSilence) {
  struct Case {
    bool audioArrived;
    bool restarted;
    nanoseconds since;
    bool frozen;
  };
  const Case cases[] = {
      {true, false, 5s, true},    {true, false, 4'999ms, false}, {true, false, 60s, true},
      {false, false, 60s, false},  // nothing ever came: that is the permission's diagnosis
      {true, true, 60s, false},    // restarted already, and still nothing: silence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isFrozen(c.audioArrived, c.restarted, c.since), c.frozen)
        << c.audioArrived << c.restarted << " " << c.since.count();
  }
}

// One buffer as it arrives: its timestamp (nothing: none), length and arrival, or the start of
// a new stream; and the silence the timeline puts before it.
struct Step {
  std::optional<nanoseconds> pts;
  nanoseconds duration;
  nanoseconds arrival;
  nanoseconds silence;
  bool newStream = false;
};

struct TimelineCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const TimelineCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamTimelineTest : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(StreamTimelineTest, FillsEachGapWithItsLength) {
  StreamTimeline timeline;
  int i = 0;
  for (const Step& step : GetParam().steps) {
    if (step.newStream) timeline.newStream();
    EXPECT_EQ(timeline.place(step.pts, step.duration, step.arrival), step.silence)
        << "buffer " << i;
    ++i;
  }
}

constexpr nanoseconds d = 20ms;
constexpr nanoseconds T = 1000s;  // any origin: the stream's clock is not the wall clock

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamTimelineTest,
    ::testing::Values(
        TimelineCase{"Contiguous",
                     {{T, d, 5s, 0s}, {T + d, d, 5s + d, 0s}, {T + 2 * d, d, 5s + 2 * d, 0s}}},
        TimelineCase{
            "ADroppedBuffer",
            {{T, d, 5s, 0s}, {T + 2 * d, d, 5s + 2 * d, d}, {T + 3 * d, d, 5s + 3 * d, 0s}}},
        TimelineCase{"NothingSentForTwoSeconds", {{T, d, 5s, 0s}, {T + d + 2s, d, 7s + d, 2s}}},
        TimelineCase{"ClockRoundingIsNoGap", {{T, d, 5s, 0s}, {T + d + 1ms, d, 5s + d, 0s}}},
        // A buffer that comes early is kept whole, and the next gap is that much shorter.
        TimelineCase{"EarlyThenLate",
                     {{T, d, 5s, 0s},
                      {T + d - 5ms, d, 5s + d, 0s},
                      {T + 3 * d - 5ms, d, 5s + 3 * d, d - 5ms}}},
        TimelineCase{"NoTimestampsFollowOn",
                     {{std::nullopt, d, 5s, 0s}, {std::nullopt, d, 9s, 0s}}},
        // A clock that jumps further than the wall clock moved is not believed.
        TimelineCase{"AJumpBeyondTheWallClock",
                     {{T, d, 5s, 0s}, {T + d + 3600s, d, 6s, 1s + StreamTimeline::kSlack}}},
        // A clock that goes back starts over from there, without dropping or adding anything.
        TimelineCase{
            "AClockThatGoesBack",
            {{T, d, 5s, 0s}, {T - 100s, d, 5s + d, 0s}, {T - 100s + d, d, 5s + 2 * d, 0s}}},
        // A new stream has a clock of its own: the wall clock places its first buffer, and
        // its own clock the rest.
        TimelineCase{"ANewStream",
                     {{T, d, 5s, 0s}, {3s, d, 8s + d, 3s, true}, {3s + 2 * d, d, 8s + 3 * d, d}}},
        TimelineCase{"ANewStreamRightAway", {{T, d, 5s, 0s}, {3s, d, 5s + d, 0s, true}}},
        TimelineCase{"ANewStreamFirstIsNoGap", {{T, d, 5s, 0s, true}, {T + d, d, 5s + d, 0s}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavren
