// The capture object against the simulated service in-process: real service threads delivering
// at wall-clock pace, the real converter, and stops and failures that race the delivery, so that
// the accounting between converter, counters and file is checked where the threads meet.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "shell/events.h"
#include "sim/simulated_capture_service.h"
#include "support/temp_dir.h"
#include "support/wav_reader.h"

namespace kavren::sim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

class SimCaptureTest : public ::testing::Test {
 protected:
  void make(Script script, CaptureTimings timings = {}) {
    service = std::make_unique<SimulatedCaptureService>(std::move(script));
    wav = WavFile::open(dir.file("out.wav"));
    ASSERT_TRUE(wav);
    CaptureHooks hooks{
        [this](const Event& event) {
          bool ok = false;
          json parsed = json::parse(serialize(event, ok));
          // What the file held as the line went out, for lines that say how much it holds.
          if (parsed.contains("samples")) parsed["fileSamples"] = wav->dataBytes() / 2;
          std::lock_guard lock(mutex);
          events.push_back(std::move(parsed));
        },
        [this](int status) {
          std::lock_guard lock(mutex);
          exits.push_back(status);
        },
        [] { return std::chrono::system_clock::now(); },
    };
    capture = Capture::create(wav, *service, std::move(hooks), timings);
  }

  void TearDown() override {
    // A stream still delivering must not call into a capture object being destroyed.
    if (service) service->haltStreams();
    capture.reset();
  }

  std::vector<json> eventsOf(const std::string& kind) {
    std::lock_guard lock(mutex);
    std::vector<json> found;
    for (const json& e : events) {
      if (e.at("event") == kind) found.push_back(e);
    }
    return found;
  }

  std::vector<int> exitStatuses() {
    std::lock_guard lock(mutex);
    return exits;
  }

  bool delivered(std::int64_t buffers, std::chrono::milliseconds timeout = 3s) {
    return service->waitFor([&](const SimStats& s) { return s.buffersDelivered >= buffers; },
                            timeout);
  }

  test::TempDir dir;
  std::unique_ptr<SimulatedCaptureService> service;
  std::shared_ptr<WavFile> wav;
  std::shared_ptr<Capture> capture;
  std::mutex mutex;
  std::vector<json> events;
  std::vector<int> exits;
};

TEST_F(SimCaptureTest, TheSimulatorDeliversAtWallClockPace) {
  make(defaultScript());
  ASSERT_FALSE(capture->start());
  const auto begin = Clock::now();
  std::this_thread::sleep_for(1s);
  const std::int64_t buffers = service->stats().buffersDelivered;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  // 1024 frames at 48 kHz: 46.875 buffers a second.
  EXPECT_NEAR(static_cast<double>(buffers), elapsed * 46.875, 3);
  capture->stop();
}

struct StopRace {
  const char* name;
  StopMode mode;
  Millis delay;
  bool deliverDuringStop;
  double maxSeconds;
};

void PrintTo(const StopRace& c, std::ostream* os) {
  *os << c.name;
}

class StopRaceTest : public SimCaptureTest, public ::testing::WithParamInterface<StopRace> {};

