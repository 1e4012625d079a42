// Outputs a host hands the recorder besides a plain file: standard descriptors it left closed
// (the recording must never become one of them), and a FIFO that a live transcriber reads as
// the recording goes. Both binaries: the simulated one plays an exact sine, the real one
// records a tone played into a private sound server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "reliability/recorder_run.h"
#include "reliability/sound_server.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kSecondOfBytes = 32000;

std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t u16At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::vector<std::int16_t> samples((bytes.size() - std::min(from, bytes.size())) / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(bytes[from + 2 * i] | (bytes[from + 2 * i + 1] << 8));
  }
  return samples;
}

// An event line (or any JSON) that landed among the samples.
bool holdsEventText(const std::vector<std::uint8_t>& bytes) {
  const std::string needle = "\"event\"";
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

bool isProduct(const std::string& binary) {
  return binary == kProduct;
}

std::string binaryName(const std::string& binary) {
  return isProduct(binary) ? "Product" : "Sim";
}

// What the recorder hears: the simulated service's default sine (440 Hz at half scale, the
// same as the tone), or the tone played into a private server for the real binary.
class Audio {
 public:
  explicit Audio(const std::string& binary) : binary_(binary) {
    if (!isProduct(binary)) return;
    server_ = std::make_unique<SoundServer>();
    if (!server_->running()) return;
    player_ = server_->play(writeTone(server_->file("tone.f32"), kToneFrequency, 15));
    options_.environment = {server_->environment()};
  }

  bool ready() const { return !server_ || server_->running(); }
  const std::string& binary() const { return binary_; }
  ChildOptions options() const { return options_; }

  void expectTone(std::span<const std::int16_t> samples, const std::string& what) {
    if (player_) {
      expectWholeTone(samples, what, *player_);
      return;
    }
    SCOPED_TRACE(what);
    ASSERT_GT(samples.size(), 1600U) << "less than a tenth of a second of audio";
    EXPECT_NEAR(dominantFrequency(samples, 16000), kToneFrequency, 5);
    EXPECT_NEAR(rms(samples), kToneRms, 0.01);
    EXPECT_LT(worstSineGlitch(samples, kToneFrequency, 16000), 0.005);
    EXPECT_LE(longestQuietRun(samples, 64), 2U);
  }

 private:
  std::string binary_;
  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<ChildProcess> player_;
  ChildOptions options_;
};

bool waitForFileBytes(const std::string& path, std::uintmax_t bytes) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::error_code notYet;
    const std::uintmax_t size = std::filesystem::file_size(path, notYet);
    if (!notYet && size >= bytes) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct ClosedCase {
  const char* name;
  int fd;
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
  *os << c.name;
}

class ClosedStandardStreamTest
    : public ::testing::TestWithParam<std::tuple<std::string, ClosedCase>> {};

TEST_P(ClosedStandardStreamTest, TheFileHoldsOnlyItsHeaderAndTheAudio) {
  const auto& [binary, c] = GetParam();
  Audio audio(binary);
  ASSERT_TRUE(audio.ready());
  TempDir dir;
  const std::string wavPath = dir.file("out.wav");
  ChildOptions options = audio.options();
  options.closedDescriptors = {c.fd};
  // The sound library's own messages, as its warnings would be, on standard error.
  options.environment.emplace_back("PULSE_LOG=4");
  RecorderRun run(binary, {wavPath}, options);

  if (c.fd != STDIN_FILENO) {
    // With its output closed the host cannot see "started": the file growing shows it.
    ASSERT_TRUE(waitForFileBytes(wavPath, 44 + 2 * kSecondOfBytes)) << run.summary();
    run.child->write("stop\n");
  }
  // A closed input is the end of input: the recording stops at once, as the host asked.
  const std::optional<ExitStatus> status = run.finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "exit status 0") << run.summary();

  const std::vector<std::uint8_t> bytes = readBytes(wavPath);
  EXPECT_EQ(wavProblem(bytes), "");
  EXPECT_FALSE(holdsEventText(bytes)) << "event lines were written into the recording";
  if (c.fd == STDOUT_FILENO) {
    EXPECT_TRUE(run.events.empty()) << run.summary();
  } else {
    const std::vector<Event> stopped = run.all("stopped");
    ASSERT_EQ(stopped.size(), 1U) << run.summary();
    EXPECT_EQ(stopped[0].value["samples"], (bytes.size() - 44) / 2);
    EXPECT_TRUE(run.all("error").empty()) << run.summary();
  }
  if (c.fd != STDIN_FILENO) {
    audio.expectTone(body(samplesOf(bytes, 44), true), "the recording");
  }
}

