// The PulseAudio capture service against a real, private sound server (tests/support/
// pulse_server.sh, started by the test fixture): two null outputs, kavren_a (the default) and
// kavren_b, whose monitors carry exactly what pacat plays into them.
#include "platform/linux/pulse_capture_service.h"

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/server_connection.h"
#include "platform/pcm_view.h"
#include "platform/serial_queue.h"
#include "support/allocation_counter.h"
#include "support/child_process.h"
#include "support/file_descriptor.h"
#include "support/player.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"
#include "support/tone.h"
#include "support/wav_reader.h"

namespace kavren::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000;
constexpr AudioFormat kDelivered{kRate, 2, SampleType::Float32, true};
const auto kFragment = StreamSettings{}.fragment;

// A value handed to a callback once, awaited with a timeout; later calls are counted.
template <class T>
class Outcome {
 public:
  std::function<void(T)> callback() {
    return [state = state_](T value) {
      std::lock_guard lock(state->mutex);
      ++state->calls;
      if (!state->value) state->value.emplace(std::move(value));
      state->ready.notify_all();
    };
  }
  std::optional<T> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return state_->value.has_value(); });
    return state_->value;
  }
  int calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    int calls = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using Done = std::optional<Error>;

// Keeps every delivered frame, as the recorder's output would write it.
class Recording final : public StreamOutput {
 public:
  void didOutputSampleBuffer(Stream&, const SampleBuffer& buffer, OutputType type) override {
    // What this double allocates is not the service's doing.
    test::AllocationCount::exemptThisThread();
    std::lock_guard lock(mutex_);
    ++calls_;
    if (closed_) ++late_;
    const auto format = buffer.formatDescription();
    const auto list = buffer.borrowAudioBufferList();
    const auto view =
        buffer.isValid() && format && list ? makePcmView(*format, *list) : std::nullopt;
    if (type != OutputType::Audio || !view || view->format != kDelivered) {
      ++unusable_;
      return;
    }
    const auto* data = static_cast<const float*>(view->buffers[0].data);
    if (samples_.empty()) {
      firstAt_ = Clock::now();
      firstFrames_ = view->frameLength;
    }
    samples_.insert(samples_.end(), data, data + std::size_t{view->frameLength} * 2);
    arrived_.notify_all();
  }

