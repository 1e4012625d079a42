// The recorder as its host sees it: a child process with event lines on standard output, commands
// on standard input, signals, an exit status and a WAV file. kavren-sysaudio itself runs where no
// audio is needed; kavren-sysaudio-sim, the same program on the simulated capture service, runs
// wherever audio has to flow.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/child_process.h"
#include "support/process_memory.h"
#include "support/recorder_run.h"
#include "support/temp_dir.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* const kNoBuffersText =
    "No system-audio buffers are arriving. The Screen & System Audio Recording permission is "
    "likely granted for the screen only. Re-enable it including system audio, then quit and "
    "reopen Ondalo.";
const char* const kNoConversionText =
    "System-audio buffers are arriving but none converted. Unexpected audio format: 48000 Hz, 2 "
    "channels, 32-bit float.";
const char* const kSilenceText =
    "System audio is pure silence so far. If sound IS playing right now, the Screen & System "
    "Audio Recording permission may be set to screen-only. Re-enable it including audio, then "
    "quit and reopen Ondalo.";

const std::string kDeclined = "The user declined TCCs for application, window, display capture";

json segment(const json& fields) {
  json s = {{"rate", 48000},  {"channels", 2},    {"sample_type", "float32"}, {"interleaved", true},
            {"frames", 1024}, {"signal", "sine"}, {"frequency", 440},         {"amplitude", 0.5}};
  if (!fields.is_null()) s.update(fields);
  return s;
}

json scriptWith(const json& fields) {
  json s = {{"segments", json::array({segment({})})}};
  if (!fields.is_null()) s.update(fields);
  return s;
}

// The file is a canonical WAV whose header agrees with its length and with "stopped".
void expectFinishedWav(const RecorderRun& run, std::optional<std::int64_t> stoppedSamples) {
  const WavContents wav = readWav(run.wav);
  EXPECT_EQ(wav.problem, "") << run.summary();
  if (stoppedSamples) {
    EXPECT_EQ(static_cast<std::int64_t>(wav.dataBytes), *stoppedSamples * 2);
  }
}

// --- Arguments and the output file -----------------------------------------------------------

class BinaryTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BinaryTest, NoArgumentIsAUsageErrorAndCreatesNothing) {
  TempDir cwd;
  ChildOptions options;
  options.workingDirectory = cwd.path().string();
  auto run = std::make_unique<RecorderRun>(GetParam(), std::vector<std::string>{}, options);
  const auto status = run->finish();

