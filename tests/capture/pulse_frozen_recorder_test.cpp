// A recorder frozen (SIGSTOP, a debugger, a stalled machine) for longer than the server queues
// for it, while audio plays: the server drops what does not fit, and the recording puts
// silence of that length in its place, so that the file keeps wall-clock time.
#include <gtest/gtest.h>
#include <csignal>

#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>

#include "reliability/recorder_run.h"
#include "reliability/sound_server.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 16000;

TEST(FrozenRecorderTest, AudioTheServerDroppedBecomesSilenceOfItsLength) {
  // PulseAudio queues about 14.5 s of the recorder's 48 kHz stereo float: frozen for 17 s, it
  // drops about 2.5 s.
  constexpr auto kFrozen = 17s;
  SoundServer server;
  ASSERT_TRUE(server.running());
  ChildOptions options;
  options.environment = {server.environment()};
  RecorderRun run(kProduct, {server.file("out.wav")}, options);
  ASSERT_TRUE(run.waitFor("started"));
  auto player = server.play(writeTone(server.file("tone.f32"), kToneFrequency, 30));
  // From the first level line over the tone on, the file must grow with the wall clock: the
  // line says how much the file held when it was written (the player's own start-up, slow on
  // a busy machine, is not the recorder's).
  std::optional<Event> level;
  while ((level = run.waitFor("level")) && level->value.value("rms", 0.0) < 0.1) {
  }
  ASSERT_TRUE(level);
  const double heldAtLevel = level->value.at("samples").get<double>() / kRate;
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::kill(run.child->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(kFrozen);
  ASSERT_EQ(::kill(run.child->pid(), SIGCONT), 0);
  std::this_thread::sleep_for(3s);
  run.child->write("stop\n");
  const auto stoppedAt = Clock::now();
  const std::optional<ExitStatus> status = run.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe(*status), "exit status 0") << run.summary();

  const WavContents wav = readWav(server.file("out.wav"));
  ASSERT_EQ(wav.problem, "");
  const double inFile = static_cast<double>(wav.samples.size()) / kRate - heldAtLevel;
  const double inTime = seconds(stoppedAt - level->at);
  RecordProperty("file_minus_wall_ms", static_cast<int>((inFile - inTime) * 1000));
  // Within a fragment (600 ms): the level line's count lags the wall clock by what was in
  // flight when it was written.
  EXPECT_NEAR(inFile, inTime, 0.6) << "the recording did not keep wall-clock time";
}

}  // namespace
}  // namespace kavren::test