  // Returns once the next buffer has arrived: a point of known phase in the stream's delivery
  // cycle.
  bool waitForNextDelivery(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const int before = calls_;
    return arrived_.wait_for(lock, timeout, [&] { return calls_ > before; });
  }
  bool waitForFrames(std::size_t frames, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return samples_.size() / 2 >= frames; });
  }
  std::size_t frames() const {
    std::lock_guard lock(mutex_);
    return samples_.size() / 2;
  }
  // From now on every delivery is a fault.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  int late() const {
    std::lock_guard lock(mutex_);
    return late_;
  }
  // When the first buffer came and how much it held: the timeline the rest follows.
  std::pair<Clock::time_point, std::size_t> first() const {
    std::lock_guard lock(mutex_);
    return {firstAt_, firstFrames_};
  }
  int unusable() const {
    std::lock_guard lock(mutex_);
    return unusable_;
  }
  std::vector<float> channel(int which) const {
    std::lock_guard lock(mutex_);
    std::vector<float> out(samples_.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = samples_[2 * i + which];
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<float> samples_;
  Clock::time_point firstAt_{};
  std::size_t firstFrames_ = 0;
  int calls_ = 0;
  int late_ = 0;
  int unusable_ = 0;
  bool closed_ = false;
};

class Failures final : public StreamDelegate {
 public:
  void didStopWithError(Stream&, const Error& error) override {
    std::lock_guard lock(mutex_);
    ++count_;
    last_ = error;
    reported_.notify_all();
  }
  bool waitForOne(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return reported_.wait_for(lock, timeout, [&] { return count_ > 0; });
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  Error last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  void didChangeDevice(Stream&, const CaptureTarget& device, std::uint64_t) override {
    std::lock_guard lock(mutex_);
    devices_.push_back(device.id + " / " + device.name);
  }
  std::vector<std::string> devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
  }

 private:
  std::vector<std::string> devices_;
  mutable std::mutex mutex_;
  std::condition_variable reported_;
  int count_ = 0;
  Error last_;
};

// Where a tone is, the loud samples beyond a tenth of its half-scale amplitude.
test::ToneSpan findTone(std::span<const float> samples) {
  return test::findTone(samples, 0.05, kRate);
}

double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// The longest stretch inside the tone where it went quiet, in seconds.
double longestDropout(std::span<const float> samples, test::ToneSpan span, double frequency) {
  // A sine at half scale exceeds 0.05 within a sixtieth of a period of every zero crossing.
  return test::longestGap(samples, span, 0.05, static_cast<std::size_t>(kRate / frequency / 2) + 1);
}

// The largest departure from what the two samples before predict for a sine of `frequency`,
// clear of the tone's edges: about the float rounding for a clean tone, a sizeable
// part of the amplitude where audio was dropped, repeated or padded with silence.
double worstGlitch(std::span<const float> samples, test::ToneSpan span, double frequency) {
  const std::span<const float> tone = span.of(samples);
  if (tone.size() < 8) return 0;
  return test::worstSineGlitch(tone.subspan(2, tone.size() - 6), frequency, kRate);
}

// Each channel a sine of its own frequency at half scale, or silence for 0 Hz.
std::string writeTone(const test::TempDir& dir, double secondsLong, double left, double right) {
  return test::writeTone(dir.file("tone.f32"), secondsLong, {left, 0.5}, {right, 0.5});
}

class PulseCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::AllocationCount::exemptThisThread();
    if (std::getenv("PULSE_SERVER") == nullptr) {
      GTEST_SKIP() << "PULSE_SERVER is not set: run through ctest, which starts a private server";
    }
    server_ = std::getenv("PULSE_SERVER");
    onPipeWire_ = test::isPipeWire(server_);
    pactl("set-default-sink kavren_a");
    pactl("suspend-sink kavren_a 0");
    pactl("suspend-sink kavren_b 0");
    service_ = std::make_unique<PulseCaptureService>();
  }

  // A new stream's worth of doubles, for each case of a table.
  void freshCase() {
    stream_.reset();
    recording_ = std::make_unique<Recording>();
    failures_ = std::make_unique<Failures>();
  }

  void TearDown() override {
    if (stream_) {
      Outcome<Done> stopped;
      stream_->stopCapture(stopped.callback());
      stopped.wait(3s);
    }
    stream_.reset();
    service_.reset();
    if (!server_.empty()) pactl("set-default-sink kavren_a");
  }

  std::string pactl(const std::string& arguments) const { return test::pactl(server_, arguments); }

  // pacat plays the file to the shared server's default output.
  std::unique_ptr<test::ChildProcess> play(const std::string& path) const {
    return test::startPlayer(server_, path, test::desktopPlayer(onPipeWire_));
  }

  Result<ShareableContent> listOutputs() {
    Outcome<Result<ShareableContent>> content;
    service_->getShareableContent(false, false, content.callback());
    auto result = content.wait(5s);
    if (!result) return Error{"test", 0, "getShareableContent never completed"};
    EXPECT_EQ(content.calls(), 1);
    return *result;
  }

  std::shared_ptr<PulseStream> makeStream(const std::string& sink = "kavren_a") {
    auto stream = std::dynamic_pointer_cast<PulseStream>(
        service_->makeStream(CaptureTarget{sink, sink}, StreamConfiguration{}, *failures_));
    EXPECT_EQ(stream->addStreamOutput(*recording_, OutputType::Audio, queue_), std::nullopt);
    return stream;
  }

  // Starts recording `sink` (the default output, unless another is named) and returns once
  // audio flows.
  void startRecording(const std::string& sink = "kavren_a") {
    stream_ = makeStream(sink);
    Outcome<Done> started;
    stream_->startCapture(started.callback());
    const auto result = started.wait(5s);
    ASSERT_TRUE(result.has_value()) << "the start never completed";
    ASSERT_EQ(*result, std::nullopt) << (*result)->description;
    // An idle null sink renders two seconds ahead, so its first fragment may take that long,
    // and a float stream's first delivery of silence on PulseAudio up to a fragment more.
    ASSERT_TRUE(recording_->waitForFrames(1, 5s)) << "no audio arrived";
  }

  // Stops and returns how long the completion took.
  Clock::duration stopRecording() {
    const auto asked = Clock::now();
    Outcome<Done> stopped;
    stream_->stopCapture(stopped.callback());
    const auto result = stopped.wait(3s);
    const auto took = Clock::now() - asked;
    EXPECT_TRUE(result.has_value()) << "the stop never completed";
    recording_->close();
    EXPECT_EQ(stopped.calls(), 1);
    return took;
  }

  // Declared before the stream so that they outlive it, as the boundary requires.
  SerialQueue queue_{"kavren.audio"};
  std::unique_ptr<Recording> recording_ = std::make_unique<Recording>();
  std::unique_ptr<Failures> failures_ = std::make_unique<Failures>();
  std::unique_ptr<PulseCaptureService> service_;
  std::shared_ptr<PulseStream> stream_;
  test::TempDir dir_;
  // The shared server, PulseAudio's own or PipeWire's.
  std::string server_;
  bool onPipeWire_ = false;
};

