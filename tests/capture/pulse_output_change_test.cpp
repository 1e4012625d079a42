// Outputs coming and going as on a desktop (a headset unplugged is its module unloaded), with a
// microphone as the default source: the recorder, run as its host runs it against a private
// PulseAudio server, records outputs and nothing else, and keeps wall-clock time throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reliability/recorder_run.h"
#include "reliability/sound_server.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 16000;
// The fake microphone's pitch, and the tones played before and after the gap.
constexpr double kMicrophoneHz = 1000;
constexpr double kBeforeHz = 440;
constexpr double kAfterHz = 660;

// A player on `sink`, which starts rendering at once (the idle output woken to its pace).
std::unique_ptr<ChildProcess> play(const SoundServer& server, const std::string& rawPath,
                                   const std::string& sink);

std::string pactl(const SoundServer& server, const std::string& arguments) {
  std::string text;
  if (FILE* pipe = ::popen((server.environment() + " pactl " + arguments + " 2>&1").c_str(), "r")) {
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) text += chunk;
    ::pclose(pipe);
  }
  return text;
}

// The index of the module whose arguments name `argument`, or empty.
std::string moduleWith(const SoundServer& server, const std::string& argument) {
  std::istringstream modules(pactl(server, "list short modules"));
  std::string line;
  while (std::getline(modules, line)) {
    if (line.find(argument) != std::string::npos) return line.substr(0, line.find('\t'));
  }
  return "";
}

std::unique_ptr<ChildProcess> play(const SoundServer& server, const std::string& rawPath,
                                   const std::string& sink) {
  ChildOptions options;
  options.environment = {server.environment()};
  auto player = std::make_unique<ChildProcess>(
      "/usr/bin/pacat",
      std::vector<std::string>{"--playback", "--raw", "--format=float32le", "--rate=48000",
                               "--channels=2", "--latency-msec=500", "--process-time-msec=200",
                               "--device=" + sink, rawPath},
      options);
  server.wake(sink);
  return player;
}

// The first sample from `from` on louder than a quiet floor, or the end.
std::size_t onset(std::span<const std::int16_t> samples, std::size_t from) {
  for (std::size_t n = from; n < samples.size(); ++n) {
    if (std::abs(samples[n]) > 1000) return n;
  }
  return samples.size();
}

// The first sample from `from` on that opens a quarter second of quiet, or the end.
std::size_t quietAfter(std::span<const std::int16_t> samples, std::size_t from) {
  constexpr auto kQuiet = static_cast<std::size_t>(kRate / 4);
  std::size_t run = 0;
  for (std::size_t n = from; n < samples.size(); ++n) {
    run = std::abs(samples[n]) <= 1000 ? run + 1 : 0;
    if (run == kQuiet) return n + 1 - kQuiet;
  }
  return samples.size();
}

// A headset unplugged mid-tone, then nothing for a while, then a new one plugged in: the gap
// in the recording is as long as the gap in time, holds silence and never the microphone,
// and the new output is recorded. With a microphone the server moves the stream onto it (as
// PulseAudio's rescue of orphaned streams does); with no source left it ends the stream.
TEST(OutputChangeTest, WithNoOutputLeftItRecordsSilenceForThatTimeAndThenTheNextOutput) {
  struct Case {
    const char* name;
    bool microphone;
  };
  for (const Case& c : {Case{"a microphone to move to", true}, Case{"no source left", false}}) {
    SCOPED_TRACE(c.name);
    SoundServer server;
    ASSERT_TRUE(server.running());
    const std::string second = moduleWith(server, "sink_name=kavren_b");
    ASSERT_FALSE(second.empty()) << pactl(server, "list short modules");
    pactl(server, "unload-module " + second);
    if (c.microphone) {
      pactl(server, "load-module module-sine-source source_name=kavren_mic frequency=" +
                        std::to_string(static_cast<int>(kMicrophoneHz)));
      pactl(server, "set-default-source kavren_mic");
    }
    const std::string only = moduleWith(server, "sink_name=kavren_a");
    ASSERT_FALSE(only.empty());

    ChildOptions options;
    options.environment = {server.environment()};
    RecorderRun run(kProduct, {server.file("out.wav")}, options);
    ASSERT_TRUE(run.waitFor("started"));

    const auto firstPlayedAt = Clock::now();
    auto first = server.play(writeTone(server.file("first.f32"), kBeforeHz, 3));
    std::this_thread::sleep_for(1500ms);
    pactl(server, "unload-module " + only);
    std::this_thread::sleep_for(2500ms);
    // Plugged in: a new output, which becomes the default as the only one. Its player is there
    // from the start, so that it renders at the player's pace rather than an idle output's.
    pactl(server,
          "load-module module-null-sink sink_name=kavren_c rate=48000 channels=2 "
          "sink_properties=device.description=Kavren_C");
    auto next = play(server, writeTone(server.file("second.f32"), kAfterHz, 1.5), "kavren_c");
    const auto secondPlayedAt = Clock::now();
    ASSERT_TRUE(next->wait(10s).has_value());
    run.child->write("stop\n");
    const std::optional<ExitStatus> status = run.finish();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describe(*status), "exit status 0") << run.summary();

    const WavContents wav = readWav(server.file("out.wav"));
    ASSERT_EQ(wav.problem, "");
    const std::span<const std::int16_t> samples(wav.samples);
    const std::size_t firstTone = onset(samples, 0);
    const std::size_t secondTone = onset(samples, quietAfter(samples, firstTone));
    ASSERT_LT(secondTone, samples.size()) << "the new output was not recorded";
    const double inFile = static_cast<double>(secondTone - firstTone) / kRate;
    const double inTime = seconds(secondPlayedAt - firstPlayedAt);
    RecordProperty(std::string("file_minus_wall_ms ") + c.name,
                   static_cast<int>((inFile - inTime) * 1000));
    // Within a fragment (600 ms): what the server held for the stream when the output went is
    // lost with it, and each output renders up to 50 ms ahead of its player. Measured 76-194 ms
    // short without a microphone and 146-174 ms long with one, with 300 ms fragments; without
    // the silence, the 2.5 s with no output would be missing.
    EXPECT_NEAR(inFile, inTime, 0.6) << "the recording did not keep wall-clock time";
    EXPECT_LT(tonePower(samples, kMicrophoneHz, kRate), 1e-5) << "the microphone was recorded";
    EXPECT_GT(tonePower(samples.subspan(secondTone), kAfterHz, kRate), 1e-3)
        << "the new output was not recorded";
  }
}

