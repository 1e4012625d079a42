// The capture object driven in-process by a small scripted service: what it counts, converts,
// writes, meters and reports, without a sound server.
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/temp_dir.h"

namespace kavren {
namespace {

using namespace std::chrono_literals;

const AudioFormat kStereoFloat{48000, 2, SampleType::Float32, true};
const AudioFormat kMonoInt16{44100, 1, SampleType::Int16, true};

// A delivered buffer whose parts can each be missing.
class FakeBuffer final : public SampleBuffer {
 public:
  FakeBuffer(AudioFormat format, std::uint32_t frames) : format_(format) {
    bytes_.resize(frames * format.channelCount * bytesPerSample(format.sampleType));
    buffer_ =
        AudioBuffer{bytes_.data(), static_cast<std::uint32_t>(bytes_.size()), format.channelCount};
  }
  bool isValid() const override { return valid; }
  std::optional<AudioFormat> formatDescription() const override {
    if (!hasFormat) return std::nullopt;
    return format_;
  }
  std::optional<AudioBufferList> borrowAudioBufferList() const override {
    if (!lendable) return std::nullopt;
    return AudioBufferList(&buffer_, 1);
  }

  bool valid = true;
  bool hasFormat = true;
  bool lendable = true;

 private:
  AudioFormat format_;
  std::vector<std::uint8_t> bytes_;
  AudioBuffer buffer_;
};

// Emits a fixed sample value: frames in / 3, plus a held-back tail of `tail` frames that only
// drain() releases, like a real filter's delay.
class FakeConverter final : public AudioConverter {
 public:
  FakeConverter(std::int16_t value, std::uint32_t tail, bool zeroFrames)
      : value_(value), tail_(tail), zeroFrames_(zeroFrames) {}
  Result<std::uint32_t> convert(const PcmView& input, std::span<std::int16_t> out) override {
    if (zeroFrames_) return std::uint32_t{0};
    const std::uint32_t n = std::min<std::uint32_t>(input.frameLength / 3, out.size());
    std::fill_n(out.begin(), n, value_);
    return n;
  }
  Result<std::uint32_t> drain(std::span<std::int16_t> out) override {
    const std::uint32_t n = std::min<std::uint32_t>(tail_, out.size());
    std::fill_n(out.begin(), n, value_);
    tail_ -= n;
    return n;
  }

 private:
  std::int16_t value_;
  std::uint32_t tail_;
  bool zeroFrames_;
};

class FakeStream final : public Stream {
 public:
  std::optional<Error> addStreamOutput(StreamOutput&, OutputType type, SerialQueue&) override {
    addedType = type;
    return addError;
  }
  void startCapture(Completion completion) override {
    if (whileStarting) whileStarting();
    completion(startError);
  }
  void stopCapture(Completion completion) override {
    ++stops;
    if (stopCompletes)
      completion(std::nullopt);
    else
      pendingStop = std::move(completion);  // never completes while the test waits
  }

  std::optional<Error> addError;
  std::optional<Error> startError;
  bool stopCompletes = true;
  std::atomic<int> stops{0};
  std::optional<OutputType> addedType;
  Completion pendingStop;
  // Runs inside startCapture, as a platform's callbacks may before it reports the start.
  std::function<void()> whileStarting;
};

class FakeService final : public CaptureService {
 public:
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<ShareableContent>)> completion) override {
    askedForDisplaysOnly = excludingDesktopWindows && onScreenWindowsOnly;
    if (contentError) return completion(*contentError);
    ShareableContent content;
    for (int i = 0; i < displays; ++i) {
      content.displays.push_back({std::to_string(i), "display " + std::to_string(i)});
    }
    completion(content);
  }
  std::shared_ptr<Stream> makeStream(const CaptureTarget& target,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& streamDelegate) override {
    streamTarget = target.id;
    config = configuration;
    delegate = &streamDelegate;
    return stream;
  }
  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& input,
                                                const AudioFormat& output) override {
    ++convertersMade;
    EXPECT_EQ(output, (AudioFormat{16000, 1, SampleType::Int16, true}));
    if (refuse) return nullptr;
    return std::make_unique<FakeConverter>(input == kMonoInt16 ? 200 : value, tail, zeroFrames);
  }
  bool startsWithoutTarget() const override { return withoutTarget; }
  // Names the situation and the target, so a test sees what the core asked about.
  std::string noAudioMessage(NoAudio situation, const CaptureTarget& target) const override {
    const char* names[] = {"NoBuffers", "NoneConverted", "OnlySilence"};
    return std::string(names[static_cast<int>(situation)]) + " on " + target.name;
  }

  int displays = 1;
  bool withoutTarget = false;
  std::optional<Error> contentError;
  bool askedForDisplaysOnly = false;
  std::string streamTarget;
  StreamConfiguration config;
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
  StreamDelegate* delegate = nullptr;
  int convertersMade = 0;
  bool refuse = false;
  bool zeroFrames = false;
  std::int16_t value = 100;
  std::uint32_t tail = 0;
};

