// The recorder end to end, as its host runs it, against a real sound server: every test starts
// a private one of its own (tests/support/pulse_server.sh; PulseAudio, or PipeWire with
// KAVREN_SOUND_SERVER=pipewire), with two null outputs whose monitors carry exactly what pacat
// plays into them. Nothing is shared between tests, so they run in parallel and may suspend,
// switch or kill their server as they please.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/player.h"
#include "support/recorder_run.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"
#include "support/tone.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kRate = 16000;
// How much audio the server gathers before it hands it over (the recorder's fragment): what
// dies with a server in flight, and how far ahead of wall-clock time a file may run, since a
// null sink hands over monitor audio when it renders it, not when it plays it.
constexpr double kBufferSeconds = 0.6;

// What a Linux user is told about the test server's first output.
const char* const kNoBuffersText =
    "No audio is arriving from the output device \"Kavren_A\": the sound server delivers "
    "nothing from it, as it does while an output is suspended. Play something on it, check its "
    "state with \"pactl list short sinks\" (SUSPENDED means it is asleep), or choose another "
    "output in the sound settings.";
const char* const kSilenceText =
    "The output device \"Kavren_A\" has played only silence so far. Either nothing is playing, "
    "the playing application sends its sound to another output, or it is muted. Check which "
    "output each application plays to and whether it is muted with \"pactl list sink-inputs\", "
    "and make the output you listen to the default in the sound settings: the recording "
    "follows the default output.";

// A tone at `amplitude` on both channels, or at `right` alone.
std::string writeTone(const TempDir& dir, double secondsLong, double frequency, double left,
                      double right) {
  return test::writeTone(dir.file("tone.f32"), secondsLong, {frequency, left}, {frequency, right});
}

// Where a tone of `amplitude` lies in a recording: the samples louder than a quarter of it.
ToneSpan findTone(std::span<const std::int16_t> samples, double amplitude) {
  return test::findTone(samples, amplitude / 4, kRate);
}

// The tone without its first and last 20 ms, where the resampler's filter rings.
std::span<const std::int16_t> inside(std::span<const std::int16_t> samples, ToneSpan span) {
  const auto edge = static_cast<std::size_t>(0.02 * kRate);
  if (span.end - span.begin <= 2 * edge) return {};
  return samples.subspan(span.begin + edge, span.end - span.begin - 2 * edge);
}

// The longest silence inside the tone, in seconds. A sine dips below a tenth of its amplitude
// for a sample or two at every zero crossing; that is not a gap.
double longestGap(std::span<const std::int16_t> samples, ToneSpan span, double amplitude) {
  return test::longestGap(samples, span, amplitude * 0.1, 2);
}

// The player at desktop latency, or at `latencyMsec`.
std::unique_ptr<ChildProcess> play(const SoundServer& server, const std::string& path,
                                   std::optional<int> latencyMsec = std::nullopt) {
  return server.player(
      path, latencyMsec ? PlayerLatency{*latencyMsec, 0} : desktopPlayer(server.onPipeWire()));
}

// pacat's own recording of the default output's monitor on the same server, in our format,
// written straight to a file. Neither the start of a recording nor the server's hand-overs
// follow wall-clock time, so what a recording should hold is only known from another client
// recording the same monitor alongside it. Raw, because parecord leaves its WAV empty when
// the server dies under it.
class ReferenceRecording {
 public:
  ReferenceRecording(const SoundServer& server, int latencyMsec)
      : server_(server),
        child_("/bin/sh",
               {"-c",
                "exec /usr/bin/pacat --record --device=@DEFAULT_MONITOR@ --raw "
                "--format=s16le --rate=16000 --channels=1 --latency-msec=" +
                    std::to_string(latencyMsec) + " > '" + path_ + "'"},
               withEnvironment({server.environment()})) {}

