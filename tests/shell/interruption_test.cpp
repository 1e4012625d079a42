// What a Mac does to a long recording, through the simulated ScreenCaptureKit service: the user
// stops sharing, the display sleeps or is unplugged, the system stops the stream, a stream
// freezes, timestamps jump, and nothing at all is sent while nothing plays. The file must keep
// the recording's wall-clock time throughout, and the host hears only what it must.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/recorder_run.h"
#include "support/tone.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json tone(const json& fields = nullptr) {
  json s = {{"rate", 48000},  {"channels", 2},    {"sample_type", "float32"}, {"interleaved", true},
            {"frames", 1024}, {"signal", "sine"}, {"frequency", 440},         {"amplitude", 0.5}};
  if (!fields.is_null()) s.update(fields);
  return s;
}

// 47 buffers of 1024 frames: a second of audio.
const json kSecond = tone({{"count", 47}});

json ending(long code, const std::string& description, int goneMs,
            std::optional<int> mainDisplay = std::nullopt) {
  json end = {{"code", code}, {"description", description}, {"gone_ms", goneMs}};
  if (mainDisplay) end["main_display"] = *mainDisplay;
  return json{{"end", end}};
}

double fileSeconds(const RecorderRun& run) {
  const WavContents wav = readWav(run.wav);
  EXPECT_EQ(wav.problem, "") << run.summary();
  return static_cast<double>(wav.samples.size()) / 16000.0;
}

// Records until `stopAt` after "started", stops, and checks that the recording ended as a
// requested stop with a file as long as the time it recorded.
void recordAndStop(RecorderRun& run, std::chrono::milliseconds stopAt) {
  const std::optional<Event> started = run.waitFor("started");
  ASSERT_TRUE(started) << run.summary();
  run.collectUntil(started->at + stopAt);
  run.child->write("stop\n");
  const auto stopRequested = Clock::now();
  EXPECT_EQ(describe(run.finish()), "exit status 0") << run.summary();
  ASSERT_EQ(run.count("stopped"), 1U) << run.summary();
  EXPECT_EQ(run.count("error"), 0U) << run.summary();
  EXPECT_NEAR(fileSeconds(run), seconds(stopRequested - started->at), 0.05) << run.summary();
}

std::vector<std::string> warningCodes(const RecorderRun& run) {
  std::vector<std::string> codes;
  for (const Event& e : run.all("warning")) codes.push_back(e.value.value("code", "?"));
  return codes;
}

TEST(UserStop, EndsAsARequestedStopWithEverythingBeforeIt) {
  auto run = RecorderRun::sim(
      json{{"segments", {kSecond, ending(-3817, "The user stopped the stream", 0), tone()}}});
  ASSERT_TRUE(run->waitFor("started"));
  const auto status = run->finish();

  EXPECT_EQ(describe(status), "exit status 0") << run->summary();
  EXPECT_EQ(run->count("error"), 0U) << run->summary();
  const std::vector<Event> warnings = run->all("warning");
  ASSERT_EQ(warnings.size(), 1U) << run->summary();
  EXPECT_EQ(
      warnings[0].value,
      json({{"event", "warning"},
            {"code", "userstopped"},
            {"message", "The recording was stopped with the system's screen sharing control."}}));
  ASSERT_EQ(run->count("stopped"), 1U) << run->summary();
  EXPECT_EQ(run->events.back().kind(), "stopped");
  const std::int64_t stopped = run->all("stopped")[0].value.at("samples");
  const WavContents wav = readWav(run->wav);
  EXPECT_EQ(wav.problem, "");
  EXPECT_EQ(static_cast<std::int64_t>(wav.samples.size()), stopped);
  // The whole second, the converter's tail included.
  EXPECT_NEAR(static_cast<double>(stopped), 47 * 1024 / 3.0, 16) << run->summary();
}

struct GoneCase {
  const char* name;
  long code;
  std::optional<int> mainDisplayAfter;  // the display listed first once it is back
  const char* device;                   // the "device" event's name, or "" for none
};

void PrintTo(const GoneCase& c, std::ostream* os) {
  *os << c.name;
}

class SourceGoneTest : public ::testing::TestWithParam<GoneCase> {};

TEST_P(SourceGoneTest, ContinuesInANewStreamWithTheTimeBetweenAsSilence) {
  const GoneCase& c = GetParam();
  auto run = RecorderRun::sim(
      json{{"content", {{"displays", 2}}},
           {"segments",
            {kSecond, ending(c.code, "The stream stopped", 1500, c.mainDisplayAfter), tone()}}});
  recordAndStop(*run, 4000ms);

  EXPECT_EQ(warningCodes(*run), std::vector<std::string>{"interrupted"}) << run->summary();
  const std::string message = run->all("warning").at(0).value.value("message", "");
  // Gone for 1.5 s; the tries come at 0, 0.25, 0.75 and 1.75 s.
  const std::regex expected(
      "The system audio was interrupted for (1\\.[7-9]|2\\.[0-2]) s \\(The stream "
      "stopped \\(SCStreamErrorDomain " +
      std::to_string(c.code) + "\\)\\); silence of the same length stands in its place\\.");
  EXPECT_TRUE(std::regex_match(message, expected)) << message;
  std::vector<std::string> devices;
  for (const Event& e : run->all("device")) devices.push_back(e.value.value("device", "?"));
  EXPECT_EQ(devices, std::string(c.device).empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{c.device})
      << run->summary();
}

INSTANTIATE_TEST_SUITE_P(Codes, SourceGoneTest,
                         ::testing::Values(GoneCase{"SystemStoppedStream", -3821, std::nullopt, ""},
                                           GoneCase{"NoCaptureSourceOnAnotherDisplay", -3815, 2,
                                                    "Simulated display 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FreezeCase {
  const char* name;
  json stall;
  std::vector<std::string> warnings;
};

void PrintTo(const FreezeCase& c, std::ostream* os) {
  *os << c.name;
}

class FrozenStreamTest : public ::testing::TestWithParam<FreezeCase> {};

// Eight seconds without a buffer after audio; the stream delivers again once restarted, five
// seconds after its last buffer.
TEST_P(FrozenStreamTest, IsRestartedAndTheFileKeepsTheTime) {
  const FreezeCase& c = GetParam();
  auto run = RecorderRun::sim(json{{"segments", {kSecond, c.stall, tone()}}});
  recordAndStop(*run, 7500ms);

  EXPECT_EQ(warningCodes(*run), c.warnings) << run->summary();
  // The audio after the restart (about 6 s in) is in the file, after the silence.
  const WavContents wav = readWav(run->wav);
  ASSERT_GT(wav.samples.size(), 7U * 16000);
  const std::span<const std::int16_t> after(wav.samples.data() + 6 * 16000 + 8000, 8000);
  EXPECT_NEAR(rms(after), 0.3536, 0.01);
  const std::span<const std::int16_t> between(wav.samples.data() + 16000 + 800, 4 * 16000);
  EXPECT_EQ(rms(between), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, FrozenStreamTest,
    ::testing::Values(
        // Nothing says the old stream had failed: as far as anyone can tell it was silence.
        FreezeCase{"StopsCleanly", json{{"stall_ms", 8000}}, {}},
        FreezeCase{"WasDead",
                   json{{"stall_ms", 8000}, {"stop_error", "The stream is not running"}},
                   {"interrupted"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Timestamps, AJumpIsFilledWithSilenceOfItsLength) {
  auto run =
      RecorderRun::sim(json{{"segments",
                             {tone({{"count", 100}, {"pacing", "fast"}}), json{{"skip_ms", 500}},
                              tone({{"count", 100}, {"pacing", "fast"}}), json{{"skip_ms", 250}},
                              tone({{"count", 100}, {"pacing", "fast"}})}}});
  ASSERT_TRUE(run->waitFor("started"));
  std::this_thread::sleep_for(500ms);
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0") << run->summary();
  EXPECT_EQ(run->count("warning"), 0U) << run->summary();

  const WavContents wav = readWav(run->wav);
  ASSERT_EQ(wav.problem, "");
  const double audio = 100 * 1024 / 3.0;
  EXPECT_NEAR(static_cast<double>(wav.samples.size()), 3 * audio + 0.75 * 16000, 16);
  // Each gap is digital silence where the timestamps put it, all but the resampler's edges.
  const auto silentAt = [&](double from, double length) {
    const auto begin = static_cast<std::size_t>(from + 100);
    const std::span<const std::int16_t> gap(wav.samples.data() + begin,
                                            static_cast<std::size_t>(length - 200));
    return std::all_of(gap.begin(), gap.end(), [](std::int16_t s) { return s == 0; });
  };
  EXPECT_TRUE(silentAt(audio, 8000));
  EXPECT_TRUE(silentAt(2 * audio + 8000, 4000));
  const std::span<const std::int16_t> last(
      wav.samples.data() + static_cast<std::size_t>(2 * audio + 12000 + 500), 30000);
  EXPECT_NEAR(dominantFrequency(last, 16000), 440, 5);
}

// The system may send nothing at all while nothing plays. That costs no warning: the stream is
// restarted once, quietly, and the file still keeps the time.
TEST(Silence, TwentySecondsWithoutBuffersKeepTheFileOnTheClock) {
  auto run = RecorderRun::sim(json{{"segments", {kSecond, json{{"pause_ms", 20000}}, tone()}}});
  recordAndStop(*run, 22500ms);

  EXPECT_EQ(run->count("warning"), 0U) << run->summary();
  const WavContents wav = readWav(run->wav);
  ASSERT_GT(wav.samples.size(), 22U * 16000);
  const std::span<const std::int16_t> after(wav.samples.data() + 21 * 16000 + 800, 8000);
  EXPECT_NEAR(rms(after), 0.3536, 0.01);
}

TEST(SourceGone, ForAMinuteEndsTheRecordingWithTheCaptureError) {
  auto run = RecorderRun::sim(
      json{{"segments", {kSecond, ending(-3815, "The display is asleep", 600000), tone()}}});
  ASSERT_TRUE(run->waitFor("started"));
  const auto status = run->finish(70s);

  EXPECT_EQ(describe(status), "exit status 3") << run->summary();
  EXPECT_EQ(run->count("warning"), 0U) << run->summary();
  EXPECT_EQ(run->count("stopped"), 0U) << run->summary();
  const std::vector<Event> errors = run->all("error");
  ASSERT_EQ(errors.size(), 1U) << run->summary();
  EXPECT_EQ(errors[0].value,
            json({{"event", "error"},
                  {"code", "capture"},
                  {"message", "The display is asleep (SCStreamErrorDomain -3815)"}}));
  const double since = seconds(errors[0].at - run->events.front().at);
  EXPECT_GE(since, 61.0) << run->summary();
  EXPECT_LE(since, 63.0) << run->summary();
  EXPECT_NEAR(fileSeconds(*run), 1.0, 0.05);
}

}  // namespace
}  // namespace kavren::test