TEST_P(StopRaceTest, TheFileHoldsExactlyWhatWasCounted) {
  const StopRace& c = GetParam();
  Script script = defaultScript();
  script.stopMode = c.mode;
  script.stopDelay = c.delay;
  script.deliverDuringStop = c.deliverDuringStop;
  CaptureTimings timings;
  timings.streamStopWait = 500ms;
  make(script, timings);
  ASSERT_FALSE(capture->start());
  ASSERT_TRUE(delivered(20));

  const auto begin = Clock::now();
  capture->stop();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), c.maxSeconds);

  const std::vector<json> stopped = eventsOf("stopped");
  ASSERT_EQ(stopped.size(), 1U);
  const std::uint32_t dataBytes = wav->dataBytes();
  EXPECT_EQ(stopped[0].at("samples"), dataBytes / 2);
  const CaptureCounters counters = capture->counters();
  EXPECT_EQ(counters.samplesOut * 2, dataBytes);
  EXPECT_GT(counters.samplesOut, 0);

  // Whatever still arrives after the stop leaves the file and the counters alone.
  if (c.deliverDuringStop && c.mode == StopMode::Never) {
    const std::int64_t before = service->stats().buffersDelivered;
    ASSERT_TRUE(delivered(before + 5));
  }
  const test::WavContents file = test::readWav(dir.file("out.wav"));
  EXPECT_EQ(file.problem, "");
  EXPECT_EQ(file.dataBytes, dataBytes);
  EXPECT_EQ(capture->counters().buffersIn, counters.buffersIn);
  EXPECT_EQ(capture->counters().samplesOut, counters.samplesOut);
  EXPECT_TRUE(exitStatuses().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StopRaceTest,
    ::testing::Values(StopRace{"Immediate", StopMode::Immediate, 0ms, false, 0.3},
                      StopRace{"DelayedWhileDelivering", StopMode::Delayed, 200ms, true, 0.45},
                      StopRace{"NeverWhileDelivering", StopMode::Never, 0ms, true, 0.8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimCaptureTest, EveryFrameTheConverterGaveIsInTheFileTailIncluded) {
  Script script;
  Segment segment;
  segment.count = 47;
  segment.pacing = Pacing::Fast;
  script.segments = {segment};
  make(script);
  ASSERT_FALSE(capture->start());
  ASSERT_TRUE(service->waitFor([](const SimStats& s) { return s.segmentsExhausted; }, 3s));
  capture->stop();

  const SimStats stats = service->stats();
  EXPECT_GE(stats.drainCalls, 1);
  EXPECT_EQ(stats.framesConverted * 2, wav->dataBytes());
  // 48128 frames at 48 kHz are 16042.67 frames at 16 kHz.
  EXPECT_NEAR(static_cast<double>(wav->dataBytes() / 2), 48128 / 3.0, 2);
}

TEST_F(SimCaptureTest, AStreamFailureEndsTheRecordingOnce) {
  Script script = defaultScript();
  script.failAfter = 300ms;
  script.failDescription = "The display was disconnected";
  make(script);
  ASSERT_FALSE(capture->start());
  ASSERT_TRUE(service->waitFor([](const SimStats& s) { return s.failuresReported == 1; }, 3s));
  // The exit hook returns in a test, so the failure path runs to its end right after.
  const auto deadline = Clock::now() + 2s;
  while (exitStatuses().empty() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);

  EXPECT_EQ(exitStatuses(), std::vector<int>{3});
  const std::vector<json> errors = eventsOf("error");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(
      errors[0],
      json({{"event", "error"}, {"code", "capture"}, {"message", "The display was disconnected"}}));
  EXPECT_TRUE(eventsOf("stopped").empty());
  const test::WavContents file = test::readWav(dir.file("out.wav"));
  EXPECT_EQ(file.problem, "");
  EXPECT_EQ(static_cast<std::int64_t>(file.samples.size()), capture->counters().samplesOut);
  EXPECT_NEAR(static_cast<double>(file.samples.size()), 0.3 * 16000, 1600);
  const std::int64_t deliveredAtFailure = service->stats().buffersDelivered;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service->stats().buffersDelivered, deliveredAtFailure);
  // The machine may sleep again.
  EXPECT_EQ(service->stats().recordingEnds, 1);
}

// The machine is kept awake for the whole recording, a new stream in the middle of it included,
// and let go at its end.
TEST_F(SimCaptureTest, TheMachineStaysAwakeFromTheStartToTheStopAcrossANewStream) {
  Script script;
  Segment tone;
  tone.count = 20;
  Segment gone;
  gone.end = StreamEnding{};
  gone.end->code = -3821;
  gone.end->description = "The system stopped the stream";
  script.segments = {tone, gone, Segment{}};
  make(script);
  ASSERT_FALSE(capture->start());
  ASSERT_TRUE(service->waitFor(
      [](const SimStats& s) { return s.streamsMade == 2 && s.running && s.buffersDelivered > 25; },
      3s));
  EXPECT_EQ(service->stats().recordingStarts, 1);
  EXPECT_EQ(service->stats().recordingEnds, 0);
  capture->stop();

  EXPECT_EQ(service->stats().recordingStarts, 1);
  EXPECT_EQ(service->stats().recordingEnds, 1);
  EXPECT_EQ(eventsOf("warning").size(), 1U);
  EXPECT_EQ(eventsOf("stopped").size(), 1U);
  EXPECT_TRUE(exitStatuses().empty());
}

TEST_F(SimCaptureTest, AStopDuringAPromptWinsOverTheLateStart) {
  Script script = defaultScript();
  script.contentDelay = 300ms;
  make(script);
  std::thread start([this] { capture->runStart(); });
  capture->stop();
  EXPECT_EQ(eventsOf("stopped"),
            std::vector<json>{json({{"event", "stopped"}, {"samples", 0}, {"fileSamples", 0}})});

  start.join();  // the prompt is answered after the stop
  // The late stream may run, but nothing of it is counted, written or announced.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(eventsOf("started").empty());
  EXPECT_TRUE(exitStatuses().empty());
  EXPECT_EQ(capture->counters().buffersIn, 0);
  const test::WavContents file = test::readWav(dir.file("out.wav"));
  EXPECT_EQ(file.problem, "");
  EXPECT_EQ(file.fileBytes, 44U);
}

// "samples" is the file's own count at the moment the line was written, while the service
// thread delivers, drops audio and moves between devices underneath.
TEST_F(SimCaptureTest, EveryLineCountsWhatTheFileHeldWhenItWasWritten) {
  Script script;
  Segment tone;
  tone.count = 30;
  Segment moved;
  moved.device = "Headset";
  Segment lost;
  lost.lost = 400ms;
  Segment after;
  after.count = 30;
  script.segments = {tone, moved, lost, after};
  CaptureTimings timings;
  timings.heartbeatFirst = 300ms;
  timings.heartbeatInterval = 300ms;
  make(script, timings);
  ASSERT_FALSE(capture->start());
  ASSERT_TRUE(service->waitFor([](const SimStats& s) { return s.segmentsExhausted; }, 5s));
  capture->stop();

  std::lock_guard lock(mutex);
  std::vector<std::string> kinds;
  for (const json& e : events) {
    const std::string kind = e.at("event");
    if (kind == "device") {
      // Not what the file held but where the new device begins: all 30 x 1024 frames before
      // it, some of which the converter had not given out yet.
      EXPECT_EQ(e.at("samples"), 10240) << e.dump();
      EXPECT_LE(e.at("fileSamples"), e.at("samples")) << e.dump();
    } else if (e.contains("samples")) {
      EXPECT_EQ(e.at("samples"), e.at("fileSamples")) << e.dump();
    }
    if (kind != "level" && kind != "stats") kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "device", "warning", "stopped"}));
}