  // Whether its stream is up on the server, so that it hears everything played from now.
  bool connected(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (!server_.pactl("list short source-outputs").empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<std::int16_t> samples() const { return littleEndianSamples(readBytes(path_)); }

  // Waits until the file holds the end of a tone of `amplitude` and some silence after it:
  // the server hands a recording its audio only a fragment at a time.
  bool holdsToneEnd(double amplitude, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    const auto after = static_cast<std::size_t>(0.1 * kRate);
    do {
      const std::vector<std::int16_t> all = samples();
      const ToneSpan tone = findTone(all, amplitude);
      if (!tone.empty() && all.size() >= tone.end + after) return true;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return false;
  }

  // Ends it, by `signo` if it still runs, and waits for its exit.
  void stop(int signo) {
    if (child_.running()) child_.signal(signo);
    EXPECT_TRUE(child_.wait(3s).has_value()) << "the reference pacat did not exit";
  }

  std::string stderrText() { return child_.stderrText(); }

  // Ends it by `signo` and returns where the half-scale tone lies in what it heard; records
  // how much less of it `recorded` holds.
  std::optional<ToneSpan> stopAndCompare(int signo, ToneSpan recorded) {
    stop(signo);
    const ToneSpan heard = findTone(samples(), 0.5);
    if (heard.empty()) {
      ADD_FAILURE() << "the reference recorded no tone; " << stderrText();
      return std::nullopt;
    }
    ::testing::Test::RecordProperty(
        "lost_ms", static_cast<int>(
                       std::lround((heard.durationSeconds() - recorded.durationSeconds()) * 1000)));
    return heard;
  }

 private:
  const SoundServer& server_;
  TempDir dir_;
  std::string path_ = dir_.file("reference.raw");
  ChildProcess child_;
};

// kavren-sysaudio recording from `server`.
std::unique_ptr<RecorderRun> recordFrom(const std::string& environment) {
  return RecorderRun::recording(kProduct, withEnvironment({environment}));
}

// Starts a recorder on `server` and returns once it has started and audio flows: the first
// "level" event comes with the first converted audio.
std::unique_ptr<RecorderRun> startRecording(const SoundServer& server, Clock::time_point* started) {
  auto run = recordFrom(server.environment());
  const auto e = run->waitFor("started", 5s);
  if (e && started != nullptr) *started = e->at;
  // A fresh server's idle output renders nothing for the first second or two, and the first
  // delivery of silence waits for a second fragment.
  if (e) run->waitFor("level", 5s);
  return run;
}

#define REQUIRE_SERVER(server) \
  ASSERT_TRUE((server).running()) << "the sound server did not start: " << (server).address()

// --- The sound, as it comes out ------------------------------------------------------------

struct ToneCase {
  const char* name;
  double left;
  double right;
};

void PrintTo(const ToneCase& c, std::ostream* os) {
  *os << c.name;
}

class ToneTest : public ::testing::TestWithParam<ToneCase> {};

// A tone played while recording is in the file at its own pitch, at the level of the two
// channels averaged, whole and without gaps, in a file no longer than the recording ran. How
// much shorter it may be is the server's affair: an idle null sink delivers nothing to a new
// recording for a while.
TEST_P(ToneTest, ComesOutAtItsPitchAndLevelWithoutGaps) {
  const ToneCase& c = GetParam();
  constexpr double kFrequency = 1000;
  constexpr double kToneSeconds = 1.5;
  SoundServer server;
  REQUIRE_SERVER(server);
  Clock::time_point started;
  auto recorder = startRecording(server, &started);
  TempDir dir;
  auto player = play(server, writeTone(dir, kToneSeconds, kFrequency, c.left, c.right));
  ASSERT_TRUE(playsToTheEnd(*player, 10s)) << player->stderrText();
  ASSERT_TRUE(recorder->child->write("stop\n"));
  const auto status = recorder->finish();
  const auto exitedAt = recorder->exitedAt();
  EXPECT_EQ(describe(status), "exit status 0") << recorder->summary();

  const WavContents wav = readWav(recorder->wav);
  ASSERT_EQ(wav.problem, "") << "not a 16 kHz mono 16-bit WAV";
  const std::span<const std::int16_t> samples(wav.samples);
  const double recorded = static_cast<double>(samples.size()) / kRate;
  EXPECT_LE(recorded, seconds(exitedAt - started) + kBufferSeconds + 0.05) << recorder->summary();

  const double amplitude = (c.left + c.right) / 2;
  const ToneSpan tone = findTone(samples, amplitude);
  ASSERT_FALSE(tone.empty()) << "no tone in the recording";
  // The loud samples nearest the edges sit up to a quarter period inside the tone, and the
  // server itself may trim one 5 ms block at the player's start or end (a parallel pacat
  // recording of the same monitor shows the same length).
  EXPECT_NEAR(tone.durationSeconds(), kToneSeconds, 0.01);
  const auto middle = inside(samples, tone);
  EXPECT_NEAR(dominantFrequency(middle, kRate, 50, 7900, 5), kFrequency, 5);
  EXPECT_NEAR(zeroCrossingFrequency(middle, kRate), kFrequency, 1);
  EXPECT_NEAR(rms(middle), amplitude / std::numbers::sqrt2, 0.01 * amplitude);
  EXPECT_EQ(longestGap(samples, tone, amplitude), 0.0);
  // A lost or repeated stretch breaks the sine's recurrence by a sizeable part of the
  // amplitude; a clean one misses it by the 16-bit rounding.
  EXPECT_LT(worstSineGlitch(middle, kFrequency, kRate), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Channels, ToneTest,
                         ::testing::Values(ToneCase{"BothChannels", 0.5, 0.5},
                                           ToneCase{"RightOnly", 0.0, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Level events come about twice a second while audio flows, each with the level of the audio
// since the last.
TEST(LevelTest, ComeAboutTwiceASecondWithTheLevelOfTheAudio) {
  SoundServer server;
  REQUIRE_SERVER(server);
  auto recorder = startRecording(server, nullptr);
  TempDir dir;
  auto player = play(server, writeTone(dir, 4, 440, 0.5, 0.5));
  // The first interval with sound in it holds the start of the tone.
  std::optional<Event> first;
  while ((first = recorder->waitFor("level")) && first->value.value("rms", 0.0) == 0) {
  }
  ASSERT_TRUE(first);
  const std::size_t before = recorder->all("level").size();
  recorder->collectUntil(Clock::now() + 2500ms);
  recorder->child->write("stop\n");
  EXPECT_EQ(describe(recorder->finish()), "exit status 0") << recorder->summary();

  const std::vector<Event> levels = recorder->all("level");
  ASSERT_GE(levels.size(), before + 4) << recorder->summary();
  for (std::size_t i = before; i < levels.size(); ++i) {
    SCOPED_TRACE(levels[i].value.dump());
    EXPECT_LE(seconds(levels[i].at - levels[i - 1].at), 0.65);
    EXPECT_NEAR(levels[i].value["rms"].get<double>(), 0.5 / std::numbers::sqrt2, 0.005);
  }
}

// --- Nothing to hear -------------------------------------------------------------------------

struct QuietCase {
  const char* name;
  bool suspended;  // the output delivers nothing at all
  const char* text;
};

void PrintTo(const QuietCase& c, std::ostream* os) {
  *os << c.name;
}

class QuietTest : public ::testing::TestWithParam<QuietCase> {};

// The recorder tells silence from an output that delivers nothing, once, at the first
// heartbeat more than 6 s in (the second, at 10 s), and goes on recording.
TEST_P(QuietTest, IsDiagnosedAtTheSecondHeartbeat) {
  const QuietCase& c = GetParam();
  SoundServer server;
  REQUIRE_SERVER(server);
  if (c.suspended) {
    ASSERT_EQ(server.pactl("suspend-sink kavren_a 1"), "");
    if (server.onPipeWire()) {
      // PipeWire resumes a suspended node as soon as a stream links to it.
      GTEST_SKIP() << "a PipeWire output cannot be kept suspended under a recording";
    }
  }
  auto recorder = recordFrom(server.environment());
  const auto started = recorder->waitFor("started", 5s);
  ASSERT_TRUE(started.has_value()) << recorder->summary();
  EXPECT_EQ(started->value.value("device", "(none)"), "Kavren_A") << started->value.dump();
  const auto warning = recorder->waitFor("warning", 12s);
  recorder->collectUntil(Clock::now() + 200ms);
  recorder->child->write("stop\n");
  EXPECT_EQ(describe(recorder->finish()), "exit status 0") << recorder->summary();

  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->value, json({{"event", "warning"}, {"code", "noaudio"}, {"message", c.text}}));
  EXPECT_EQ(recorder->all("warning").size(), 1u);
  const std::vector<Event> stats = recorder->all("stats");
  ASSERT_GE(stats.size(), 2u) << recorder->summary();
  EXPECT_LT(stats[1].at, warning->at) << "warned before the 10 s heartbeat";
  for (const Event& e : stats) {
    EXPECT_EQ(e.value["maxAbs"], 0) << e.value.dump();
    if (c.suspended) {
      EXPECT_EQ(e.value["in"], 0) << e.value.dump();
    }
  }
  EXPECT_EQ(recorder->all("stopped").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Outputs, QuietTest,
                         ::testing::Values(QuietCase{"NothingPlaying", false, kSilenceText},
                                           QuietCase{"SuspendedOutput", true, kNoBuffersText}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Failures ----------------------------------------------------------------------------------

TEST(ServerTest, NoServerIsACaptureErrorAtTheStart) {
  TempDir dir;
  auto recorder = recordFrom("PULSE_SERVER=unix:" + dir.file("no-server-here"));
  const auto status = recorder->finish();
  EXPECT_EQ(describe(status), "exit status 2") << recorder->summary();
  const std::vector<Event> errors = recorder->all("error");
  ASSERT_EQ(errors.size(), 1u) << recorder->summary();
  EXPECT_EQ(errors[0].value["code"], "capture");
  EXPECT_EQ(errors[0].value["message"], "Cannot connect to the sound server: Connection refused");
  EXPECT_TRUE(recorder->all("started").empty());
  const WavContents wav = readWav(recorder->wav);
  EXPECT_EQ(wav.problem, "");
  EXPECT_EQ(wav.fileBytes, 44u);
}

class ServerDeathTest : public ::testing::TestWithParam<int> {};

// A server that goes away mid-recording ends it with one capture error and status 3, and the
// file holds what was recorded until then, header included.
TEST_P(ServerDeathTest, EndsTheRecordingWithOneCaptureErrorAndAValidFile) {
  SoundServer server;
  REQUIRE_SERVER(server);
  // At a short latency, so that it loses next to nothing with the server.
  ReferenceRecording reference(server, 50);
  ASSERT_TRUE(reference.connected(3s)) << reference.stderrText();
  auto recorder = startRecording(server, nullptr);
  TempDir dir;
  auto player = play(server, writeTone(dir, 10, 1000, 0.5, 0.5));
  recorder->collectUntil(Clock::now() + 1500ms);
  ASSERT_EQ(::kill(server.pid(), GetParam()), 0);
  const auto status = recorder->finish();

  EXPECT_EQ(describe(status), "exit status 3") << recorder->summary();
  const std::vector<Event> errors = recorder->all("error");
  ASSERT_EQ(errors.size(), 1u) << recorder->summary();
  EXPECT_EQ(errors[0].value["code"], "capture");
  EXPECT_NE(errors[0].value.value("message", "").find("Connection terminated"), std::string::npos)
      << errors[0].value.dump();
  EXPECT_TRUE(recorder->all("stopped").empty());

  const WavContents wav = readWav(recorder->wav);
  ASSERT_EQ(wav.problem, "") << "the file is not finished";
  // Everything up to the last delivery before the death; the fragment in flight dies with the
  // server, and nothing is made up after it.
  const ToneSpan tone = findTone(wav.samples, 0.5);
  ASSERT_FALSE(tone.empty());
  // An orderly shutdown disconnects the server's clients one by one, and once in about fifteen
  // runs the tone had one 5 ms block of silence in it (a block the output rendered while
  // clients were leaving); a lost fragment would be 600 ms.
  const double allowedGap = GetParam() == SIGTERM ? 0.0055 : 0.0;
  EXPECT_LE(longestGap(wav.samples, tone, 0.5), allowedGap);
  const std::optional<ToneSpan> heardTone = reference.stopAndCompare(SIGTERM, tone);
  ASSERT_TRUE(heardTone.has_value());
  EXPECT_GE(tone.durationSeconds(), heardTone->durationSeconds() - kBufferSeconds - 0.02)
      << "more than the fragment in flight was lost";
  EXPECT_LE(tone.durationSeconds(), heardTone->durationSeconds() + 0.07);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerDeathTest, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGKILL ? "Crash" : "Shutdown");
                         });

// --- Changes of output -------------------------------------------------------------------------

std::string sinkIndex(const SoundServer& server, const std::string& name) {
  std::istringstream sinks(server.pactl("list short sinks"));
  std::string index;
  std::string sinkName;
  std::string rest;
  while (sinks >> index >> sinkName && std::getline(sinks, rest)) {
    if (sinkName == name) return index;
  }
  return "none";
}

// Users switch outputs mid-meeting: the recording follows the default output and the tone,
// which the server moves along with it, with no gap and nothing doubled.
TEST(DefaultOutputTest, ASwitchKeepsRecordingTheToneWithoutAGap) {
  // PipeWire relinks a moved stream at its graph's next cycle (1024 frames, 21.3 ms), and now
  // and then the one after: that much silence, and up to a cycle of the tone, whoever moves
  // the stream. On a loaded machine it also drops a cycle of the player's now and then as it
  // moves it (up to 2048 frames, 42.7 ms), which the loss table finds on neither output's
  // monitor. PulseAudio, now and then, 15-20 ms of silence and up to 28 ms more tone.
  constexpr double kToneSeconds = 3;
  SoundServer server;
  REQUIRE_SERVER(server);
  const double allowedGap = server.onPipeWire() ? 0.05 : 0.03;
  const double allowedToneError = server.onPipeWire() ? 0.05 : 0.04;
  auto recorder = startRecording(server, nullptr);
  TempDir dir;
  auto player = play(server, writeTone(dir, kToneSeconds, 800, 0.5, 0.5));
  recorder->collectUntil(Clock::now() + 1200ms);
  ASSERT_EQ(server.pactl("set-default-sink kavren_b"), "");
  // Each line: the input's index, then its sink's.
  std::istringstream playing(server.pactl("list short sink-inputs"));
  std::string input;
  std::string sink;
  playing >> input >> sink;
  ASSERT_TRUE(playsToTheEnd(*player, 10s)) << player->stderrText();
  EXPECT_EQ(sink, sinkIndex(server, "kavren_b")) << "the tone did not move";
  recorder->child->write("stop\n");
  EXPECT_EQ(describe(recorder->finish()), "exit status 0") << recorder->summary();

  const WavContents wav = readWav(recorder->wav);
  ASSERT_EQ(wav.problem, "");
  const ToneSpan tone = findTone(wav.samples, 0.5);
  ASSERT_FALSE(tone.empty());
  const double gap = longestGap(wav.samples, tone, 0.5);
  RecordProperty("gap_ms", static_cast<int>(std::lround(gap * 1000)));
  // What is left is the few round trips between the server moving the tone and the recording
  // reaching the new output, which meanwhile plays unheard: measured 0-11 ms.
  EXPECT_LE(gap, allowedGap) << "silence in the switch";
  EXPECT_NEAR(tone.durationSeconds(), kToneSeconds, allowedToneError)
      << "tone lost or doubled: it spans " << tone.begin / kRate << "-" << tone.end / kRate
      << " s of the file's " << wav.samples.size() / kRate << " s\n"
      << recorder->summary();
}

// --- Choosing the output ---------------------------------------------------------------------

json output(const std::string& id, const std::string& name, bool isDefault) {
  return {{"event", "output"}, {"id", id}, {"device", name}, {"default", isDefault}};
}

// What a host offers its user: every output by the id a recording takes and names, the
// server's default marked; and a recording of the default names the one it records.
TEST(OutputChoiceTest, TheListingNamesEachOutputAndTheDefaultAsTheRecordingDoes) {
  SoundServer server;
  REQUIRE_SERVER(server);
  RecorderRun listing(kProduct, {"--list-devices"}, server.client());
  EXPECT_EQ(describe(listing.finish()), "exit status 0") << listing.summary();
  std::vector<json> lines;
  for (const Event& e : listing.events) lines.push_back(e.value);
  EXPECT_EQ(lines, (std::vector<json>{output("kavren_a", "Kavren_A", true),
                                      output("kavren_b", "Kavren_B", false)}))
      << listing.summary();

  auto recorder = recordFrom(server.environment());
  const std::optional<Event> started = recorder->waitFor("started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->value,
            json({{"event", "started"}, {"device", "Kavren_A"}, {"id", "kavren_a"}}));
  recorder->child->write("stop\n");
  EXPECT_EQ(describe(recorder->finish()), "exit status 0") << recorder->summary();
}

// Records with --device `chosen` while both outputs play a tone of their own (after the default
// moved to `other`, with `moveDefault`): the chosen output's tone alone is in the file.
void expectTheChosenOutputAlone(const char* chosen, const char* name, const char* other,
                                bool moveDefault) {
  constexpr double kToneSeconds = 1.5;
  constexpr double kChosenHz = 1000;
  constexpr double kOtherHz = 600;
  SoundServer server;
  REQUIRE_SERVER(server);
  auto recorder = RecorderRun::recording(kProduct, server.client(), {"--device", chosen});
  const std::optional<Event> started = recorder->waitFor("started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->value, json({{"event", "started"}, {"device", name}, {"id", chosen}}));
  if (moveDefault) {
    ASSERT_EQ(server.pactl(std::string("set-default-sink ") + other), "");
  }

  TempDir dir;
  const std::string chosenTone =
      test::writeTone(dir.file("chosen.f32"), kToneSeconds, {kChosenHz, 0.5}, {kChosenHz, 0.5});
  const std::string otherTone =
      test::writeTone(dir.file("other.f32"), kToneSeconds, {kOtherHz, 0.5}, {kOtherHz, 0.5});
  auto chosenPlayer =
      startPlayer(server.address(), chosenTone, desktopPlayer(server.onPipeWire()), chosen);
  auto otherPlayer =
      startPlayer(server.address(), otherTone, desktopPlayer(server.onPipeWire()), other);
  // PipeWire paces an idle output by its players at once; there a suspend would also leave a
  // stream on a chosen output's monitor unlinked, which is not what this test is about.
  if (!server.onPipeWire()) {
    server.wake(chosen);
    server.wake(other);
  }
  ASSERT_TRUE(playsToTheEnd(*chosenPlayer, 10s)) << chosenPlayer->stderrText();
  ASSERT_TRUE(playsToTheEnd(*otherPlayer, 10s)) << otherPlayer->stderrText();
  recorder->child->write("stop\n");
  EXPECT_EQ(describe(recorder->finish()), "exit status 0") << recorder->summary();
  EXPECT_EQ(recorder->count("device"), 0U) << recorder->summary();

  const WavContents wav = readWav(recorder->wav);
  ASSERT_EQ(wav.problem, "");
  const std::span<const std::int16_t> samples(wav.samples);
  const ToneSpan tone = findTone(samples, 0.5);
  ASSERT_FALSE(tone.empty()) << "the chosen output was not recorded";
  EXPECT_NEAR(tone.durationSeconds(), kToneSeconds, 0.02)
      << "the tone spans " << tone.begin / kRate << "-" << tone.end / kRate << " s of the file's "
      << samples.size() / kRate << " s\n"
      << recorder->summary();
  const auto middle = inside(samples, tone);
  EXPECT_NEAR(dominantFrequency(middle, kRate, 50, 7900, 5), kChosenHz, 5);
  // The other output's tone would add its power: both together are 0.5, not 0.354.
  EXPECT_NEAR(rms(middle), 0.5 / std::numbers::sqrt2, 0.01);
  EXPECT_LT(tonePower(samples, kOtherHz, kRate), 1e-5) << "the other output was recorded";
}

TEST(OutputChoiceTest, AChosenOutputIsRecordedAndTheDefaultIsNot) {
  expectTheChosenOutputAlone("kavren_b", "Kavren_B", "kavren_a", false);
}

// The output chosen is the default as the recording starts; the default then moves away.
TEST(OutputChoiceTest, AChosenOutputThatWasTheDefaultIsNotLeftForTheNewDefault) {
  expectTheChosenOutputAlone("kavren_a", "Kavren_A", "kavren_b", true);
}

// --- Stopping ----------------------------------------------------------------------------------

enum class StopBy { Line, EndOfInput, Interrupt, Terminate };

struct StopCase {
  const char* name;
  StopBy how;
  // The player's latency, and the reference's: how far ahead the output renders, and so how
  // much is in flight at the stop.
  int latencyMsec;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopTest : public ::testing::TestWithParam<StopCase> {};

// Every way the host stops a live recording finishes it at once, with everything played up to
// the stop in the file: as much of the tone as another client recording alongside it heard.
TEST_P(StopTest, FinishesPromptlyWithTheAudioUpToTheStop) {
  const StopCase& c = GetParam();
  SoundServer server;
  REQUIRE_SERVER(server);
  ReferenceRecording reference(server, c.latencyMsec);
  ASSERT_TRUE(reference.connected(3s)) << reference.stderrText();
  auto recorder = startRecording(server, nullptr);
  TempDir dir;
  auto player = play(server, writeTone(dir, 10, 1000, 0.5, 0.5), c.latencyMsec);
  recorder->collectUntil(Clock::now() + 1300ms);
  // A level comes with a delivery; most of the next fragment is in flight 0.75 of one later.
  ASSERT_TRUE(recorder->waitFor("level", 3s).has_value());
  std::this_thread::sleep_for(std::chrono::duration<double>(0.75 * kBufferSeconds));

  const auto askedAt = Clock::now();
  switch (c.how) {
    case StopBy::Line:
      ASSERT_TRUE(recorder->child->write("stop\n"));
      break;
    case StopBy::EndOfInput:
      recorder->child->closeStdin();
      break;
    case StopBy::Interrupt:
      recorder->child->signal(SIGINT);
      break;
    case StopBy::Terminate:
      recorder->child->signal(SIGTERM);
      break;
  }
  // The tone ends at the stop, for the reference as for us.
  player->signal(SIGKILL);
  const auto status = recorder->finish();
  const auto exitedAt = recorder->exitedAt();
  RecordProperty("stop_ms", static_cast<int>(std::lround(seconds(exitedAt - askedAt) * 1000)));

  EXPECT_EQ(describe(status), "exit status 0") << recorder->summary();
  const std::vector<Event> stopped = recorder->all("stopped");
  ASSERT_EQ(stopped.size(), 1u) << recorder->summary();
  EXPECT_TRUE(recorder->all("error").empty()) << recorder->summary();
  EXPECT_LT(stopped[0].at - askedAt, 1s) << "the stop waited too long";
  // ThreadSanitizer alone spends about a second at exit.
  EXPECT_LT(exitedAt - stopped[0].at, 3s) << "the exit after \"stopped\" hung";

  const WavContents wav = readWav(recorder->wav);
  ASSERT_EQ(wav.problem, "");
  EXPECT_EQ(stopped[0].value["samples"], wav.samples.size());
  EXPECT_EQ(stopped[0].value["samples"], wav.dataBytes / 2);
  const ToneSpan tone = findTone(wav.samples, 0.5);
  ASSERT_FALSE(tone.empty());
  EXPECT_EQ(longestGap(wav.samples, tone, 0.5), 0.0);

  EXPECT_TRUE(reference.holdsToneEnd(0.5, 5s)) << "the reference never heard the tone end";
  const std::optional<ToneSpan> heardTone = reference.stopAndCompare(SIGINT, tone);
  ASSERT_TRUE(heardTone.has_value());
  EXPECT_NEAR(tone.durationSeconds(), heardTone->durationSeconds(), 0.01)
      << "the audio before the stop is lost";
}

// Every way of stopping under a player that renders a second ahead, where most is in flight;
// the line under a call's 100 ms and a game's 10 ms, where the server sends every few
// milliseconds and PipeWire's position trails the player's by a graph cycle.
INSTANTIATE_TEST_SUITE_P(Ways, StopTest,
                         ::testing::Values(StopCase{"StopLine", StopBy::Line, 1000},
                                           StopCase{"EndOfInput", StopBy::EndOfInput, 1000},
                                           StopCase{"Sigint", StopBy::Interrupt, 1000},
                                           StopCase{"Sigterm", StopBy::Terminate, 1000},
                                           StopCase{"StopLineAt100ms", StopBy::Line, 100},
                                           StopCase{"StopLineAt10ms", StopBy::Line, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavren::test