// A Linux user is told which output was recorded and what to look at there, never the macOS
// permission advice.
TEST(NoAudioAdvice, NamesTheOutputAndWhatToCheckOnLinux) {
  struct Case {
    NoAudio situation;
    std::string name;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {NoAudio::NoBuffers,
       "Built-in Audio Analog Stereo",
       {"\"Built-in Audio Analog Stereo\"", "suspended", "pactl list short sinks"}},
      {NoAudio::NoneConverted,
       "Built-in Audio Analog Stereo",
       {"\"Built-in Audio Analog Stereo\"", "format", "pactl list sinks", "pactl info"}},
      {NoAudio::OnlySilence,
       "Built-in Audio Analog Stereo",
       {"\"Built-in Audio Analog Stereo\"", "nothing is playing", "another output", "muted",
        "pactl list sink-inputs", "sound settings"}},
      // No output left: nothing to name, and the silence is the reason.
      {NoAudio::OnlySilence, "", {"no audio output device", "pactl list short sinks"}},
      {NoAudio::NoBuffers, "", {"no audio output device"}},
      {NoAudio::NoneConverted, "", {"the default output", "pactl list sinks"}},
  };
  for (const Case& c : cases) {
    const std::string text = noAudioAdvice(c.situation, {"sink", c.name});
    for (const std::string& mention : c.mentions) {
      EXPECT_NE(text.find(mention), std::string::npos) << "\"" << mention << "\" missing: " << text;
    }
    for (const char* macOnly : {"Screen & System Audio", "Ondalo", "\"\""}) {
      EXPECT_EQ(text.find(macOnly), std::string::npos) << text;
    }
  }
}

TEST_F(PulseCaptureTest, ListsEveryOutputWithTheDefaultFirst) {
  for (const std::string defaultSink : {"kavren_a", "kavren_b"}) {
    pactl("set-default-sink " + defaultSink);
    auto content = listOutputs();
    ASSERT_TRUE(content) << content.error().description;
    const auto& outputs = content.value().displays;
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].id, defaultSink);
    EXPECT_EQ(outputs[0].name, defaultSink == "kavren_a" ? "Kavren_A" : "Kavren_B");
    EXPECT_NE(outputs[1].id, defaultSink);
  }
  EXPECT_EQ(service_->noTargetDescription(), "No audio output found");
}