std::string text(const EventValue& v) {
  return std::get<std::string>(v);
}

class CaptureTest : public testing::Test {
 protected:
  CaptureTest() {
    wav_ = WavFile::open(dir_.file("out.wav"));
    hooks_.emit = [this](const Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    };
    hooks_.exit = [this](int status) { exitStatus_ = status; };
    hooks_.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_.load()));
    };
  }

  std::shared_ptr<Capture> make(CaptureTimings timings = fastTimings(), std::string deviceId = {}) {
    return Capture::create(wav_, service_, hooks_, timings, std::move(deviceId));
  }

  static CaptureTimings fastTimings() {
    CaptureTimings t;
    t.heartbeatFirst = 1h;  // heartbeats are driven by hand
    t.heartbeatInterval = 1h;
    t.streamStopWait = 200ms;
    return t;
  }

  void deliver(Capture& capture, const SampleBuffer& buffer, OutputType type = OutputType::Audio) {
    capture.audioQueue().sync(
        [&] { capture.didOutputSampleBuffer(*service_.stream, buffer, type); });
  }

  void advance(std::chrono::milliseconds by) { now_ += std::chrono::nanoseconds(by).count(); }

  std::vector<Event> eventsOf(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (text(*e.find("event")) == kind) out.push_back(e);
    }
    return out;
  }

  std::vector<std::uint8_t> fileBytes() {
    std::ifstream in(dir_.file("out.wav"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::TempDir dir_;
  std::shared_ptr<WavFile> wav_;
  FakeService service_;
  CaptureHooks hooks_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::optional<int> exitStatus_;
  std::atomic<std::int64_t> now_{1'700'000'000'000'000'000};
};

TEST_F(CaptureTest, AFreshCaptureHasNothing) {
  auto capture = make();
  const CaptureCounters c = capture->counters();
  EXPECT_EQ(c.buffersIn, 0);
  EXPECT_EQ(c.buffersConverted, 0);
  EXPECT_EQ(c.samplesOut, 0);
  EXPECT_EQ(c.maxAbs, 0);
  EXPECT_FALSE(c.hasConverter);
  EXPECT_FALSE(c.warnedNoAudio);
}

struct DroppedCase {
  const char* name;
  OutputType type;
  bool valid, hasFormat, lendable;
  std::int64_t countedIn;
};

class DroppedBufferTest : public CaptureTest, public testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedBufferTest, CountsOnlyWhatTheHeartbeatShouldSee) {
  auto capture = make();
  FakeBuffer buffer(kStereoFloat, 1024);
  buffer.valid = GetParam().valid;
  buffer.hasFormat = GetParam().hasFormat;
  buffer.lendable = GetParam().lendable;
  deliver(*capture, buffer, GetParam().type);
  const CaptureCounters c = capture->counters();
  EXPECT_EQ(c.buffersIn, GetParam().countedIn);
  EXPECT_EQ(c.buffersConverted, 0);
  EXPECT_EQ(c.samplesOut, 0);
  EXPECT_EQ(service_.convertersMade, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, DroppedBufferTest,
    testing::Values(DroppedCase{"ScreenOutput", OutputType::Screen, true, true, true, 0},
                    DroppedCase{"Invalid", OutputType::Audio, false, true, true, 0},
                    DroppedCase{"NoFormat", OutputType::Audio, true, false, true, 1},
                    DroppedCase{"NotLendable", OutputType::Audio, true, true, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, ABufferWhoseLayoutDisagreesWithItsFormatIsDropped) {
  auto capture = make();
  // A planar format delivered as one interleaved block: the view refuses it before any
  // converter reads past the end of a channel.
  FakeBuffer buffer(AudioFormat{48000, 2, SampleType::Float32, false}, 1024);
  deliver(*capture, buffer);
  EXPECT_EQ(capture->counters().buffersIn, 1);
  EXPECT_EQ(service_.convertersMade, 0);
}

TEST_F(CaptureTest, OneConverterPerFormatAndANewFormatReplacesItAfterItsTail) {
  service_.tail = 5;
  auto capture = make();
  FakeBuffer stereo(kStereoFloat, 1024);
  FakeBuffer mono(kMonoInt16, 441);
  deliver(*capture, stereo);
  deliver(*capture, stereo);
  EXPECT_EQ(service_.convertersMade, 1);
  deliver(*capture, mono);
  EXPECT_EQ(service_.convertersMade, 2);
  const CaptureCounters c = capture->counters();
  EXPECT_EQ(c.buffersIn, 3);
  EXPECT_EQ(c.buffersConverted, 3);
  // 341 + 341 frames, the old converter's 5-frame tail, then 147 frames of the new format.
  EXPECT_EQ(c.samplesOut, 341 + 341 + 5 + 147);
  capture->stop();
  const auto bytes = fileBytes();
  ASSERT_EQ(bytes.size(), 44U + 2 * (834U + 5U));  // the new converter's tail at the stop
  auto sampleAt = [&](std::size_t i) {
    return static_cast<std::int16_t>(bytes[44 + 2 * i] | (bytes[45 + 2 * i] << 8));
  };
  EXPECT_EQ(sampleAt(686), 100);  // last sample of the first format's tail
  EXPECT_EQ(sampleAt(687), 200);  // the new format begins only after it
}

TEST_F(CaptureTest, ARefusedFormatIsRetriedOnEveryBuffer) {
  service_.refuse = true;
  auto capture = make();
  FakeBuffer buffer(kStereoFloat, 1024);
  for (int i = 0; i < 3; ++i) deliver(*capture, buffer);
  EXPECT_EQ(service_.convertersMade, 3);
  const CaptureCounters c = capture->counters();
  EXPECT_EQ(c.buffersIn, 3);
  EXPECT_EQ(c.samplesOut, 0);
}

TEST_F(CaptureTest, AZeroFrameConversionIsCountedAsArrivedOnly) {
  service_.zeroFrames = true;
  auto capture = make();
  FakeBuffer buffer(kStereoFloat, 1024);
  deliver(*capture, buffer);
  const CaptureCounters c = capture->counters();
  EXPECT_EQ(c.buffersIn, 1);
  EXPECT_EQ(c.buffersConverted, 0);
  EXPECT_EQ(service_.convertersMade, 1);
  EXPECT_TRUE(c.hasConverter);  // kept for the next buffer
}

TEST_F(CaptureTest, TheFileHoldsExactlyTheSamplesCountedAndTheStopReportsThem) {
  service_.tail = 7;
  auto capture = make();
  FakeBuffer buffer(kStereoFloat, 960);
  for (int i = 0; i < 10; ++i) deliver(*capture, buffer);
  capture->stop();
  const CaptureCounters c = capture->counters();
  EXPECT_EQ(c.samplesOut, 3207);  // 10 x 320 + the tail, which a stop must not lose
  EXPECT_EQ(wav_->dataBytes(), 2 * 3207U);
  EXPECT_EQ(fileBytes().size(), 44U + 2 * 3207U);
  const auto stopped = eventsOf("stopped");
  ASSERT_EQ(stopped.size(), 1U);
  EXPECT_EQ(std::get<std::int64_t>(*stopped[0].find("samples")), 3207);
  deliver(*capture, buffer);  // a late buffer changes nothing
  EXPECT_EQ(fileBytes().size(), 44U + 2 * 3207U);
}

// Metering, through the real path: a converter that emits a chosen batch.
class BatchConverter final : public AudioConverter {
 public:
  explicit BatchConverter(std::vector<std::int16_t> batch) : batch_(std::move(batch)) {}
  Result<std::uint32_t> convert(const PcmView&, std::span<std::int16_t> out) override {
    std::copy(batch_.begin(), batch_.end(), out.begin());
    return static_cast<std::uint32_t>(batch_.size());
  }
  Result<std::uint32_t> drain(std::span<std::int16_t>) override { return std::uint32_t{0}; }

 private:
  std::vector<std::int16_t> batch_;
};

struct LevelCase {
  const char* name;
  std::vector<std::int16_t> batch;
  double rms;
  std::int32_t maxAbs;
};

class LevelTest : public testing::TestWithParam<LevelCase> {};

TEST_P(LevelTest, ReportsRoundedRmsAndPeak) {
  const auto t0 = std::chrono::system_clock::time_point{};
  LevelMeter meter(t0);
  const std::optional<double> level = meter.add(GetParam().batch, t0 + 501ms);
  ASSERT_TRUE(level);
  EXPECT_DOUBLE_EQ(*level, GetParam().rms);
  EXPECT_EQ(meter.maxAbs(), GetParam().maxAbs);
}

std::vector<std::int16_t> constant(std::int16_t v, std::size_t n) {
  return std::vector(n, v);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, LevelTest,
    testing::Values(
        LevelCase{"Silence", constant(0, 160), 0.0, 0},
        LevelCase{"MostNegativePeaksAtLargestPositive", constant(-32768, 4), 1.0, 32767},
        LevelCase{"FullScaleSquareRoundsToOne", {32767, -32768, 32767, -32768}, 1.0, 32767},
        // 0.12345 and 0.0006 as exactly as 16-bit samples allow
        LevelCase{"RoundsDownToThreeDecimals", constant(4045, 10), 0.123, 4045},
        LevelCase{"SmallLevelsRoundToOneThousandth", constant(20, 10), 0.001, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoundLevelTest, HalvesGoAwayFromZero) {
  EXPECT_DOUBLE_EQ(roundLevel(0.12345), 0.123);
  EXPECT_DOUBLE_EQ(roundLevel(0.0006), 0.001);
  EXPECT_DOUBLE_EQ(roundLevel(0.0005), 0.001);
  EXPECT_DOUBLE_EQ(roundLevel(0.99998), 1.0);
}

TEST(LevelMeterTest, ReportsAtTheFirstBatchAfterEachHalfSecondCoveringAllSinceTheLast) {
  const auto t0 = std::chrono::system_clock::time_point{};
  LevelMeter meter(t0);
  EXPECT_FALSE(meter.add(constant(16384, 10), t0 + 200ms));
  EXPECT_FALSE(meter.add(constant(0, 30), t0 + 400ms));
  EXPECT_FALSE(meter.add(constant(0, 10), t0 + 500ms));  // exactly 0.5 s is not more than it
  const std::optional<double> level = meter.add(constant(0, 50), t0 + 600ms);
  ASSERT_TRUE(level);
  EXPECT_DOUBLE_EQ(*level, roundLevel(std::sqrt(10 * 0.25 / 100)));
  meter.reported(t0 + 600ms);
  EXPECT_FALSE(meter.add(constant(0, 10), t0 + 800ms));
  EXPECT_FALSE(meter.add(constant(0, 10), t0 + 1100ms));
  EXPECT_TRUE(meter.add(constant(0, 10), t0 + 1101ms));
  EXPECT_EQ(meter.maxAbs(), 16384);  // the peak of the run survives the quiet
}

TEST_F(CaptureTest, LevelEventsComeFromConvertedAudioOnly) {
  auto capture = make();
  FakeBuffer buffer(kStereoFloat, 960);
  deliver(*capture, buffer);
  advance(600ms);
  deliver(*capture, buffer);
  ASSERT_EQ(eventsOf("level").size(), 1U);
  EXPECT_DOUBLE_EQ(std::get<double>(*eventsOf("level")[0].find("rms")), roundLevel(100 / 32768.0));
  // The file's count with the batch that triggered the line: the host maps it to the arrival.
  EXPECT_EQ(std::get<std::int64_t>(*eventsOf("level")[0].find("samples")), 640);
  advance(600ms);
  service_.zeroFrames = true;
  FakeBuffer other(kMonoInt16, 441);  // a new converter that converts nothing
  deliver(*capture, other);
  EXPECT_EQ(eventsOf("level").size(), 1U);
}

// The heartbeat's diagnosis at each tick, by what arrived.
struct NoAudioCase {
  const char* name;
  bool refuse;
  std::int16_t value;
  int buffers;
  const char* movedTo;  // the device the stream reports moving to before the ticks, if any
  const char* message;  // nullptr: no warning
};

class NoAudioTest : public CaptureTest, public testing::WithParamInterface<NoAudioCase> {};

TEST_P(NoAudioTest, WarnsOnceWithTheTextForWhatIsWrong) {
  service_.refuse = GetParam().refuse;
  service_.value = GetParam().value;
  auto capture = make();
  capture->runStart();
  FakeBuffer buffer(kStereoFloat, 960);
  for (int i = 0; i < GetParam().buffers; ++i) deliver(*capture, buffer);
  if (GetParam().movedTo) {
    service_.delegate->didChangeDevice(*service_.stream, {"b", GetParam().movedTo}, 0);
  }
  auto tick = [&] { capture->audioQueue().sync([&] { capture->heartbeat(); }); };
  advance(5000ms);
  tick();  // 5 s after construction: too early to tell
  EXPECT_TRUE(eventsOf("warning").empty());
  advance(5000ms);
  tick();
  advance(5000ms);
  tick();  // never repeated
  const auto stats = eventsOf("stats");
  ASSERT_EQ(stats.size(), 3U);
  EXPECT_EQ(std::get<std::int64_t>(*stats[2].find("in")), GetParam().buffers);
  const auto warnings = eventsOf("warning");
  if (GetParam().message == nullptr) {
    EXPECT_TRUE(warnings.empty());
    return;
  }
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(text(*warnings[0].find("code")), "noaudio");
  EXPECT_EQ(text(*warnings[0].find("message")), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, NoAudioTest,
    testing::Values(
        NoAudioCase{"NoBuffers", false, 100, 0, nullptr, "NoBuffers on display 0"},
        NoAudioCase{"NeverConverted", true, 100, 3, nullptr, "NoneConverted on display 0"},
        NoAudioCase{"Silence", false, 0, 3, nullptr, "OnlySilence on display 0"},
        NoAudioCase{"SilenceAfterAMove", false, 0, 3, "Headset", "OnlySilence on Headset"},
        NoAudioCase{"SilenceWithNoOutputLeft", false, 0, 3, "", "OnlySilence on "},
        NoAudioCase{"Audible", false, 100, 3, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, TheNoAudioClockStartsAtConstructionNotAtStart) {
  auto capture = make();
  advance(2000ms);  // a slow start: a permission prompt
  ASSERT_FALSE(capture->start());
  advance(5000ms);
  capture->audioQueue().sync([&] { capture->heartbeat(); });
  EXPECT_EQ(eventsOf("warning").size(), 1U);
}

TEST(StartFailureTest, ClassifiesByTheKindThenByTheDescription) {
  struct Case {
    ErrorKind kind;
    const char* description;
    const char* code;
  };
  const Case cases[] = {
      // The backend knew: the wording does not matter, in any language.
      {ErrorKind::PermissionDenied, "Пользователь отклонил положения и условия захвата",
       "permission"},
      {ErrorKind::PermissionDenied, "", "permission"},
      {ErrorKind::NothingToCapture, "No display found", "capture"},
      {ErrorKind::NothingToCapture, "not permitted: no output", "capture"},
      // The backend could not tell: the words decide.
      {ErrorKind::Other, "The user declined TCCs for application, window, display capture",
       "permission"},
      {ErrorKind::Other, "DECLINED", "permission"},
      {ErrorKind::Other, "Screen recording Permission missing", "permission"},
      {ErrorKind::Other, "No display found", "capture"},
      {ErrorKind::Other, "Connection refused", "capture"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyStartFailure(Error{"x", 1, c.description, c.kind}), c.code) << c.description;
  }
}

TEST_F(CaptureTest, NoTargetToRecordIsNothingToCapture) {
  service_.displays = 0;
  auto capture = make();
  const std::optional<Error> error = capture->start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::NothingToCapture);
}

struct StartCase {
  const char* name;
  int displays;
  std::optional<Error> contentError, addError, startError;
  const char* code;
  const char* message;
};

class StartTest : public CaptureTest, public testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, AFailedStartIsReportedAndFinishesAnEmptyFile) {
  service_.displays = GetParam().displays;
  service_.contentError = GetParam().contentError;
  service_.stream->addError = GetParam().addError;
  service_.stream->startError = GetParam().startError;
  auto capture = make();
  capture->runStart();
  EXPECT_EQ(exitStatus_, 2);
  const auto errors = eventsOf("error");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(text(*errors[0].find("code")), GetParam().code);
  EXPECT_EQ(text(*errors[0].find("message")), GetParam().message);
  EXPECT_TRUE(eventsOf("started").empty());
  EXPECT_EQ(fileBytes().size(), 44U);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StartTest,
    testing::Values(StartCase{"Declined",
                              1,
                              Error{"SCK", -3801, "The user Declined TCCs"},
                              {},
                              {},
                              "permission",
                              "The user Declined TCCs"},
                    StartCase{"NoDisplay", 0, {}, {}, {}, "capture", "No display found"},
                    StartCase{"OtherContentError",
                              1,
                              Error{"x", 1, "Something broke"},
                              {},
                              {},
                              "capture",
                              "Something broke"},
                    StartCase{"AddOutputFails",
                              1,
                              {},
                              Error{"x", 2, "Output rejected"},
                              {},
                              "capture",
                              "Output rejected"},
                    StartCase{"StartFails",
                              1,
                              {},
                              {},
                              Error{"x", 3, "no permission to capture"},
                              "permission",
                              "no permission to capture"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, ASuccessfulStartAsksForTheWholeFirstTargetAndAnnouncesOnce) {
  service_.displays = 2;
  auto capture = make();
  capture->runStart();
  EXPECT_FALSE(exitStatus_);
  const auto started = eventsOf("started");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_EQ(text(*started[0].find("device")), "display 0");
  // Only displays are needed; every off-screen window would make the answer slow.
  EXPECT_TRUE(service_.askedForDisplaysOnly);
  EXPECT_EQ(service_.streamTarget, "0");
  EXPECT_EQ(service_.stream->addedType, OutputType::Audio);
  EXPECT_TRUE(service_.config.capturesAudio);
  EXPECT_TRUE(service_.config.excludesCurrentProcessAudio);
  EXPECT_EQ(service_.config.sampleRate, 48000);
  EXPECT_EQ(service_.config.channelCount, 2);
}

TEST_F(CaptureTest, TheHeartbeatTimerTicksAfterStartAndStopsWithTheStop) {
  CaptureTimings timings = fastTimings();
  timings.heartbeatFirst = 20ms;
  timings.heartbeatInterval = 20ms;
  auto capture = make(timings);
  capture->runStart();
  while (eventsOf("stats").size() < 2) std::this_thread::sleep_for(1ms);
  capture->stop();
  const std::size_t atStop = eventsOf("stats").size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(eventsOf("stats").size(), atStop);
}

TEST_F(CaptureTest, AStreamStopThatNeverCompletesCostsTheBoundOnly) {
  service_.stream->stopCompletes = false;
  auto capture = make();
  capture->runStart();
  const auto before = std::chrono::steady_clock::now();
  capture->stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(service_.stream->stops, 1);
  EXPECT_EQ(eventsOf("stopped").size(), 1U);
  // The platform completes long after the wait gave up: harmless.
  service_.stream->pendingStop(std::nullopt);
}

TEST_F(CaptureTest, AStopDuringTheStartFinishesTheFileAndTheStartStaysQuiet) {
  auto capture = make();
  capture->stop();  // before the start task got anywhere
  capture->runStart();
  EXPECT_EQ(eventsOf("stopped").size(), 1U);
  EXPECT_TRUE(eventsOf("started").empty());
  EXPECT_EQ(service_.stream->stops, 1);  // the stream that started too late is stopped
  EXPECT_EQ(fileBytes().size(), 44U);
}

TEST_F(CaptureTest, AStreamFailureKeepsWhatWasRecordedAndExitsWithThree) {
  service_.tail = 3;
  auto capture = make();
  capture->runStart();
  FakeBuffer buffer(kStereoFloat, 960);
  deliver(*capture, buffer);
  capture->didStopWithError(*service_.stream, Error{"pulse", 1, "Connection terminated"});
  EXPECT_EQ(exitStatus_, 3);
  const auto errors = eventsOf("error");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(text(*errors[0].find("code")), "capture");
  EXPECT_EQ(text(*errors[0].find("message")), "Connection terminated");
  EXPECT_EQ(fileBytes().size(), 44U + 2 * 323U);
}

TEST_F(CaptureTest, AFileThatCannotTakeMoreEndsTheRecordingAsAFailure) {
  wav_ = WavFile::open(dir_.file("out.wav"), 1000);
  auto capture = make();
  FakeBuffer buffer(kStereoFloat, 960);  // 640 bytes a buffer
  deliver(*capture, buffer);
  EXPECT_FALSE(exitStatus_);
  deliver(*capture, buffer);
  EXPECT_EQ(exitStatus_, 1);
  const auto errors = eventsOf("error");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(text(*errors[0].find("code")), "io");
  EXPECT_EQ(text(*errors[0].find("message")), "Output file reached the WAV size limit");
  EXPECT_EQ(text(*errors[0].find("detail")),
            "1000 bytes of samples, the most a WAV header can count: " + dir_.file("out.wav"));
  EXPECT_EQ(capture->counters().samplesOut, 500);
  EXPECT_EQ(fileBytes().size(), 1044U);
  deliver(*capture, buffer);  // closed: nothing more is counted
  EXPECT_EQ(capture->counters().buffersIn, 2);
}

// What the host hears of the recorded device, in order, around the start and the stop.
TEST_F(CaptureTest, DeviceChangesReachTheHostBetweenStartedAndStoppedOnly) {
  auto capture = make();
  service_.stream->whileStarting = [&] {
    service_.delegate->didChangeDevice(*service_.stream, {"b", "Headset"}, 0);
  };
  capture->runStart();
  service_.delegate->didChangeDevice(*service_.stream, {"c", "Speakers"}, 0);
  service_.delegate->didChangeDevice(*service_.stream, {}, 0);  // no output left
  capture->stop();
  service_.delegate->didChangeDevice(*service_.stream, {"d", "Late"}, 0);

  std::vector<std::string> seen;
  std::lock_guard lock(mutex_);
  for (const Event& e : events_) {
    const EventValue* device = e.find("device");
    seen.push_back(text(*e.find("event")) + (device ? " " + text(*device) : ""));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"started Headset", "device Speakers", "device ", "stopped"}));
}

// What the start records and whether it goes where the default goes, from what is listed and
// what the host asked for.
TEST_F(CaptureTest, TheStartRecordsTheChosenTargetOrTheFirstOrNoneWhereThePlatformWaits) {
  struct Case {
    const char* name;
    int displays;
    bool withoutTarget;
    const char* deviceId;
    std::optional<std::string> started;  // the "id" of "started"; nothing: the start fails
    bool follows;
  };
  const Case cases[] = {
      {"the first listed", 2, false, "", "0", true},
      {"chosen, not the first", 3, false, "2", "2", false},
      {"chosen, the first", 2, false, "0", "0", false},
      {"chosen, not listed", 2, false, "9", std::nullopt, false},
      {"chosen, nothing listed", 0, true, "0", std::nullopt, false},
      {"nothing listed, can wait", 0, true, "", "", true},
      {"nothing listed, cannot wait", 0, false, "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.displays = c.displays;
    service_.withoutTarget = c.withoutTarget;
    service_.streamTarget = "never made";
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    auto capture = make(fastTimings(), c.deviceId);
    const std::optional<Error> error = capture->start();
    if (!c.started) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, ErrorKind::NothingToCapture);
      EXPECT_EQ(service_.streamTarget, "never made");
      continue;
    }
    ASSERT_FALSE(error) << error->description;
    EXPECT_EQ(service_.streamTarget, *c.started);
    EXPECT_EQ(service_.config.followsDefault, c.follows);
    const auto started = eventsOf("started");
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(text(*started[0].find("id")), *c.started);
    EXPECT_EQ(text(*started[0].find("device")), c.started->empty() ? "" : "display " + *c.started);
    capture->stop();
  }
}

// "samples" of a "device" event is where the new device's audio begins: all the old one's
// input at the output rate, whether or not the converter has given it out yet.
TEST_F(CaptureTest, ADeviceChangeIsPlacedAfterEveryInputFrameReceivedBeforeIt) {
  struct Case {
    const char* name;
    bool zeroFrames;
    std::uint32_t tail;
    std::int64_t samples;
  };
  // 2 x 960 frames at 48 kHz, then 441 at 44.1 kHz: 640 samples, then the first converter's
  // tail, then 160.
  const Case cases[] = {
      {"converted as it comes", false, 0, 640 + 160},
      {"a filter that holds frames back", false, 30, 640 + 30 + 160},
      // Placed by its input while it holds everything; its drain then shows it gave nothing.
      {"nothing given out yet", true, 0, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.zeroFrames = c.zeroFrames;
    service_.tail = c.tail;
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    wav_ = WavFile::open(dir_.file("out.wav"));
    auto capture = make();
    capture->runStart();
    FakeBuffer stereo(kStereoFloat, 960);
    FakeBuffer mono(kMonoInt16, 441);
    deliver(*capture, stereo);
    deliver(*capture, stereo);
    service_.delegate->didChangeDevice(*service_.stream, {"b", "Headset"}, 0);
    deliver(*capture, mono);
    service_.delegate->didChangeDevice(*service_.stream, {}, 0);
    deliver(*capture, stereo);
    capture->stop();
    const auto devices = eventsOf("device");
    ASSERT_EQ(devices.size(), 2U);
    EXPECT_EQ(text(*devices[0].find("id")), "b");
    EXPECT_EQ(std::get<std::int64_t>(*devices[0].find("samples")), 640);
    EXPECT_EQ(text(*devices[1].find("id")), "");
    EXPECT_EQ(std::get<std::int64_t>(*devices[1].find("samples")), c.samples);
  }
}

// A backend that knows where the change falls before it has delivered the old device's last
// audio tells how many of its frames are still to come: they count at the rate of what it
// delivers, rounded once with what came before.
TEST_F(CaptureTest, ADeviceChangeToldAheadIsPlacedWhereTheFramesStillToComeEnd) {
  struct Case {
    const char* name;
    std::uint32_t framesBefore;  // 48 kHz frames delivered before the change is told
    std::uint64_t framesAhead;
    std::int64_t samples;
  };
  const Case cases[] = {
      {"none ahead", 961, 0, 320},
      {"a buffer's worth ahead", 960, 960, 640},
      // 962 frames are 320.67 samples: rounding the two parts apart would say 320.
      {"a frame ahead, rounded with the rest", 961, 1, 321},
      // Nothing delivered yet: counted at the rate the stream was asked for.
      {"ahead of the first buffer", 0, 4800, 1600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    wav_ = WavFile::open(dir_.file("out.wav"));
    auto capture = make();
    capture->runStart();
    if (c.framesBefore > 0) {
      FakeBuffer before(kStereoFloat, c.framesBefore);
      deliver(*capture, before);
    }
    service_.delegate->didChangeDevice(*service_.stream, {"b", "Headset"}, c.framesAhead);
    capture->audioQueue().sync([] {});
    const auto devices = eventsOf("device");
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ(std::get<std::int64_t>(*devices[0].find("samples")), c.samples);
    capture->stop();
  }
}

// A report of lost audio: `afterMs` after the previous step, `lostMs` lost, or (lostMs 0) a
// buffer of audio that lets a due warning out.
struct LossStep {
  int afterMs;
  int lostMs;
};

struct LossCase {
  const char* name;
  std::vector<LossStep> steps;
  bool stopAtEnd;
  std::vector<std::string> amounts;  // of the warnings, in order
};

class LossTest : public CaptureTest, public testing::WithParamInterface<LossCase> {};

TEST_P(LossTest, OneWarningPerIncidentWithItsWholeLength) {
  auto capture = make();
  capture->runStart();
  FakeBuffer buffer(kStereoFloat, 960);
  for (const LossStep& step : GetParam().steps) {
    advance(std::chrono::milliseconds(step.afterMs));
    if (step.lostMs == 0) {
      deliver(*capture, buffer);
    } else {
      capture->didLoseAudio(*service_.stream, std::chrono::milliseconds(step.lostMs));
      capture->audioQueue().sync([] {});  // the report is handled on the audio queue
    }
  }
  if (GetParam().stopAtEnd) capture->stop();

  std::vector<std::string> amounts;
  for (const Event& e : eventsOf("warning")) {
    ASSERT_EQ(text(*e.find("code")), "overflow");
    amounts.push_back(text(*e.find("message")));
  }
  std::vector<std::string> expected;
  for (const std::string& amount : GetParam().amounts) {
    expected.push_back("The recorder could not keep up and " + amount +
                       " s of audio were lost; silence of the same length stands in their place.");
  }
  EXPECT_EQ(amounts, expected);
  if (GetParam().stopAtEnd) {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(text(*events_.back().find("event")), "stopped");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, LossTest,
    testing::Values(LossCase{"OneReport", {{0, 2740}, {1000, 0}}, false, {"2.74"}},
                    LossCase{"NotBeforeItsSecondIsOver", {{0, 2740}, {999, 0}}, false, {}},
                    LossCase{"ReportsWithinASecondAddUp",
                             {{0, 1000}, {300, 250}, {600, 250}, {100, 0}},
                             false,
                             {"1.50"}},
                    LossCase{"ReportsFartherApartAreTwoIncidents",
                             {{0, 1000}, {1500, 500}, {1000, 0}},
                             false,
                             {"1.00", "0.50"}},
                    LossCase{"AStopTellsWhatIsPending", {{0, 300}}, true, {"0.30"}},
                    LossCase{"AFewMillisecondsStillShow", {{0, 4}, {1000, 0}}, false, {"0.004"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavren
