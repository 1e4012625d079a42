// Sixteen recorders at once on one sound server, each with its own file of the same tone: a
// meeting app, a dictation tool and a screen recorder may all be capturing together.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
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

constexpr int kRecorders = 16;
constexpr double kFragmentSeconds = 0.6;  // the capture service's fragment

struct Start {
  const char* name;
  std::chrono::milliseconds apart;  // between one launch and the next
};

void PrintTo(const Start& s, std::ostream* os) {
  *os << s.name;
}

class ManyRecordersTest : public ::testing::TestWithParam<Start> {};

TEST_P(ManyRecordersTest, SixteenAtOnceEachRecordTheWholeTone) {
  SoundServer server;
  ASSERT_TRUE(server.running());
  const auto player = server.play(writeTone(server.file("tone.f32"), kToneFrequency, 60));
  ChildOptions options = server.client();

  std::array<std::unique_ptr<RecorderRun>, kRecorders> runs;
  std::array<std::optional<Event>, kRecorders> started;
  {
    // Each read on a thread of its own from its launch on, so every "started" is timed when
    // it arrives.
    std::vector<std::jthread> readers;
    for (int i = 0; i < kRecorders; ++i) {
      runs[i] = std::make_unique<RecorderRun>(
          kProduct, std::vector<std::string>{server.file("r" + std::to_string(i) + ".wav")},
          options);
      readers.emplace_back([&, i] { started[i] = runs[i]->waitFor("started", 10s); });
      std::this_thread::sleep_for(GetParam().apart);
    }
  }
  for (const auto& s : started) ASSERT_TRUE(s);
  std::this_thread::sleep_for(5s);

  std::array<Clock::time_point, kRecorders> stopAt;
  for (int i = 0; i < kRecorders; ++i) {
    runs[i]->child->write("stop\n");
    stopAt[i] = Clock::now();
  }
  std::array<std::optional<ExitStatus>, kRecorders> status;
  {
    std::vector<std::jthread> readers;
    readers.reserve(kRecorders);
    for (int i = 0; i < kRecorders; ++i) {
      readers.emplace_back([&, i] { status[i] = runs[i]->finish(); });
    }
  }

  for (int i = 0; i < kRecorders; ++i) {
    SCOPED_TRACE("recorder " + std::to_string(i));
    RecorderRun& run = *runs[i];
    ASSERT_TRUE(status[i]) << run.summary();
    EXPECT_EQ(describe(*status[i]), "exit status 0") << run.summary();
    const std::vector<Event> stopped = run.all("stopped");
    ASSERT_EQ(stopped.size(), 1U) << run.summary();
    const WavContents wav = readWav(server.file("r" + std::to_string(i) + ".wav"));
    ASSERT_EQ(wav.problem, "");
    EXPECT_EQ(static_cast<std::int64_t>(wav.samples.size()),
              stopped[0].value.at("samples").get<std::int64_t>());
    EXPECT_NEAR(static_cast<double>(wav.samples.size()) / 16000,
                seconds(stopAt[i] - started[i]->at), kFragmentSeconds);
    expectWholeTone(body(wav.samples, true), "recorder " + std::to_string(i), *player);
  }
}

// Launched in the same instant, as a host restoring several sessions might: the server
// accepts only a few connections at a time, so some of them find it busy for a moment.
INSTANTIATE_TEST_SUITE_P(Launches, ManyRecordersTest,
                         ::testing::Values(Start{"Together", 0ms}, Start{"InTurn", 100ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavren::test