// The recorder asks for the output the listing put first, the default; if the default changes
// before the stream starts, the recording is of the new default, says so, and goes on following.
TEST_F(PulseCaptureTest, TheListedDefaultStandsForTheDefaultWhenTheStreamStarts) {
  auto content = listOutputs();
  ASSERT_TRUE(content) << content.error().description;
  ASSERT_EQ(content.value().displays.front().id, "kavren_a");
  pactl("set-default-sink kavren_b");
  startRecording(content.value().displays.front().id);
  EXPECT_EQ(stream_->sourceName(), "kavren_b.monitor");
  EXPECT_EQ(failures_->devices(), std::vector<std::string>{"kavren_b / Kavren_B"});

  pactl("set-default-sink kavren_a");
  const auto deadline = Clock::now() + 5s;
  while (stream_->sourceName() != "kavren_a.monitor" && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(stream_->sourceName(), "kavren_a.monitor") << "the recording does not follow";
}

// An output recorded by name is only ever recorded from its own monitor: moved elsewhere (as the
// server does when the output goes away, maybe onto a microphone), it records silence, and
// the owner hears of both moves.
TEST_F(PulseCaptureTest, AnOutputAskedForByNameIsNeverRecordedFromAnotherSource) {
  if (onPipeWire_) {
    // Moves made by hand with pactl are carried out there late, not at all, or undone again
    // (all three seen in runs here), so they cannot stand in for the server's own.
    GTEST_SKIP() << "PipeWire does not carry out a hand-made move reliably";
  }
  // The tone plays on the default output; the one recorded stays quiet throughout.
  auto player = play(writeTone(dir_, 4.0, 800, 800));
  startRecording("kavren_b");
  const std::string index = std::to_string(stream_->streamIndex());

  pactl("move-source-output " + index + " kavren_a.monitor");
  std::this_thread::sleep_for(1200ms);
  pactl("move-source-output " + index + " kavren_b.monitor");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(stream_->sourceName(), "kavren_b.monitor");
  stopRecording();

  EXPECT_EQ(failures_->devices(), (std::vector<std::string>{" / ", "kavren_b / Kavren_B"}));
  const std::vector<float> samples = recording_->channel(0);
  float loudest = 0;
  for (const float sample : samples) loudest = std::max(loudest, std::abs(sample));
  EXPECT_LT(loudest, 0.01f) << "the other output's tone was recorded";
}

TEST_F(PulseCaptureTest, WithoutAServerListingAndStartingFailWithTheReason) {
  const std::string previous = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + dir_.file("no-server-here")).c_str(), 1);

  auto content = listOutputs();
  auto stream = makeStream();
  Outcome<Done> started;
  const auto startedAt = std::chrono::steady_clock::now();
  stream->startCapture(started.callback());
  const auto start = started.wait(5s);
  const auto failedAfter = std::chrono::steady_clock::now() - startedAt;
  setenv("PULSE_SERVER", previous.c_str(), 1);
  // Every wait is taken before the start gives up, each at least half of its value: a refusal
  // counted twice would skip some of them.
  std::chrono::milliseconds leastWait{0};
  for (const auto wait : ServerConnection::kRetryWaits) leastWait += wait / 2;
  EXPECT_GE(failedAfter, leastWait);

  ASSERT_FALSE(content);
  ASSERT_TRUE(start.has_value());
  ASSERT_TRUE(start->has_value()) << "started without a server";
  for (const Error& error : {content.error(), **start}) {
    EXPECT_EQ(error.description, "Cannot connect to the sound server: Connection refused");
  }
  EXPECT_EQ(failures_->count(), 0);
}