INSTANTIATE_TEST_SUITE_P(Binaries, ClosedStandardStreamTest,
                         ::testing::Combine(::testing::Values(kProduct, kSim),
                                            ::testing::Values(ClosedCase{"Input", STDIN_FILENO},
                                                              ClosedCase{"Output", STDOUT_FILENO},
                                                              ClosedCase{"Error", STDERR_FILENO})),
                         [](const auto& info) {
                           return binaryName(std::get<0>(info.param)) + "Closed" +
                                  std::get<1>(info.param).name;
                         });

// A transcriber on the far end of a FIFO: opened before the recorder (it would not open
// otherwise), reading and decoding what arrives, and optionally leaving early.
class LiveReader {
 public:
  explicit LiveReader(const std::string& path, std::size_t leaveAfterSampleBytes = SIZE_MAX)
      : leaveAfter_(leaveAfterSampleBytes) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Non-blocking: a FIFO's reader otherwise waits in open() for the writer.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~LiveReader() {
    quit_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LiveReader(const LiveReader&) = delete;
  LiveReader& operator=(const LiveReader&) = delete;

  // A reader that stops taking anything, as a transcriber that has hung; the pipe shrunk to
  // its least, so that it fills within a fraction of a second of audio.
  void stall() {
    stalled_ = true;
    capacity_ = ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  }
  void resume() { stalled_ = false; }
  // Until samples wait in the pipe that the reader has not taken: a second of audio after the
  // first of them arrived, the pipe (4 KiB, an eighth of a second) is full and more is queued.
  bool waitUntilBehind() const {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && queuedBytes() <= 44) std::this_thread::sleep_for(10ms);
    if (queuedBytes() <= 44) return false;
    std::this_thread::sleep_for(1s);
    return capacity_ == 4096;
  }

  int queuedBytes() const {
    int queued = 0;
    ::ioctl(fd_, FIONREAD, &queued);
    return queued;
  }
  std::size_t sampleBytes() const { return sampleBytes_; }
  bool ended() const { return ended_; }
  bool waitForSampleBytes(std::size_t bytes) const {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && sampleBytes_ < bytes && !ended_) {
      std::this_thread::sleep_for(10ms);
    }
    return sampleBytes_ >= bytes;
  }
  bool waitForEnd() const {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && !ended_) std::this_thread::sleep_for(10ms);
    return ended_;
  }
  std::vector<std::uint8_t> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run() {
    std::uint8_t chunk[4096];
    while (!quit_ && !ended_) {
      if (stalled_) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd ready{fd_, POLLIN, 0};
      ::poll(&ready, 1, 20);
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), chunk, chunk + n);
        sampleBytes_ = received_.size() > 44 ? received_.size() - 44 : 0;
        if (sampleBytes_ >= leaveAfter_) {
          ::close(fd_);
          fd_ = -1;
          ended_ = true;
        }
        continue;
      }
      // No writer yet reads as the end too: only a stream that began can end.
      if (n == 0 && !received_.empty()) ended_ = true;
      if (n == 0) std::this_thread::sleep_for(5ms);
    }
  }

  std::size_t leaveAfter_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> received_;
  std::atomic<std::size_t> sampleBytes_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> quit_{false};
  std::atomic<bool> stalled_{false};
  int capacity_ = 0;
  std::thread thread_;
};

class FifoOutputTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FifoOutputTest, AReaderDecodesTheRecordingAsItComes) {
  Audio audio(GetParam());
  ASSERT_TRUE(audio.ready());
  TempDir dir;
  LiveReader reader(dir.file("live.wav"));
  RecorderRun run(audio.binary(), {dir.file("live.wav")}, audio.options());
  ASSERT_TRUE(run.waitFor("started"));
  // Audio reaches the reader while the recording runs, not when it ends.
  ASSERT_TRUE(reader.waitForSampleBytes(kSecondOfBytes)) << run.summary();
  EXPECT_FALSE(reader.ended());
  run.child->write("stop\n");
  const std::optional<ExitStatus> status = run.finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "exit status 0") << run.summary();
  ASSERT_TRUE(reader.waitForEnd());

  // What a player needs from the first 44 bytes: the format, and sizes it must not trust.
  const std::vector<std::uint8_t> bytes = reader.received();
  ASSERT_GE(bytes.size(), 44U);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(u32At(bytes, 4), 0xFFFFFFFFU);
  EXPECT_EQ(u32At(bytes, 40), 0xFFFFFFFFU);
  EXPECT_EQ(u32At(bytes, 16), 16U);
  EXPECT_EQ(u16At(bytes, 20), 1);  // integer PCM
  EXPECT_EQ(u16At(bytes, 22), 1);  // mono
  EXPECT_EQ(u32At(bytes, 24), 16000U);
  EXPECT_EQ(u32At(bytes, 28), 32000U);
  EXPECT_EQ(u16At(bytes, 32), 2);
  EXPECT_EQ(u16At(bytes, 34), 16);

  const std::vector<Event> stopped = run.all("stopped");
  ASSERT_EQ(stopped.size(), 1U) << run.summary();
  EXPECT_EQ(stopped[0].value["samples"], reader.sampleBytes() / 2);
  EXPECT_EQ(reader.sampleBytes() % 2, 0U);
  EXPECT_FALSE(holdsEventText(bytes));
  audio.expectTone(body(samplesOf(bytes, 44), true), "the stream");
}

TEST_P(FifoOutputTest, AReaderThatGoesAwayIsAWriteFailure) {
  Audio audio(GetParam());
  ASSERT_TRUE(audio.ready());
  TempDir dir;
  LiveReader reader(dir.file("live.wav"), kSecondOfBytes / 2);
  RecorderRun run(audio.binary(), {dir.file("live.wav")}, audio.options());
  ASSERT_TRUE(reader.waitForEnd()) << run.summary();
  const std::optional<ExitStatus> status = run.finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "exit status 1") << run.summary();
  ASSERT_FALSE(run.events.empty()) << run.summary();
  EXPECT_EQ(run.events.back().value,
            json({{"event", "error"},
                  {"code", "io"},
                  {"message", "Cannot write output file"},
                  {"detail", "The reader closed the FIFO: " + dir.file("live.wav")}}));
  EXPECT_TRUE(run.all("stopped").empty()) << run.summary();
}

TEST_P(FifoOutputTest, AReaderThatStopsReadingDoesNotHoldTheStop) {
  Audio audio(GetParam());
  ASSERT_TRUE(audio.ready());
  TempDir dir;
  LiveReader reader(dir.file("live.wav"));
  reader.stall();
  RecorderRun run(audio.binary(), {dir.file("live.wav")}, audio.options());
  ASSERT_TRUE(run.waitFor("started"));
  ASSERT_TRUE(reader.waitUntilBehind());
  run.child->write("stop\n");
  const std::optional<ExitStatus> status = run.finish();
  ASSERT_TRUE(status) << "the stop waits for a reader that does not read";
  EXPECT_EQ(describe(*status), "exit status 0") << run.summary();
  // What the reader still finds is what "stopped" counted: the rest was dropped at the stop.
  reader.resume();
  ASSERT_TRUE(reader.waitForEnd());
  const std::vector<Event> stopped = run.all("stopped");
  ASSERT_EQ(stopped.size(), 1U) << run.summary();
  EXPECT_EQ(stopped[0].value["samples"], reader.sampleBytes() / 2);
  EXPECT_GT(reader.sampleBytes(), 0U);
}

