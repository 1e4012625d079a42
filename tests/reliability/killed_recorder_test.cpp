// A recorder killed with SIGKILL at any moment leaves a WAV file that a player reads, whose
// header claims only bytes that are on disk and lags them by at most about a second, and
// whose audio is what was playing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/recorder_run.h"
#include "support/sound_server.h"
#include "support/tone.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSecondOfBytes = 32000;
// A kill between a write and the header update that follows it finds the header one write
// behind that second; one server fragment bounds a write.
constexpr std::uint32_t kOneFragmentOfBytes = 19200;  // 600 ms

std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// One moment at random in each sixth of 0.5 s to 4 s, seeded, so a failure names a moment
// that can be run again.
std::vector<int> killMoments() {
  std::mt19937 random(20261219);
  std::vector<int> ms;
  ms.reserve(6);
  for (int slot = 0; slot < 6; ++slot) {
    ms.push_back(500 + slot * 3500 / 6 + static_cast<int>(random() % (3500 / 6)));
  }
  return ms;
}

class KilledRecorderTest : public ::testing::TestWithParam<int> {};

TEST_P(KilledRecorderTest, LeavesAPlayableFileOfTheTone) {
  const int killAfterMs = GetParam();
  SoundServer server;
  ASSERT_TRUE(server.running());
  const auto player = server.play(writeTone(server.file("tone.f32"), kToneFrequency, 20));
  const std::string wavPath = server.file("killed.wav");
  ChildOptions options = server.client();
  RecorderRun run(kProduct, {wavPath}, options);
  ASSERT_TRUE(run.waitFor("started"));
  // The clock starts at the first level line, which says how much the file held when it was
  // written: on a busy machine the first audio may come well after "started", and what the
  // kill must not lose is what had arrived.
  const std::optional<Event> level = run.waitFor("level");
  ASSERT_TRUE(level);
  const double heldAtLevel = level->value.at("samples").get<double>() / 16000;
  std::this_thread::sleep_until(level->at + std::chrono::milliseconds(killAfterMs));
  const auto killedAt = Clock::now();
  run.child->signal(SIGKILL);
  const std::optional<ExitStatus> status = run.child->wait(5s);
  ASSERT_TRUE(status);
  ASSERT_EQ(describe(*status), "killed by signal Killed");

  const std::vector<std::uint8_t> bytes = readBytes(wavPath);
  ASSERT_GE(bytes.size(), 44U);
  const auto onDisk = static_cast<std::uint32_t>(bytes.size() - 44);
  const std::uint32_t claimed = u32At(bytes, 40);
  EXPECT_LE(claimed, onDisk) << "the header claims bytes that were never written";
  EXPECT_LT(onDisk - std::min(claimed, onDisk), kSecondOfBytes + kOneFragmentOfBytes)
      << "the header lags the samples on disk by more than a second";
  // What a player reads: the header and exactly the samples it claims, which must form a
  // canonical file on their own (tags, format, RIFF size = data + 36, whole samples).
  const std::vector<std::uint8_t> played(bytes.begin(),
                                         bytes.begin() + 44 + std::min(claimed, onDisk));
  EXPECT_EQ(wavProblem(played), "");

  // Every sample on disk, claimed or not, is the tone: a kill loses no audio before it.
  const std::vector<std::int16_t> samples = littleEndianSamples(std::span(bytes).subspan(44));
  // Within the fragment in flight at the kill (600 ms) and the server's jitter.
  EXPECT_NEAR(static_cast<double>(samples.size()) / 16000,
              heldAtLevel + std::chrono::duration<double>(killedAt - level->at).count(), 0.75);
  expectWholeTone(body(samples, false), "all samples on disk", *player);
}

INSTANTIATE_TEST_SUITE_P(SeededMoments, KilledRecorderTest, ::testing::ValuesIn(killMoments()),
                         [](const auto& info) {
                           return "After" + std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace kavren::test