// A server whose listen queue is full turns new connections away, which libpulse reports as it
// reports no server at all; it happens when many clients connect in the same instant. The
// queue here is a socket that never accepts, filled up, until a moment later the path leads
// to the real server instead.
TEST_F(PulseCaptureTest, AServerTooBusyToAcceptIsTriedAgain) {
  const std::string previous = std::getenv("PULSE_SERVER");
  ASSERT_EQ(previous.rfind("unix:", 0), 0U) << previous;
  const std::string busyPath = dir_.file("busy");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(busyPath.size(), sizeof address.sun_path);
  busyPath.copy(address.sun_path, busyPath.size());
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);

  std::vector<test::FileDescriptor> queued;
  queued.emplace_back(socket(AF_UNIX, SOCK_STREAM, 0));
  const int listener = queued.back().get();
  ASSERT_EQ(bind(listener, raw, sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  for (bool full = false; !full;) {
    queued.emplace_back(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    full = connect(queued.back().get(), raw, sizeof address) != 0;
    ASSERT_TRUE(!full || errno == EAGAIN) << std::strerror(errno);
    ASSERT_LT(queued.size(), 64U) << "the queue never fills";
  }

  setenv("PULSE_SERVER", ("unix:" + busyPath).c_str(), 1);
  Outcome<Result<ShareableContent>> content;
  service_->getShareableContent(false, false, content.callback());
  stream_ = makeStream();
  Outcome<Done> started;
  stream_->startCapture(started.callback());
  // Long enough for the first attempts to be refused, well inside the retries.
  std::this_thread::sleep_for(60ms);
  const std::string link = dir_.file("busy.link");
  ASSERT_EQ(symlink(previous.substr(5).c_str(), link.c_str()), 0);
  ASSERT_EQ(rename(link.c_str(), busyPath.c_str()), 0);
  const auto listed = content.wait(5s);
  const auto start = started.wait(5s);
  setenv("PULSE_SERVER", previous.c_str(), 1);

  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(*listed) << listed->error().description;
  EXPECT_EQ(listed->value().displays.size(), 2U);
  ASSERT_TRUE(start.has_value());
  ASSERT_EQ(*start, std::nullopt) << (*start)->description;
  EXPECT_TRUE(recording_->waitForFrames(1, 3s)) << "no audio arrived";
}

// Two channels with different content show that the server neither swaps nor mixes them, and
// that the whole tone, up to its last sample, is in the recording once the stop completes,
// although the stop came right after the tone's end, with its last fragment still in the
// server.
TEST_F(PulseCaptureTest, DeliversAToneWholeInBothChannelsUpToTheStop) {
  struct Case {
    const char* name;
    double left;  // Hz; 0 for silence
    double right;
  };
  for (const Case& c : {Case{"different tones", 600, 1000}, Case{"right only", 0, 1000}}) {
    SCOPED_TRACE(c.name);
    freshCase();
    startRecording();
    constexpr double kToneSeconds = 1.5;
    auto player = play(writeTone(dir_, kToneSeconds, c.left, c.right));
    ASSERT_TRUE(test::playsToTheEnd(*player, 10s)) << player->stderrText();
    SCOPED_TRACE("the player ran dry " + std::to_string(test::playerUnderruns(*player)) +
                 " times, its end included");
    const auto stopTook = stopRecording();
    EXPECT_LT(stopTook, 1s);
    EXPECT_EQ(recording_->unusable(), 0);

    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(side == 0 ? "left" : "right");
      const std::vector<float> samples = recording_->channel(side);
      const double frequency = side == 0 ? c.left : c.right;
      const test::ToneSpan span = findTone(samples);
      if (frequency == 0) {
        EXPECT_EQ(span.end, 0u) << "sound in a silent channel";
        continue;
      }
      // A few milliseconds go at the edges: the loud samples sit up to a quarter period inside
      // the tone, and the server starts a new player with a short ramp. A lost fragment would
      // be a hundred times more.
      EXPECT_NEAR(span.durationSeconds(), kToneSeconds, 0.01);
      EXPECT_NEAR(test::zeroCrossingFrequency(span.of(std::span<const float>(samples)), kRate),
                  frequency, 1.0);
      EXPECT_LT(worstGlitch(samples, span, frequency), 0.01) << "audio missing inside the tone";
    }
    stream_.reset();
  }
}

// Users switch outputs mid-meeting. The switch is made at two points of the delivery cycle:
// just after a buffer went out, and just before the next (every fragment while a player keeps
// the server sending small packets), when the stream holds nearly a delivery's worth on top of
// what the old output sends at the switch.
TEST_F(PulseCaptureTest, FollowsTheDefaultOutputWithoutAGap) {
  // PipeWire relinks a moved stream at its graph's next cycle (1024 frames, 21.3 ms), and now
  // and then the one after: that much silence, and as much of the tone, whoever moves the
  // stream (pacat moved by the session manager shows the same); a standby already on the new
  // output leaves out the silence but not the lost cycles. PulseAudio leaves a few
  // milliseconds, but about one switch in a hundred 15-20 ms of silence and up to 28 ms more
  // tone, with all of the old output's silence cut. What this is for is a fragment (600 ms).
  const double allowedDropout = onPipeWire_ ? 0.05 : 0.03;
  const double allowedToneError = onPipeWire_ ? 0.05 : 0.04;
  struct Case {
    const char* name;
    std::chrono::milliseconds afterDelivery;
  };
  for (const Case& c :
       {Case{"early in the fragment", 10ms}, Case{"late in the fragment", kFragment - 20ms}}) {
    SCOPED_TRACE(c.name);
    freshCase();
    startRecording();
    // A 20 ms player moved onto a null output whose only stream asks for a long latency (here
    // the standby) loses part of what that output renders next, on every monitor alike: with
    // pacat recordings on both monitors, 13 ms when the one on the new output asks for 20 ms,
    // 90 ms at 100 ms, 230 ms at 600 ms; 40-50 ms of the tone here on a loaded two-core
    // machine. That is the server's loss, not the follow's, so the new output first gets a
    // player's pace from a player of silence.
    std::unique_ptr<test::ChildProcess> keeper;
    if (!onPipeWire_) {
      keeper = test::startPlayer(server_,
                                 test::writeTone(dir_.file("silence.f32"), 8.0, {800, 0}, {800, 0}),
                                 test::desktopPlayer(false), "kavren_b");
    }
    // The tone goes to the default output and the server moves it along with the default.
    auto player = play(writeTone(dir_, 3.0, 800, 800));
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(recording_->waitForNextDelivery(2s));
    std::this_thread::sleep_for(c.afterDelivery);
    pactl("set-default-sink kavren_b");
    ASSERT_TRUE(test::playsToTheEnd(*player, 10s)) << player->stderrText();
    EXPECT_EQ(stream_->sourceName(), "kavren_b.monitor");
    // The owner hears of the move once, with the output's name and description.
    EXPECT_EQ(failures_->devices(), std::vector<std::string>{"kavren_b / Kavren_B"});
    stopRecording();
    pactl("set-default-sink kavren_a");

    EXPECT_EQ(failures_->count(), 0);
    const std::vector<float> samples = recording_->channel(0);
    const test::ToneSpan span = findTone(samples);
    const double dropout = longestDropout(samples, span, 800);
    RecordProperty(std::string("dropout_ms ") + c.name, static_cast<int>(dropout * 1000));
    RecordProperty(std::string("tone_ms ") + c.name,
                   static_cast<int>(span.durationSeconds() * 1000));
    // The old output, once the tone has left it, renders a fragment of silence ahead at once;
    // that stretch is the new output's to fill, so none of it may reach the recording. What is
    // left is the few round trips between the server moving the tone and the stream reaching
    // the new output, which meanwhile plays unheard: a few milliseconds.
    EXPECT_LT(dropout, allowedDropout) << "silence in the switch: " << dropout * 1000 << " ms";
    EXPECT_NEAR(span.durationSeconds(), 3.0, allowedToneError)
        << "part of the tone lost or doubled: it spans " << span.begin / kRate << "-"
        << span.end / kRate << " s of the recording's " << samples.size() / kRate
        << " s; the player ran dry " << test::playerUnderruns(*player)
        << " times, its end included";
    stream_.reset();
  }
}

// Suspending the output stops its monitor; nothing arrives, which is what the recorder's "no
// buffers" diagnosis needs to see, and the recording picks up again on resume.
TEST_F(PulseCaptureTest, ASuspendedOutputDeliversNothingUntilResumed) {
  if (onPipeWire_) {
    // PipeWire resumes a suspended node as soon as a stream links to it.
    GTEST_SKIP() << "a PipeWire output cannot be kept suspended under a recording";
  }
  startRecording();
  pactl("suspend-sink kavren_a 1");
  // What was already on its way may still land.
  std::this_thread::sleep_for(kFragment + 200ms);
  const std::size_t before = recording_->frames();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(recording_->frames(), before);

  pactl("suspend-sink kavren_a 0");
  EXPECT_TRUE(recording_->waitForFrames(before + 1, 3s)) << "nothing after the resume";
  EXPECT_EQ(failures_->count(), 0);
}

TEST_F(PulseCaptureTest, StopCompletesPromptlyAndEndsDelivery) {
  enum class When { BeforeStart, WhileStarting, WhileRecording };
  for (const When when : {When::BeforeStart, When::WhileStarting, When::WhileRecording}) {
    SCOPED_TRACE(static_cast<int>(when));
    freshCase();
    Outcome<Done> started;
    if (when == When::WhileRecording) {
      startRecording();
    } else {
      stream_ = makeStream();
      if (when == When::WhileStarting) stream_->startCapture(started.callback());
    }
    const auto asked = Clock::now();
    EXPECT_LT(stopRecording(), 700ms);
    if (when == When::WhileRecording) {
      // Fragments arrive on the first one's timeline; the one the server was gathering when the
      // stop came must be in the recording too.
      const auto [firstAt, firstFrames] = recording_->first();
      const double due = static_cast<double>(firstFrames) + seconds(asked - firstAt) * kRate;
      EXPECT_GE(static_cast<double>(recording_->frames()), due - 0.02 * kRate)
          << "the stop lost what played just before it";
    }
    if (when == When::WhileStarting) {
      const auto start = started.wait(1s);
      ASSERT_TRUE(start.has_value()) << "a start cut short never completed";
      EXPECT_TRUE(start->has_value()) << "a start cut short reported success";
    }
    std::this_thread::sleep_for(kFragment * 2);
    EXPECT_EQ(recording_->late(), 0) << "audio delivered after the stop completed";
    EXPECT_EQ(failures_->count(), 0);
    stream_.reset();
  }
}

// A recording of the default that starts with no output at all records silence at wall-clock
// pace from the start, and takes up the first output that becomes the default. On a private
// server, whose outputs it may take away.
TEST(PulseCaptureWithoutOutputTest, StartsWithSilenceAndTakesUpTheFirstDefault) {
  const char* shared = std::getenv("PULSE_SERVER");
  if (shared == nullptr) GTEST_SKIP() << "PULSE_SERVER is not set: run through ctest";
  const std::string sharedAddress = shared;
  // PipeWire's own dummy output would stand in for the outputs taken away.
  test::SoundServer server(
      test::isPipeWire(sharedAddress) ? test::ServerKind::PipeWire : test::ServerKind::PulseAudio,
      test::DummyOutput::None);
  ASSERT_TRUE(server.running()) << server.address();
  std::istringstream modules(server.pactl("list short modules"));
  for (std::string line; std::getline(modules, line);) {
    if (line.find("sink_name=kavren_") != std::string::npos) {
      server.pactl("unload-module " + line.substr(0, line.find('\t')));
    }
  }
  ASSERT_EQ(server.pactl("list short sinks"), "");
  setenv("PULSE_SERVER", server.address().c_str(), 1);
  struct RestoreServer {
    std::string address;
    ~RestoreServer() { setenv("PULSE_SERVER", address.c_str(), 1); }
  } restore{sharedAddress};

  SerialQueue queue{"kavren.audio"};
  Recording recording;
  Failures failures;
  PulseCaptureService service;
  auto stream = std::dynamic_pointer_cast<PulseStream>(
      service.makeStream(CaptureTarget{}, StreamConfiguration{}, failures));
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->addStreamOutput(recording, OutputType::Audio, queue), std::nullopt);
  Outcome<Done> started;
  stream->startCapture(started.callback());
  const auto result = started.wait(5s);
  ASSERT_TRUE(result.has_value()) << "the start never completed";
  ASSERT_EQ(*result, std::nullopt) << (*result)->description;
  const auto startedAt = Clock::now();
  EXPECT_EQ(stream->sourceName(), "");

  // Silence for the time, delivered a fragment at a time.
  ASSERT_TRUE(recording.waitForFrames(static_cast<std::size_t>(kRate), 3s));
  const double recorded = static_cast<double>(recording.frames()) / kRate;
  const double elapsed = seconds(Clock::now() - startedAt);
  EXPECT_LT(recorded, elapsed + 0.05) << "more silence than time passed";
  EXPECT_GT(recorded, elapsed - seconds(kFragment) - 0.1) << "silence short of the time";

  server.pactl(
      "load-module module-null-sink sink_name=kavren_c rate=48000 channels=2 "
      "sink_properties=device.description=Kavren_C");
  server.pactl("set-default-sink kavren_c");
  const auto deadline = Clock::now() + 5s;
  while (stream->sourceName() != "kavren_c.monitor" && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(stream->sourceName(), "kavren_c.monitor") << "the first default is not taken up";

  Outcome<Done> stopped;
  stream->stopCapture(stopped.callback());
  EXPECT_TRUE(stopped.wait(3s).has_value()) << "the stop never completed";
  EXPECT_EQ(failures.devices(), std::vector<std::string>{"kavren_c / Kavren_C"});
  EXPECT_EQ(failures.count(), 0);
  const std::vector<float> samples = recording.channel(0);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0; }));
  stream.reset();
}