TEST_P(FifoOutputTest, SoxReadsItFromTheFirstByte) {
  // sox decides from its first read whether the input is WAV: a header alone, its audio
  // coming later, is "RIFF header not found".
  if (std::string(KAVREN_SOX).empty()) GTEST_SKIP() << "sox is not installed";
  Audio audio(GetParam());
  ASSERT_TRUE(audio.ready());
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("live.wav").c_str(), 0600), 0);
  ChildOptions quiet;
  quiet.isEventLine = [](const std::string&) { return false; };
  ChildProcess sox(KAVREN_SOX, {dir.file("live.wav"), dir.file("copy.wav")}, quiet);
  ChildOptions options = audio.options();
  if (!isProduct(GetParam())) {
    // The real server's first audio comes a fragment (0.3 to 0.6 s) after the start.
    std::ofstream(dir.file("script.json"))
        << json{{"segments", json::array({{{"pause_ms", 500}}, json::object()})}}.dump();
    options.environment.push_back("KAVREN_SIM_SCRIPT=" + dir.file("script.json"));
  }
  RecorderRun run(audio.binary(), {dir.file("live.wav")}, options);
  ASSERT_TRUE(run.waitFor("started"));
  ASSERT_TRUE(run.waitFor("level", 5s));
  run.collectFor(1s);
  run.child->write("stop\n");
  const std::optional<ExitStatus> status = run.finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "exit status 0") << run.summary();
  const std::optional<ExitStatus> soxStatus = sox.wait(5s);
  ASSERT_TRUE(soxStatus);
  EXPECT_EQ(describe(*soxStatus), "exit status 0") << sox.stderrText();

  const WavContents copy = readWav(dir.file("copy.wav"));
  ASSERT_EQ(copy.problem, "") << sox.stderrText();
  const std::vector<Event> stopped = run.all("stopped");
  ASSERT_EQ(stopped.size(), 1U) << run.summary();
  EXPECT_EQ(copy.samples.size(), stopped[0].value["samples"].get<std::size_t>());
  audio.expectTone(body(copy.samples, true), "sox's copy");
}

TEST(FifoOutput, AStopBeforeAnyAudioStillSendsTheHeader) {
  // The header waits for the first audio; a recording that never had any still sends it.
  TempDir dir;
  LiveReader reader(dir.file("live.wav"));
  std::ofstream(dir.file("script.json")) << json{{"content", {{"delay_ms", 30000}}}}.dump();
  ChildOptions options;
  options.environment = {"KAVREN_SIM_SCRIPT=" + dir.file("script.json")};
  RecorderRun run(kSim, {dir.file("live.wav")}, options);
  std::this_thread::sleep_for(300ms);
  run.child->write("stop\n");
  const auto stopAt = Clock::now();
  const std::optional<ExitStatus> status = run.finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "exit status 0") << run.summary();
  // At once, not after the second a stop gives a reader to take what is still waiting.
  const std::vector<Event> stopped = run.all("stopped");
  ASSERT_EQ(stopped.size(), 1U) << run.summary();
  EXPECT_LT(seconds(stopped[0].at - stopAt), 0.7) << run.summary();
  ASSERT_TRUE(reader.waitForEnd());
  const std::vector<std::uint8_t> bytes = reader.received();
  ASSERT_EQ(bytes.size(), 44U);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 16),
            std::string("RIFF\xFF\xFF\xFF\xFFWAVEfmt "));
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(u32At(bytes, 40), 0xFFFFFFFFU);
}

TEST_P(FifoOutputTest, AFifoWithoutAReaderCannotBeOpened) {
  // Waiting in open() for a reader would leave a recorder that no stop signal can reach.
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("live.wav").c_str(), 0600), 0);
  RecorderRun run(GetParam(), {dir.file("live.wav")});
  const std::optional<ExitStatus> status = run.finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "exit status 1") << run.summary();
  ASSERT_EQ(run.events.size(), 1U) << run.summary();
  EXPECT_EQ(
      run.events[0].value,
      json({{"event", "error"},
            {"code", "io"},
            {"message", "Cannot open output file"},
            {"detail", "No reader opened the FIFO within a second: " + dir.file("live.wav")}}));
}

INSTANTIATE_TEST_SUITE_P(Binaries, FifoOutputTest, ::testing::Values(kProduct, kSim),
                         [](const auto& info) { return binaryName(info.param); });

}  // namespace
}  // namespace kavren::test
