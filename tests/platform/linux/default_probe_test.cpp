// The probe of the default output against a real, private sound server of its own per test
// (PulseAudio, or PipeWire's server when KAVREN_SOUND_SERVER=pipewire): two null outputs,
// kavren_a the default.
#include "platform/linux/default_probe.h"

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/loop_graveyard.h"
#include "platform/linux/pulse_handles.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace kavren::pulse {
namespace {

using namespace std::chrono_literals;

// A probe on a running threaded loop, with what it answered.
class ProbeOnLoop : private DefaultProbe::Listener {
 public:
  explicit ProbeOnLoop(const std::string& address) {
    setenv("PULSE_SERVER", address.c_str(), 1);
    loop_.reset(pa_threaded_mainloop_new());
    pa_threaded_mainloop_start(loop_.get());
    LoopLock lock(loop_.get());
    graveyard_.emplace(pa_threaded_mainloop_get_api(loop_.get()));
    probe_.emplace(pa_threaded_mainloop_get_api(loop_.get()),
                   static_cast<DefaultProbe::Listener&>(*this), *graveyard_);
  }
  ~ProbeOnLoop() {
    {
      LoopLock lock(loop_.get());
      probe_->end();
      probe_.reset();
      graveyard_.reset();
    }
    pa_threaded_mainloop_stop(loop_.get());
  }
  ProbeOnLoop(const ProbeOnLoop&) = delete;
  ProbeOnLoop& operator=(const ProbeOnLoop&) = delete;

  void ask() {
    LoopLock lock(loop_.get());
    probe_->ask();
  }
  // The answers once there are `count` of them, or all that came within `timeout`.
  std::vector<std::string> answers(std::size_t count, std::chrono::milliseconds timeout) {
    LoopLock lock(loop_.get());
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (answers_.size() < count && std::chrono::steady_clock::now() < until) {
      // The loop's own lock is released while waiting; a short timed wait keeps the timeout.
      pa_threaded_mainloop_unlock(loop_.get());
      std::this_thread::sleep_for(10ms);
      pa_threaded_mainloop_lock(loop_.get());
    }
    return answers_;
  }
  void endOnAnswer() { endOnAnswer_ = true; }

 private:
  void probeAnswered(const std::string& sink) override {
    answers_.push_back(sink);
    if (endOnAnswer_) probe_->end();
  }

  ThreadedMainloopPtr loop_;
  std::optional<LoopGraveyard> graveyard_;
  std::optional<DefaultProbe> probe_;
  std::vector<std::string> answers_;
  bool endOnAnswer_ = false;
};

class DefaultProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.address();
    previous_ = std::getenv("PULSE_SERVER") != nullptr ? std::getenv("PULSE_SERVER") : "";
  }
  void TearDown() override {
    if (previous_.empty()) {
      unsetenv("PULSE_SERVER");
    } else {
      setenv("PULSE_SERVER", previous_.c_str(), 1);
    }
  }

  test::SoundServer server_;
  std::string previous_;
};

TEST_F(DefaultProbeTest, NamesTheDefaultAsTheServerHasItNow) {
  ProbeOnLoop probe(server_.address());
  probe.ask();
  EXPECT_EQ(probe.answers(1, 10s), std::vector<std::string>{"kavren_a"});
  server_.pactl("set-default-sink kavren_b");
  probe.ask();
  EXPECT_EQ(probe.answers(2, 10s), (std::vector<std::string>{"kavren_a", "kavren_b"}));
}

TEST_F(DefaultProbeTest, AQuestionAskedWhileOneIsOnItsWayIsAskedAfterIt) {
  ProbeOnLoop probe(server_.address());
  probe.ask();
  probe.ask();
  probe.ask();
  // The two later ones are one question, asked once the first is answered.
  EXPECT_EQ(probe.answers(2, 10s), (std::vector<std::string>{"kavren_a", "kavren_a"}));
  EXPECT_EQ(probe.answers(3, 500ms).size(), 2U);
}

TEST_F(DefaultProbeTest, EndedInsideItsAnswerItTellsNothingMore) {
  ProbeOnLoop probe(server_.address());
  probe.endOnAnswer();
  probe.ask();
  probe.ask();
  EXPECT_EQ(probe.answers(1, 10s), std::vector<std::string>{"kavren_a"});
  probe.ask();
  EXPECT_EQ(probe.answers(2, 500ms).size(), 1U);
}

TEST_F(DefaultProbeTest, NoServerAnswersNothingAndTheNextQuestionTriesAgain) {
  test::TempDir dir;
  ProbeOnLoop probe("unix:" + dir.file("no-server-here"));
  probe.ask();
  EXPECT_TRUE(probe.answers(1, 500ms).empty());
  setenv("PULSE_SERVER", server_.address().c_str(), 1);
  probe.ask();
  EXPECT_EQ(probe.answers(1, 10s), std::vector<std::string>{"kavren_a"});
}

}  // namespace
}  // namespace kavren::pulse