// A change told before the old device's last frames are delivered: the event comes before
// them and still names where the new device's audio begins, converted by the platform's own
// converter.
TEST_F(SimCaptureTest, ADeviceChangeToldAheadOfTheOldDevicesLastAudioIsPlacedAfterIt) {
  Script script;
  Segment tone;  // at the device's pace, so that "started" comes before the change
  tone.count = 30;
  Segment moved;
  moved.device = "Headset";
  moved.framesAhead = 1536;
  Segment rest = tone;  // 1.5 of its buffers are still the old device's
  rest.pacing = Pacing::Fast;
  script.segments = {tone, moved, rest};
  make(script);
  ASSERT_FALSE(capture->start());
  ASSERT_TRUE(service->waitFor([](const SimStats& s) { return s.segmentsExhausted; }, 5s));
  capture->stop();

  std::lock_guard lock(mutex);
  std::vector<json> devices;
  for (const json& e : events) {
    if (e.at("event") == "device") devices.push_back(e);
  }
  ASSERT_EQ(devices.size(), 1U);
  // (30 x 1024 + 1536) frames at 48 kHz.
  EXPECT_EQ(devices[0].at("samples"), 10752) << devices[0].dump();
  EXPECT_LE(devices[0].at("fileSamples"), 10240) << "the event waited for the frames ahead";
}

}  // namespace
}  // namespace kavren::sim