// Buffers come many times a second for hours; the steady path must not touch the heap.
TEST_F(PulseCaptureTest, DeliveringABufferAllocatesNothing) {
  startRecording();
  const std::size_t before = recording_->frames();
  long allocations = 0;
  {
    const test::AllocationCount counting;
    std::this_thread::sleep_for(kFragment * 5);
    allocations = counting.count();
  }
  EXPECT_GT(recording_->frames(), before) << "nothing was delivered while counting";
  EXPECT_EQ(allocations, 0);
}

// A recording that dies on its own is reported once, with the server's reason, and nothing
// comes after the report.
TEST_F(PulseCaptureTest, ARecordingThatDiesIsReportedOnce) {
  // A private server of the same kind as the shared one.
  const auto kind = onPipeWire_ ? test::ServerKind::PipeWire : test::ServerKind::PulseAudio;
  // A crash and an orderly shutdown of the server look different on the wire.
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    freshCase();
    const test::SoundServer doomed(kind);
    ASSERT_TRUE(doomed.running()) << doomed.address();
    setenv("PULSE_SERVER", doomed.address().c_str(), 1);
    startRecording();
    ASSERT_EQ(::kill(doomed.pid(), signal), 0);
    ASSERT_TRUE(failures_->waitForOne(3s)) << "the death went unreported";
    recording_->close();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(failures_->count(), 1);
    EXPECT_EQ(recording_->late(), 0);
    EXPECT_NE(failures_->last().description.find(pa_strerror(PA_ERR_CONNECTIONTERMINATED)),
              std::string::npos)
        << failures_->last().description;

    // Stopping a dead recording still completes, and still reports nothing more.
    Outcome<Done> stopped;
    stream_->stopCapture(stopped.callback());
    EXPECT_TRUE(stopped.wait(1s).has_value());
    EXPECT_EQ(failures_->count(), 1);
    stream_.reset();
    setenv("PULSE_SERVER", server_.c_str(), 1);
  }
}

}  // namespace
}  // namespace kavren::pulse