// A meeting started before the headset is plugged in: with no output at all the recording
// starts on none, records silence at wall-clock pace, and takes up the first output that
// becomes the default.
TEST(OutputChangeTest, WithNoOutputAtTheStartItRecordsSilenceAndThenTheFirstOutput) {
  SoundServer server;
  ASSERT_TRUE(server.running());
  for (const char* sink : {"sink_name=kavren_a", "sink_name=kavren_b"}) {
    const std::string module = moduleWith(server, sink);
    ASSERT_FALSE(module.empty()) << pactl(server, "list short modules");
    pactl(server, "unload-module " + module);
  }
  ChildOptions options;
  options.environment = {server.environment()};
  RecorderRun run(kProduct, {server.file("out.wav")}, options);
  const std::optional<Event> started = run.waitFor("started");
  ASSERT_TRUE(started) << run.summary();
  EXPECT_EQ(started->value.dump(), R"({"device":"","event":"started","id":""})");
  std::this_thread::sleep_for(1500ms);
  pactl(server,
        "load-module module-null-sink sink_name=kavren_c rate=48000 channels=2 "
        "sink_properties=device.description=Kavren_C");
  auto player = play(server, writeTone(server.file("tone.f32"), kAfterHz, 1.5), "kavren_c");
  const auto playedAt = Clock::now();
  ASSERT_TRUE(player->wait(10s).has_value());
  run.child->write("stop\n");
  const std::optional<ExitStatus> status = run.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe(*status), "exit status 0") << run.summary();
  const std::vector<Event> devices = run.all("device");
  ASSERT_EQ(devices.size(), 1U) << run.summary();
  EXPECT_EQ(devices[0].value.value("id", ""), "kavren_c");
  EXPECT_EQ(devices[0].value.value("device", ""), "Kavren_C");

  const WavContents wav = readWav(server.file("out.wav"));
  ASSERT_EQ(wav.problem, "");
  const std::span<const std::int16_t> samples(wav.samples);
  const std::size_t tone = onset(samples, 0);
  ASSERT_LT(tone, samples.size()) << "the new output was not recorded";
  // The silence before it is the time without an output, within a fragment.
  EXPECT_NEAR(static_cast<double>(tone) / kRate, seconds(playedAt - started->at), 0.6);
  EXPECT_GE(devices[0].value.value("samples", std::int64_t{-1}), 0);
  EXPECT_LE(devices[0].value.value("samples", std::int64_t{-1}), static_cast<std::int64_t>(tone));
}

// An output chosen by id that is unplugged: silence and a "device" event with "" while it is
// away, nothing of the output that is the default meanwhile, and the output recorded again,
// with a "device" event naming it, once it is back.
TEST(OutputChangeTest, AChosenOutputThatGoesAwayIsSilenceUntilItComesBack) {
  SoundServer server;
  ASSERT_TRUE(server.running());
  ChildOptions options;
  options.environment = {server.environment()};
  RecorderRun run(kProduct, {"--device", "kavren_b", server.file("out.wav")}, options);
  ASSERT_TRUE(run.waitFor("started")) << run.summary();
  const std::string chosen = moduleWith(server, "sink_name=kavren_b");
  ASSERT_FALSE(chosen.empty());
  pactl(server, "unload-module " + chosen);
  // The default plays meanwhile; it is not what was chosen.
  auto other = play(server, writeTone(server.file("other.f32"), kBeforeHz, 1.5), "kavren_a");
  ASSERT_TRUE(other->wait(10s).has_value());
  pactl(server,
        "load-module module-null-sink sink_name=kavren_b rate=48000 channels=2 "
        "sink_properties=device.description=Kavren_B");
  auto back = play(server, writeTone(server.file("back.f32"), kAfterHz, 1.5), "kavren_b");
  ASSERT_TRUE(back->wait(10s).has_value());
  run.child->write("stop\n");
  const std::optional<ExitStatus> status = run.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe(*status), "exit status 0") << run.summary();

  std::vector<std::string> devices;
  for (const Event& e : run.all("device")) devices.push_back(e.value.value("id", "?"));
  EXPECT_EQ(devices, (std::vector<std::string>{"", "kavren_b"})) << run.summary();
  const WavContents wav = readWav(server.file("out.wav"));
  ASSERT_EQ(wav.problem, "");
  const std::span<const std::int16_t> samples(wav.samples);
  EXPECT_LT(tonePower(samples, kBeforeHz, kRate), 1e-5) << "the default output was recorded";
  EXPECT_GT(tonePower(samples, kAfterHz, kRate), 1e-3) << "the output was not taken up again\n" << run.summary();
}

}  // namespace
}  // namespace kavren::test