  ASSERT_EQ(run->events.size(), 1U) << run->summary();
  EXPECT_EQ(run->events[0].value, json({{"event", "error"},
                                        {"code", "usage"},
                                        {"message", "usage: kavren-sysaudio <output.wav>"}}));
  EXPECT_EQ(run->child->stderrText(), "usage: kavren-sysaudio <output.wav>\n");
  EXPECT_EQ(describe(status), "exit status 1");
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

struct BadPath {
  const char* name;
  std::string (*make)(const TempDir& dir);
  const char* reason;  // the system's, before the path in "detail"
};

void PrintTo(const BadPath& c, std::ostream* os) {
  *os << c.name;
}

class UnopenablePathTest : public ::testing::TestWithParam<std::tuple<std::string, BadPath>> {};

TEST_P(UnopenablePathTest, IsAnIoError) {
  const auto& [binary, bad] = GetParam();
  TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  auto run = std::make_unique<RecorderRun>(binary, std::vector<std::string>{bad.make(dir)});
  const auto status = run->finish();

  ASSERT_EQ(run->events.size(), 1U) << run->summary();
  EXPECT_EQ(run->events[0].value, json({{"event", "error"},
                                        {"code", "io"},
                                        {"message", "Cannot open output file"},
                                        {"detail", bad.reason + (": " + bad.make(dir))}}));
  EXPECT_EQ(describe(status), "exit status 1");
}

INSTANTIATE_TEST_SUITE_P(
    Binaries, UnopenablePathTest,
    ::testing::Combine(
        ::testing::Values(kProduct, kSim),
        ::testing::Values(
            BadPath{"MissingDirectory", [](const TempDir& d) { return d.file("missing/out.wav"); },
                    "No such file or directory"},
            // Even root cannot make a directory out of a plain file.
            BadPath{"UnderAPlainFile", [](const TempDir& d) { return d.file("plain/out.wav"); },
                    "Not a directory"},
            BadPath{"ADirectory", [](const TempDir& d) { return d.path().string(); },
                    "Is a directory"},
            BadPath{"EmptyPath", [](const TempDir&) { return std::string(); },
                    "No such file or directory"})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == kProduct ? "Product" : "Sim") +
             std::get<1>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(Binaries, BinaryTest, ::testing::Values(kProduct, kSim),
                         [](const auto& info) {
                           return std::string(info.param == kProduct ? "Product" : "Sim");
                         });

TEST(OutputFile, ExtraArgumentsAreIgnored) {
  TempDir dir;
  const std::string extra = dir.file("second.wav");
  auto run = std::make_unique<RecorderRun>(
      kSim, std::vector<std::string>{dir.file("first.wav"), extra, "--verbose"});
  ASSERT_TRUE(run->waitFor("started"));
  run->child->write("stop\n");
  const auto status = run->finish();

  EXPECT_EQ(describe(status), "exit status 0");
  EXPECT_EQ(readWav(dir.file("first.wav")).problem, "");
  EXPECT_FALSE(std::filesystem::exists(extra));
  EXPECT_FALSE(std::filesystem::exists(dir.file("--verbose")));
}

TEST(OutputFile, ALongerExistingFileIsReplacedExactly) {
  TempDir dir;
  const std::string path = dir.file("old.wav");
  std::ofstream(path, std::ios::binary) << std::string(1 << 20, '\xAB');
  auto run = std::make_unique<RecorderRun>(kSim, std::vector<std::string>{path});
  ASSERT_TRUE(run->waitFor("started"));
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");

  const WavContents wav = readWav(path);
  EXPECT_EQ(wav.problem, "");
  EXPECT_LT(wav.fileBytes, std::size_t{1} << 20);
}

// --- Stopping --------------------------------------------------------------------------------

struct Action {
  std::variant<std::vector<std::string>, int> what;  // chunks written to stdin, or a signal
  bool closeInput = false;
};

void PrintTo(const Action& a, std::ostream* os) {
  if (const auto* chunks = std::get_if<std::vector<std::string>>(&a.what)) {
    *os << "write";
    for (const std::string& c : *chunks) *os << " " << json(c).dump();
  } else {
    *os << "signal " << std::get<int>(a.what);
  }
  if (a.closeInput) *os << ", close input";
}

Action line(std::vector<std::string> chunks) {
  return Action{std::move(chunks)};
}
Action signalOf(int signo) {
  return Action{signo};
}
Action endOfInput() {
  return Action{std::vector<std::string>{}, true};
}

struct StopCase {
  const char* name;
  std::vector<Action> actions;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTest, StopsOnceWithAFinishedFile) {
  auto run = RecorderRun::sim();
  ASSERT_TRUE(run->waitFor("started"));
  ASSERT_TRUE(run->waitFor("level"));  // some audio is in the file

  for (const Action& action : GetParam().actions) {
    if (const auto* chunks = std::get_if<std::vector<std::string>>(&action.what)) {
      for (const std::string& chunk : *chunks) {
        run->child->write(chunk);
        std::this_thread::sleep_for(50ms);
      }
    } else {
      run->child->signal(std::get<int>(action.what));
    }
    if (action.closeInput) run->child->closeStdin();
  }
  const auto status = run->finish();

  EXPECT_EQ(describe(status), "exit status 0") << run->summary();
  ASSERT_EQ(run->count("stopped"), 1U) << run->summary();
  EXPECT_EQ(run->count("error"), 0U) << run->summary();
  EXPECT_EQ(run->events.back().kind(), "stopped");
  const std::int64_t samples = run->all("stopped")[0].value.at("samples");
  EXPECT_GT(samples, 0);
  expectFinishedWav(*run, samples);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, StopTest,
    ::testing::Values(StopCase{"Stop", {line({"stop\n"})}},
                      StopCase{"UpperCase", {line({"STOP\n"})}},
                      StopCase{"CarriageReturn", {line({"Stop\r\n"})}},
                      StopCase{"Substring", {line({"nonstop\n"})}},
                      StopCase{"InASentence", {line({"please stop now\n"})}},
                      StopCase{"SplitAcrossWrites", {line({"please s", "to", "p\n"})}},
                      StopCase{"AfterIgnoredLines", {line({"hello\n\n\r\nsto\np\nstop\n"})}},
                      StopCase{"EndOfInput", {endOfInput()}},
                      StopCase{"UnterminatedStopThenEndOfInput", {line({"stop"}), endOfInput()}},
                      StopCase{"Sigint", {signalOf(SIGINT)}},
                      StopCase{"Sigterm", {signalOf(SIGTERM)}},
                      StopCase{"TwoStopLines", {line({"stop\nstop\n"})}},
                      StopCase{"StopThenSigterm", {line({"stop\n"}), signalOf(SIGTERM)}},
                      StopCase{"SigintThenSigterm", {signalOf(SIGINT), signalOf(SIGTERM)}},
                      StopCase{"SigtermThenEndOfInput", {signalOf(SIGTERM), endOfInput()}}),
    [](const auto& info) { return std::string(info.param.name); });

// The terminal the recorder ran in closed, or the user logged out.
INSTANTIATE_TEST_SUITE_P(Hangup, StopTest,
                         ::testing::Values(StopCase{"Sighup", {signalOf(SIGHUP)}},
                                           StopCase{"SighupThenSigterm",
                                                    {signalOf(SIGHUP), signalOf(SIGTERM)}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Stop, OtherLinesAreIgnored) {
  auto run = RecorderRun::sim();
  ASSERT_TRUE(run->waitFor("started"));
  // "sto" and "p" on lines of their own are not a stop; neither is anything else here.
  run->child->write("hello\n\n\r\nsto\np\nstart\nquit\nexit\n");
  run->expectStillRunning(700ms);

  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");
  EXPECT_EQ(run->count("stopped"), 1U);
}

class StopWhileStartingTest : public ::testing::TestWithParam<Action> {};

TEST_P(StopWhileStartingTest, FinishesAnEmptyFile) {
  // The platform is still showing its permission prompt.
  auto run = RecorderRun::sim(scriptWith({{"content", {{"delay_ms", 30000}}}}));
  const auto deadline = Clock::now() + 5s;
  while (!std::filesystem::exists(run->wav) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  const Action& action = GetParam();
  if (const auto* chunks = std::get_if<std::vector<std::string>>(&action.what)) {
    for (const std::string& chunk : *chunks) run->child->write(chunk);
  } else {
    run->child->signal(std::get<int>(action.what));
  }
  const auto stopAt = Clock::now();
  const auto status = run->finish();

  EXPECT_EQ(describe(status), "exit status 0") << run->summary();
  ASSERT_EQ(run->events.size(), 1U) << run->summary();
  EXPECT_EQ(run->events[0].value, json({{"event", "stopped"}, {"samples", 0}}));
  EXPECT_LT(seconds(run->events[0].at - stopAt), 1.0);
  const WavContents wav = readWav(run->wav);
  EXPECT_EQ(wav.problem, "");
  EXPECT_EQ(wav.fileBytes, 44U);
}

INSTANTIATE_TEST_SUITE_P(Inputs, StopWhileStartingTest,
                         ::testing::Values(signalOf(SIGINT), line({"stop\n"})));

TEST(Stop, HostGoneStillFinishesTheFile) {
  auto run = RecorderRun::sim();
  ASSERT_TRUE(run->waitFor("started"));
  run->child->closeStdout();
  // Level events keep being written into the closed pipe meanwhile.
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(run->child->running()) << run->summary();
  run->child->closeStdin();

  const std::optional<ExitStatus> status = run->child->wait(8s);
  ASSERT_TRUE(status) << run->summary();
  EXPECT_EQ(describe(*status), "exit status 0");
  const WavContents wav = readWav(run->wav);
  EXPECT_EQ(wav.problem, "");
  EXPECT_GT(wav.samples.size(), 16000U);
}

// --- Reading commands in bounded memory ---------------------------------------------------------

TEST(CommandInput, AQuarterGigabyteWithoutNewlineKeepsMemorySmall) {
  auto run = RecorderRun::sim();
  ASSERT_TRUE(run->waitFor("started"));
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(run->child->write(chunk)) << run->summary();
  const std::size_t hwm = highWaterKiB(run->child->pid());
  run->expectStillRunning(100ms);

  run->child->write("\nstop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");
  EXPECT_EQ(run->count("stopped"), 1U);
  EXPECT_GT(hwm, 0U);
  EXPECT_LT(hwm, 32U * 1024) << "VmHWM " << hwm << " kB";
}

TEST(CommandInput, BinaryNoiseThenStopStops) {
  auto run = RecorderRun::sim();
  ASSERT_TRUE(run->waitFor("started"));
  std::mt19937 random(20240611);
  std::string noise(4 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // A stop line that turned up by chance would stop early and prove nothing.
  std::string lower = noise;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(lower.find("stop"), std::string::npos) << "pick another seed";
  noise[12345] = '\0';
  ASSERT_TRUE(run->child->write(noise));
  run->expectStillRunning(300ms);

  run->child->write("\nstop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");
  EXPECT_EQ(run->count("stopped"), 1U);
}

// --- Recording through the simulated service ------------------------------------------------

struct ToneCase {
  const char* name;
  std::vector<json> segments;
  double frequency;
  double rms;
  bool continuous = true;  // one format: the tone has no seam
};

void PrintTo(const ToneCase& c, std::ostream* os) {
  *os << c.name;
}

double inputSeconds(const std::vector<json>& segments) {
  double total = 0;
  for (const json& s : segments) {
    total +=
        s.at("frames").get<double>() * s.at("count").get<double>() / s.at("rate").get<double>();
  }
  return total;
}

class ToneTest : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneTest, IsRecordedAtTheRightPitchAndLength) {
  const ToneCase& tone = GetParam();
  auto run = RecorderRun::sim(json{{"segments", tone.segments}});
  ASSERT_TRUE(run->waitFor("started"));
  // The buffers come as fast as possible: they are all delivered well before the stop.
  std::this_thread::sleep_for(500ms);
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");

  ASSERT_EQ(run->count("started"), 1U) << run->summary();
  ASSERT_EQ(run->count("stopped"), 1U) << run->summary();
  const std::int64_t samples = run->all("stopped")[0].value.at("samples");
  expectFinishedWav(*run, samples);
  const WavContents wav = readWav(run->wav);

  const double expected = inputSeconds(tone.segments) * 16000;
  EXPECT_NEAR(static_cast<double>(wav.samples.size()), expected, 16) << "samples";
  // Past the resampler's onset and before its fade-out.
  ASSERT_GT(wav.samples.size(), 2000U);
  const std::span<const std::int16_t> body(wav.samples.data() + 500, wav.samples.size() - 1000);
  EXPECT_NEAR(dominantFrequency(body, 16000), tone.frequency, 5);
  EXPECT_NEAR(zeroCrossingFrequency(body, 16000), tone.frequency, 2);
  EXPECT_NEAR(rms(body), tone.rms, 0.004);
  if (tone.continuous) {
    EXPECT_LT(worstSineGlitch(body, tone.frequency, 16000), 0.005);
  }
}

std::vector<json> one(const json& fields) {
  return {segment(fields)};
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ToneTest,
    ::testing::Values(
        ToneCase{"StereoFloat48k", one({{"count", 47}, {"pacing", "fast"}}), 440, 0.3536},
        ToneCase{"StereoInt16At44100",
                 one({{"rate", 44100},
                      {"sample_type", "int16"},
                      {"frames", 441},
                      {"count", 100},
                      {"frequency", 1000},
                      {"pacing", "fast"}}),
                 1000, 0.3536},
        ToneCase{"PlanarInt32",
                 one({{"sample_type", "int32"},
                      {"interleaved", false},
                      {"frames", 480},
                      {"count", 100},
                      {"frequency", 2000},
                      {"pacing", "fast"}}),
                 2000, 0.3536},
        ToneCase{"MonoFloat64At96k",
                 one({{"rate", 96000},
                      {"channels", 1},
                      {"sample_type", "float64"},
                      {"frames", 960},
                      {"count", 100},
                      {"frequency", 3000},
                      {"pacing", "fast"}}),
                 3000, 0.3536},
        ToneCase{"MonoInt16AtTheOutputRate",
                 one({{"rate", 16000},
                      {"channels", 1},
                      {"sample_type", "int16"},
                      {"frames", 160},
                      {"count", 100},
                      {"frequency", 1234},
                      {"pacing", "fast"}}),
                 1234, 0.3536},
        ToneCase{"SixChannels",
                 one({{"channels", 6}, {"frames", 512}, {"count", 94}, {"pacing", "fast"}}), 440,
                 0.3536},
        // Averaged with a silent left channel: half the level, but there.
        ToneCase{"RightChannelOnly",
                 one({{"signal", "right_sine"}, {"count", 47}, {"pacing", "fast"}}), 440, 0.1768},
        ToneCase{"FormatChangeMidway",
                 {segment({{"count", 24}, {"frequency", 1000}, {"pacing", "fast"}}),
                  segment({{"rate", 44100},
                           {"channels", 1},
                           {"sample_type", "int16"},
                           {"frames", 441},
                           {"count", 50},
                           {"frequency", 1000},
                           {"pacing", "fast"}})},
                 1000,
                 0.3536,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recording, FlawedBuffersAreSkippedAndTheRestRecorded) {
  auto run =
      RecorderRun::sim(json{{"segments",
                             {segment({{"count", 10}, {"pacing", "fast"}, {"flaw", "invalid"}}),
                              segment({{"count", 10}, {"pacing", "fast"}, {"flaw", "no_format"}}),
                              segment({{"count", 10}, {"pacing", "fast"}, {"flaw", "no_borrow"}}),
                              segment({{"count", 10}, {"pacing", "fast"}, {"flaw", "screen"}}),
                              segment({{"count", 10}, {"pacing", "fast"}, {"flaw", "bad_layout"}}),
                              segment({{"count", 47}, {"pacing", "fast"}})}}});
  ASSERT_TRUE(run->waitFor("started"));
  std::this_thread::sleep_for(500ms);
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");

  const WavContents wav = readWav(run->wav);
  EXPECT_EQ(wav.problem, "");
  EXPECT_NEAR(static_cast<double>(wav.samples.size()), 47 * 1024 / 3.0, 16);
}

TEST(Recording, LevelComesAboutTwiceASecondWithThreeDecimals) {
  auto run = RecorderRun::sim();
  ASSERT_TRUE(run->waitFor("started"));
  run->collectFor(2300ms);
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");

  const std::vector<Event> levels = run->all("level");
  ASSERT_GE(levels.size(), 3U) << run->summary();
  EXPECT_LE(levels.size(), 6U) << run->summary();
  const std::regex number(R"("rms":(0|1|0\.\d{1,3}|1\.0{1,3})[,}])");
  for (std::size_t i = 0; i < levels.size(); ++i) {
    EXPECT_TRUE(std::regex_search(levels[i].line, number)) << levels[i].line;
    const double value = levels[i].value.at("rms");
    EXPECT_NEAR(value, 0.354, 0.003) << levels[i].line;
    if (i > 0) {
      const double gap = seconds(levels[i].at - levels[i - 1].at);
      EXPECT_GT(gap, 0.45) << "level " << i;
      EXPECT_LT(gap, 0.8) << "level " << i;
    }
  }
}

TEST(Recording, FullScaleSquareReportsLevelOne) {
  auto run = RecorderRun::sim(scriptWith({{"segments",
                                           {segment({{"signal", "square"},
                                                     {"amplitude", 1.0},
                                                     {"frequency", 100},
                                                     {"sample_type", "int16"}})}}}));
  ASSERT_TRUE(run->waitFor("started"));
  const std::optional<Event> first = run->waitFor("level");
  const std::optional<Event> second = run->waitFor("level");
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");
  ASSERT_TRUE(second);
  // The resampler's ringing clips at full scale, so what is written stays within +-1.
  EXPECT_NEAR(second->value.at("rms").get<double>(), 1.0, 0.05) << second->line;
}

TEST(Recording, StatsEveryFiveSecondsWithConsistentCounters) {
  // 150 buffers (3.2 s) of audio, then nothing: both ticks see the same, complete counters.
  auto run = RecorderRun::sim(json{{"segments", one({{"count", 150}})}});
  const std::optional<Event> started = run->waitFor("started");
  ASSERT_TRUE(started);
  const std::optional<Event> first = run->waitFor("stats", 7s);
  const std::optional<Event> second = run->waitFor("stats", 7s);
  ASSERT_TRUE(first && second);
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");

  EXPECT_NEAR(seconds(first->at - started->at), 5.0, 0.4);
  EXPECT_NEAR(seconds(second->at - first->at), 5.0, 0.25);
  const json& s = first->value;
  EXPECT_EQ(s.at("in"), 150) << first->line;
  EXPECT_LE(s.at("converted").get<int>(), 150) << first->line;
  EXPECT_GE(s.at("converted").get<int>(), 145) << first->line;
  EXPECT_NEAR(s.at("samples").get<double>(), 150 * 1024 / 3.0, 400) << first->line;
  EXPECT_NEAR(s.at("maxAbs").get<double>(), 16384, 200) << first->line;
  EXPECT_EQ(second->value, s);
  EXPECT_EQ(run->count("warning"), 0U) << run->summary();

  ASSERT_EQ(run->count("stopped"), 1U);
  const std::int64_t stopped = run->all("stopped")[0].value.at("samples");
  expectFinishedWav(*run, stopped);
  // All that arrived after the ticks is what the resampler still held.
  EXPECT_GE(stopped, s.at("samples").get<std::int64_t>());
  EXPECT_NEAR(static_cast<double>(stopped), 150 * 1024 / 3.0, 16);
}

TEST(Recording, AFrozenRecorderResumesWithOneStatsLine) {
  // A heartbeat every 200 ms, and the process stopped (SIGSTOP) for five of them.
  auto run = RecorderRun::sim(scriptWith({{"heartbeat_ms", 200}}));
  ASSERT_TRUE(run->waitFor("stats"));
  run->child->signal(SIGSTOP);
  std::this_thread::sleep_for(1100ms);
  run->child->signal(SIGCONT);
  const auto resumedAt = Clock::now();
  run->collectFor(700ms);
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0") << run->summary();

  const std::vector<Event> stats = run->all("stats");
  std::size_t afterResume = 0;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    if (stats[i].at >= resumedAt) ++afterResume;
    // The ticks it slept through all at once would be a burst within a millisecond.
    if (i > 0) {
      EXPECT_GT(seconds(stats[i].at - stats[i - 1].at), 0.05) << run->summary();
    }
  }
  EXPECT_GE(afterResume, 2U) << "the heartbeat goes on after the freeze\n" << run->summary();
}

struct NoAudioCase {
  const char* name;
  json script;
  const char* message;
  std::size_t warnedWithStats;  // the "stats" tick that also warns, from 1
};

void PrintTo(const NoAudioCase& c, std::ostream* os) {
  *os << c.name;
}

class NoAudioTest : public ::testing::TestWithParam<NoAudioCase> {};

TEST_P(NoAudioTest, WarnsOnceWithTheTextForTheSituation) {
  const NoAudioCase& c = GetParam();
  auto run = RecorderRun::sim(c.script);
  ASSERT_TRUE(run->waitFor("started"));
  // One tick past the warning shows that it is not repeated.
  for (std::size_t i = 0; i <= c.warnedWithStats; ++i) {
    ASSERT_TRUE(run->waitFor("stats", 7s));
    run->collectFor(100ms);  // the warning follows its tick's stats
    const std::size_t expectedWarnings = i + 1 >= c.warnedWithStats ? 1 : 0;
    EXPECT_EQ(run->count("warning"), expectedWarnings) << "after tick " << i + 1 << "\n"
                                                       << run->summary();
  }
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");

  const std::vector<Event> warnings = run->all("warning");
  ASSERT_EQ(warnings.size(), 1U) << run->summary();
  EXPECT_EQ(warnings[0].value,
            json({{"event", "warning"}, {"code", "noaudio"}, {"message", c.message}}));
  expectFinishedWav(*run, run->all("stopped").at(0).value.at("samples").get<std::int64_t>());
}

// A start slowed by a prompt counts towards the six seconds, so its first tick can warn.
json slowStart(json script) {
  script["content"] = {{"delay_ms", 1500}};
  return script;
}

INSTANTIATE_TEST_SUITE_P(
    Situations, NoAudioTest,
    ::testing::Values(
        NoAudioCase{"NoBuffers", slowStart(json{{"segments", json::array()}}), kNoBuffersText, 1},
        NoAudioCase{"NoBuffersFastStart", json{{"segments", json::array()}}, kNoBuffersText, 2},
        NoAudioCase{
            "RefusedFormat",
            slowStart(scriptWith({{"converter", {{"refuse", {{{"sample_type", "float32"}}}}}}})),
            kNoConversionText, 1},
        NoAudioCase{"ZeroFrameConversions",
                    slowStart(scriptWith({{"converter", {{"zero_frames", true}}}})),
                    kNoConversionText, 1},
        NoAudioCase{"Silence", slowStart(json{{"segments", one({{"signal", "silence"}})}}),
                    kSilenceText, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What is recorded, and when ---------------------------------------------------------------

// The host hears which device is recorded, each move of the recording, and audio the platform
// dropped; every "level" and "stats" line says how far the file had grown when it was written.
TEST(HostTimeline, DeviceMovesLossAndSampleCountsReachTheHost) {
  auto run = RecorderRun::sim(
      json{{"segments",
            {segment({{"count", 47}}), json{{"device", "Headset"}}, segment({{"count", 47}}),
             segment({{"lost_ms", 750}}), segment({{"count", 47}}), json{{"device", ""}},
             segment({{"signal", "silence"}})}}});
  const std::optional<Event> started = run->waitFor("started");
  ASSERT_TRUE(started);
  // The loss is told once its second is over; the silence after it keeps the audio flowing.
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && (run->count("warning") == 0 || run->count("stats") == 0)) {
    if (!run->next(100ms) && run->child->stdoutEnded()) break;
  }
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");

  EXPECT_EQ(started->value.value("device", "(none)"), "Simulated display 1") << started->line;
  std::vector<std::string> devices;
  for (const Event& e : run->all("device")) {
    EXPECT_EQ(e.value.size(), 4U) << e.line;
    devices.push_back(e.value.value("device", "(none)") + "/" + e.value.value("id", "(none)"));
  }
  EXPECT_EQ(devices, (std::vector<std::string>{"Headset/Headset", "/"})) << run->summary();
  EXPECT_EQ(started->value.value("id", "(none)"), "display-1") << started->line;

  const std::vector<Event> warnings = run->all("warning");
  ASSERT_EQ(warnings.size(), 1U) << run->summary();
  EXPECT_EQ(warnings[0].value,
            json({{"event", "warning"},
                  {"code", "overflow"},
                  {"message",
                   "The recorder could not keep up and 0.75 s of audio were lost; silence of the "
                   "same length stands in their place."}}));

  ASSERT_EQ(run->count("stopped"), 1U) << run->summary();
  const std::int64_t stopped = run->all("stopped")[0].value.at("samples");
  expectFinishedWav(*run, stopped);
  std::int64_t previous = 0;
  for (const Event& e : run->events) {
    if (e.kind() != "level" && e.kind() != "stats") continue;
    const std::int64_t samples = e.value.at("samples");
    EXPECT_GE(samples, previous) << e.line;
    EXPECT_LE(samples, stopped) << e.line;
    if (e.kind() == "level") {
      EXPECT_GT(samples, previous) << "a level line without new audio";
    }
    previous = samples;
  }
  EXPECT_GE(run->count("level"), 6U) << run->summary();
}

// "samples" of a "device" event is where the new device's audio begins in the file: every input
// frame before the change at the output rate, the converter's delay and a change of format
// notwithstanding.
TEST(HostTimeline, ADeviceChangeSaysWhereInTheFileTheNewDevicesAudioBegins) {
  const json mono = {{"rate", 44100}, {"channels", 1}, {"sample_type", "int16"}, {"frames", 441}};
  json cFields = mono;
  cFields["count"] = 20;
  auto run = RecorderRun::sim(json{
      {"segments",
       {segment({{"count", 15}}), json{{"device", "B"}, {"device_id", "b"}},
        segment({{"count", 15}, {"signal", "silence"}}), json{{"device", "C"}, {"device_id", "c"}},
        segment(cFields), json{{"device", ""}}, segment({{"signal", "silence"}})}}});
  ASSERT_TRUE(run->waitFor("started"));
  while (run->count("device") < 3 && run->next(3s)) {
  }
  run->collectFor(200ms);
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");

  // 15 x 1024 frames at 48 kHz are 5120 samples; 20 x 441 at 44.1 kHz are 3200.
  std::vector<std::string> seen;
  for (const Event& e : run->all("device")) {
    seen.push_back(e.value.value("id", "?") + "@" +
                   std::to_string(e.value.value("samples", std::int64_t{-1})));
  }
  ASSERT_EQ(seen, (std::vector<std::string>{"b@5120", "c@10240", "@13440"})) << run->summary();
  const WavContents wav = readWav(run->wav);
  ASSERT_EQ(wav.problem, "");
  ASSERT_GT(wav.samples.size(), 13440U + 400);
  const auto loudest = [&](std::size_t from, std::size_t to) {
    int peak = 0;
    for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(int{wav.samples[i]}));
    return peak;
  };
  // Each side of a change is the one device's alone, but for the filter's few samples of
  // ringing across it.
  const std::size_t ring = 40;
  EXPECT_GT(loudest(5120 - 400, 5120 - ring), 10000);
  EXPECT_LT(loudest(5120 + ring, 10240 - ring), 8);
  EXPECT_GT(loudest(10240 + ring, 10240 + 400), 10000);
  EXPECT_LT(loudest(13440 + ring, 13440 + 400), 8);
}

// The macOS paths of device choice: the displays as a host lists them, and a chosen display
// that the recording keeps, even when a new stream begins after the main display changed.
struct ListingCase {
  const char* name;
  json content;
  std::vector<json> lines;
  const char* status;
};

void PrintTo(const ListingCase& c, std::ostream* os) {
  *os << c.name;
}

class ListDevicesTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListDevicesTest, PrintsOneLinePerTargetAndExits) {
  auto run = RecorderRun::simWith(json{{"content", GetParam().content}}, {"--list-devices"});
  EXPECT_EQ(describe(run->finish()), GetParam().status);
  std::vector<json> lines;
  for (const Event& e : run->events) lines.push_back(e.value);
  EXPECT_EQ(lines, GetParam().lines) << run->summary();
}

json output(const std::string& id, const std::string& name, bool isDefault) {
  return {{"event", "output"}, {"id", id}, {"device", name}, {"default", isDefault}};
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ListDevicesTest,
    ::testing::Values(
        ListingCase{"TwoDisplays",
                    {{"displays", 2}},
                    {output("display-1", "Simulated display 1", true),
                     output("display-2", "Simulated display 2", false)},
                    "exit status 0"},
        ListingCase{"NoneNamedDefault",
                    {{"displays", 2}, {"names_default", false}},
                    {output("display-1", "Simulated display 1", false),
                     output("display-2", "Simulated display 2", false)},
                    "exit status 0"},
        ListingCase{"Nothing", {{"displays", 0}}, {}, "exit status 0"},
        ListingCase{"Declined",
                    {{"error", kDeclined}},
                    {{{"event", "error"}, {"code", "permission"}, {"message", kDeclined}}},
                    "exit status 2"},
        ListingCase{"Unreachable",
                    {{"error", "Connection refused"}},
                    {{{"event", "error"}, {"code", "capture"}, {"message", "Connection refused"}}},
                    "exit status 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceChoice, AChosenDisplayIsRecordedAndKeptAcrossANewStream) {
  // The stream dies and the main display is another one when the next stream begins.
  const json script = {{"content", {{"displays", 3}}},
                       {"segments",
                        {segment({{"count", 10}}),
                         json{{"end", {{"code", -3815}, {"main_display", 3}}}}, segment({})}}};
  struct Case {
    std::vector<std::string> arguments;
    const char* started;
    std::vector<std::string> devices;  // ids of the "device" events
  };
  const Case cases[] = {
      {{}, "display-1", {"display-3"}},
      {{"--device", "display-2"}, "display-2", {}},
      {{"--device", "display-1"}, "display-1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.started);
    auto run = RecorderRun::sim(script, {}, c.arguments);
    const std::optional<Event> started = run->waitFor("started");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->value.value("id", ""), c.started);
    EXPECT_EQ(started->value.value("device", ""),
              "Simulated display " + std::string(c.started).substr(8));
    while (run->count("warning") == 0 && run->next(3s)) {
    }
    run->collectFor(300ms);
    run->child->write("stop\n");
    EXPECT_EQ(describe(run->finish()), "exit status 0");
    std::vector<std::string> devices;
    for (const Event& e : run->all("device")) devices.push_back(e.value.value("id", "?"));
    EXPECT_EQ(devices, c.devices) << run->summary();
    EXPECT_EQ(run->count("warning"), 1U) << run->summary();  // the interruption
  }
}

TEST(DeviceChoice, AnIdNotListedIsAFailedStartWithAnEmptyFile) {
  auto run = RecorderRun::sim(json{{"content", {{"displays", 2}}}}, {}, {"--device", "display-9"});
  EXPECT_EQ(describe(run->finish()), "exit status 2");
  ASSERT_EQ(run->events.size(), 1U) << run->summary();
  EXPECT_EQ(
      run->events[0].value,
      json({{"event", "error"},
            {"code", "capture"},
            {"message", "No display with the id \"display-9\" (--list-devices lists them)"}}));
  EXPECT_EQ(readWav(run->wav).fileBytes, 44U);
}

// Where the platform can wait for an output (Linux), a recording starts with none and takes up
// the first that appears; where it cannot (macOS), no display stays a failed start.
TEST(DeviceChoice, WithNothingToRecordARecordingStartsWhereThePlatformCanWait) {
  auto run =
      RecorderRun::sim(json{{"content", {{"displays", 0}, {"starts_without_target", true}}},
                            {"segments",
                             {segment({{"count", 6}, {"signal", "silence"}}),
                              json{{"device", "Headset"}, {"device_id", "hd"}}, segment({})}}});
  const std::optional<Event> started = run->waitFor("started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->value, json({{"event", "started"}, {"device", ""}, {"id", ""}}));
  const std::optional<Event> device = run->waitFor("device");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->value,
            json({{"event", "device"}, {"device", "Headset"}, {"id", "hd"}, {"samples", 2048}}));
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");
  expectFinishedWav(*run, run->all("stopped").at(0).value.at("samples").get<std::int64_t>());
}

// --- Start failures --------------------------------------------------------------------------

struct StartFailure {
  const char* name;
  json script;
  const char* code;
  std::string message;
};

void PrintTo(const StartFailure& c, std::ostream* os) {
  *os << c.name;
}

class StartFailureTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(StartFailureTest, IsReportedWithAnEmptyFile) {
  const StartFailure& c = GetParam();
  auto run = RecorderRun::sim(c.script);
  const auto status = run->finish();

  EXPECT_EQ(describe(status), "exit status 2");
  ASSERT_EQ(run->events.size(), 1U) << run->summary();
  EXPECT_EQ(run->events[0].value,
            json({{"event", "error"}, {"code", c.code}, {"message", c.message}}));
  const WavContents wav = readWav(run->wav);
  EXPECT_EQ(wav.problem, "");
  EXPECT_EQ(wav.fileBytes, 44U);
}

// Quotes, a slash, a newline and non-ASCII text must reach the host as they are.
const std::string kOddText = "Stream \"main\" failed at /dev/shm\nretry later – code 7";

INSTANTIATE_TEST_SUITE_P(
    Failures, StartFailureTest,
    ::testing::Values(
        StartFailure{"ContentDeclined", json{{"content", {{"error", kDeclined}}}}, "permission",
                     kDeclined},
        StartFailure{"ContentDeclinedAfterPrompt",
                     json{{"content", {{"error", kDeclined}, {"delay_ms", 800}}}}, "permission",
                     kDeclined},
        StartFailure{"ContentPermissionUpperCase",
                     json{{"content", {{"error", "Screen Recording PERMISSION missing"}}}},
                     "permission", "Screen Recording PERMISSION missing"},
        StartFailure{"ContentOtherError", json{{"content", {{"error", kOddText}}}}, "capture",
                     kOddText},
        StartFailure{"NoDisplay", json{{"content", {{"displays", 0}}}}, "capture",
                     "No display found"},
        StartFailure{"AddOutputFails", json{{"add_output_error", "Failed to add stream output"}},
                     "capture", "Failed to add stream output"},
        StartFailure{"AddOutputDeclined", json{{"add_output_error", kDeclined}}, "permission",
                     kDeclined},
        StartFailure{"StartFails",
                     json{{"start", {{"error", "Failed to start stream"}, {"delay_ms", 300}}}},
                     "capture", "Failed to start stream"},
        StartFailure{"StartDeclined", json{{"start", {{"error", kDeclined}}}}, "permission",
                     kDeclined}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Stream stop and failure -----------------------------------------------------------------

struct StopTiming {
  const char* name;
  json stop;
  double atLeast;
  double atMost;
};

void PrintTo(const StopTiming& c, std::ostream* os) {
  *os << c.name;
}

class StreamStopTest : public ::testing::TestWithParam<StopTiming> {};

TEST_P(StreamStopTest, StoppedComesWithinTheBound) {
  const StopTiming& c = GetParam();
  auto run = RecorderRun::sim(scriptWith({{"stop", c.stop}}));
  ASSERT_TRUE(run->waitFor("started"));
  ASSERT_TRUE(run->waitFor("level"));
  run->child->write("stop\n");
  const auto requested = Clock::now();
  const std::optional<Event> stopped = run->waitFor("stopped", 8s);
  EXPECT_EQ(describe(run->finish()), "exit status 0");
  ASSERT_TRUE(stopped);

  const double took = seconds(stopped->at - requested);
  EXPECT_GE(took, c.atLeast);
  EXPECT_LE(took, c.atMost);
  // Buffers still arriving while the stream stops never put the header out of step.
  expectFinishedWav(*run, stopped->value.at("samples").get<std::int64_t>());
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, StreamStopTest,
    ::testing::Values(StopTiming{"Immediate", {{"mode", "immediate"}}, 0.0, 0.5},
                      StopTiming{
                          "After300ms",
                          {{"mode", "delayed"}, {"delay_ms", 300}, {"deliver_during_stop", true}},
                          0.25,
                          0.9},
                      StopTiming{"Never", {{"mode", "never"}}, 2.9, 3.7},
                      StopTiming{"NeverWhileStillDelivering",
                                 {{"mode", "never"}, {"deliver_during_stop", true}},
                                 2.9,
                                 3.7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamFailure, IsReportedWithTheSamplesSoFar) {
  const std::string description = "Stream stopped: display \"DELL U2720Q\" was disconnected";
  auto run = RecorderRun::sim(
      scriptWith({{"failure", {{"after_ms", 1000}, {"description", description}}}}));
  ASSERT_TRUE(run->waitFor("started"));
  const auto status = run->finish();

  EXPECT_EQ(describe(status), "exit status 3");
  const std::vector<Event> errors = run->all("error");
  ASSERT_EQ(errors.size(), 1U) << run->summary();
  EXPECT_EQ(errors[0].value,
            json({{"event", "error"}, {"code", "capture"}, {"message", description}}));
  EXPECT_EQ(run->count("stopped"), 0U);
  const WavContents wav = readWav(run->wav);
  EXPECT_EQ(wav.problem, "");
  // About a second of audio, the resampler's tail included.
  EXPECT_NEAR(static_cast<double>(wav.samples.size()), 16000, 1000);
}

TEST(StreamFailure, AStopRequestedBeforeItWins) {
  // The stream would die 200 ms after a stop was requested, but a stopped stream stays silent.
  auto run = RecorderRun::sim(scriptWith(
      {{"stop", {{"mode", "never"}}}, {"failure", {{"after_ms", 1000}, {"description", "gone"}}}}));
  ASSERT_TRUE(run->waitFor("started"));
  std::this_thread::sleep_for(800ms);
  run->child->write("stop\n");
  EXPECT_EQ(describe(run->finish()), "exit status 0");
  EXPECT_EQ(run->count("error"), 0U) << run->summary();
  EXPECT_EQ(run->count("stopped"), 1U);
}

TEST(WriteFailure, IsAnIoErrorAndTheHeaderMatchesTheData) {
  ChildOptions options;
  options.fileSizeLimit = 100000;
  auto run = RecorderRun::sim(scriptWith({{"segments", one({{"pacing", "fast"}})}}), options);
  const auto status = run->finish();

  EXPECT_EQ(describe(status), "exit status 1") << run->summary();
  const std::vector<Event> errors = run->all("error");
  ASSERT_EQ(errors.size(), 1U) << run->summary();
  // The file size limit turns into a failed write (EFBIG), not a signal that kills.
  EXPECT_EQ(errors[0].value, json({{"event", "error"},
                                   {"code", "io"},
                                   {"message", "Cannot write output file"},
                                   {"detail", "File too large: " + run->wav}}));
  EXPECT_EQ(run->count("stopped"), 0U);
  const WavContents wav = readWav(run->wav);
  EXPECT_EQ(wav.problem, "");
  EXPECT_LE(wav.fileBytes, 100000U);
  EXPECT_GT(wav.fileBytes, 99000U);
}

}  // namespace
}  // namespace kavren::test
