// The one object that owns a recording: the stream, the queue its audio arrives on, the
// converter, the counters and the metering. Created once and kept until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_event.h"
#include "capture/metering.h"
#include "platform/repeating_timer.h"
#include "platform/serial_queue.h"
#include "platform/system_audio.h"
#include "platform/thread_annotations.h"
#include "wav/wav_file.h"

namespace kavren {

// What the capture object needs from the process around it. The program's composition root
// builds them; tests build their own.
struct CaptureHooks {
  std::function<void(const Event&)> emit;
  // Ends the process. The program's version never returns; a test's may, and the capture
  // object then stays inert.
  std::function<void(int status)> exit;
  std::function<std::chrono::system_clock::time_point()> now;
  // Asks for the stop a host's request gives, as one more way of stopping (the system's own
  // sharing control ended the capture). Returns at once; never called from the stop itself.
  std::function<void()> requestStop = nullptr;
};

struct CaptureTimings {
  std::chrono::nanoseconds heartbeatFirst = std::chrono::seconds(5);
  std::chrono::nanoseconds heartbeatInterval = std::chrono::seconds(5);
  std::chrono::nanoseconds streamStopWait = std::chrono::seconds(3);
  // The converter's tail is written on the audio queue before the file is finished; a queue
  // stuck in a platform call must not hold the stop for longer than this.
  std::chrono::nanoseconds drainWait = std::chrono::seconds(1);
};

// A consistent snapshot of the audio queue's counters.
struct CaptureCounters {
  std::int64_t buffersIn = 0;
  std::int64_t buffersConverted = 0;
  std::int64_t samplesOut = 0;
  std::int32_t maxAbs = 0;
  bool warnedNoAudio = false;
  bool hasConverter = false;
};

// The error code the host gets for a failed start: from the kind the backend gave it, or, for a
// failure the backend could not classify, from the platform's description.
std::string classifyStartFailure(const Error& error);

// What the counters show about a recording with nothing audible, or nothing when audio is fine.
std::optional<NoAudio> diagnoseNoAudio(std::int64_t buffersIn, std::int64_t samplesOut,
                                       std::int32_t maxAbs);

// The "overflow" warning's text for `lost` of audio.
std::string describeLoss(std::chrono::nanoseconds lost);

// The "interrupted" warning's text: the stream had no source for `lasted`, because of `why`.
std::string describeInterruption(std::chrono::nanoseconds lasted, const Error& why);

// The "userstopped" warning's text.
extern const char* const kUserStoppedMessage;

class Capture final : public StreamOutput,
                      public StreamDelegate,
                      public std::enable_shared_from_this<Capture> {
 public:
  // `deviceId` empty: the system's default, followed wherever it goes; otherwise the target of
  // that id, and only that one.
  static std::shared_ptr<Capture> create(std::shared_ptr<WavFile> wav, CaptureService& service,
                                         CaptureHooks hooks, CaptureTimings timings = {},
                                         std::string deviceId = {});
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The start task: starts the stream, arms the heartbeat and announces "started"; on failure
  // reports it, finishes the file and exits with status 2. Blocks while the platform asks for
  // permission.
  void runStart();
  // Starts capture; the error when it failed. Blocks until the stream runs or has failed.
  [[nodiscard]] std::optional<Error> start();
  // Winds the recording down: heartbeat off, stream stopped (waiting a bounded time), the
  // converter's tail written, the file finished, "stopped" emitted. Never fails.
  void stop();
  // Every heartbeat: "stats", and once per run the "noaudio" diagnosis.
  void heartbeat();

  void didOutputSampleBuffer(Stream& stream, const SampleBuffer& buffer, OutputType type) override;
  void didStopWithError(Stream& stream, const Error& error) override;
  void didChangeDevice(Stream& stream, const CaptureTarget& device,
                       std::uint64_t framesAhead) override;
  void didLoseAudio(Stream& stream, std::chrono::nanoseconds lost) override;
  void didStopByUser(Stream& stream) override;
  void didInterrupt(Stream& stream, std::chrono::nanoseconds lasted, const Error& why) override;

  SerialQueue& audioQueue() { return audioQueue_; }
  CaptureCounters counters();

 private:
  Capture(std::shared_ptr<WavFile> wav, CaptureService& service, CaptureHooks hooks,
          CaptureTimings timings, std::string deviceId);

  // What the start records, from what the service listed; the error when there is nothing.
  Result<CaptureTarget> chooseTarget(const ShareableContent& content) const;

  // On the audio queue.
  std::span<std::int16_t> outputSpace(std::uint32_t frames);
  void record(std::span<const std::int16_t> samples);
  void drainConverter();
  // Where the audio received so far, and `framesAhead` input frames more, ends in the file,
  // in output samples: what the current converter was fed, at the output rate, after what the
  // file held when it was made. Exact even while the converter's filter still holds the last
  // of it back.
  std::int64_t receivedEnd(std::uint64_t framesAhead) const;
  void announceDevice(const CaptureTarget& device, std::uint64_t framesAhead);
  void fail(const std::string& message);
  // Runs drainConverter on the audio queue, waiting at most drainWait; a stop also reports
  // audio lost since the last warning, so that "stopped" comes last.
  void drainWithin(bool flushLoss);
  void noteLoss(std::chrono::nanoseconds lost);
  void reportLossIfDue();
  void reportLoss();
  // No more "device" events: the recording has ended, one way or another.
  void endDeviceEvents();

  std::shared_ptr<WavFile> wav_;
  CaptureService& service_;
  CaptureHooks hooks_;
  CaptureTimings timings_;
  const std::string deviceId_;

  // Written by the start task and the stop task.
  Mutex lifecycle_;
  std::shared_ptr<Stream> stream_ GUARDED_BY(lifecycle_);
  std::unique_ptr<RepeatingTimer> heartbeatTimer_ GUARDED_BY(lifecycle_);
  bool stopRequested_ GUARDED_BY(lifecycle_) = false;
  // A stopped stream is kept: the platform may still complete its stop after we stopped waiting.
  std::vector<std::shared_ptr<Stream>> retiredStreams_ GUARDED_BY(lifecycle_);

  // What is being recorded, and whether the host may hear of a change of it. Also taken by the
  // stream's service thread (never while calling into the stream), so it must stay short.
  enum class DeviceEvents : std::uint8_t { BeforeStarted, Live, Ended };
  std::mutex deviceMutex_;
  CaptureTarget device_;
  DeviceEvents deviceEvents_ = DeviceEvents::BeforeStarted;

  // Everything below is touched only by jobs on audioQueue_.
  std::unique_ptr<AudioConverter> converter_;
  std::optional<AudioFormat> converterInFormat_;
  // The file's length when the converter was made, and the input frames it has taken since.
  std::int64_t converterStartedAt_ = 0;
  std::int64_t converterFramesIn_ = 0;
  // The rate of the buffers delivered last, which frames told of ahead of their delivery are
  // counted in: before the first buffer, the rate every stream is asked for.
  double inputRate_ = StreamConfiguration{}.sampleRate;
  std::vector<std::int16_t> output_;
  LevelMeter meter_;
  std::int64_t buffersIn_ = 0;
  std::int64_t buffersConverted_ = 0;
  std::int64_t samplesOut_ = 0;
  const std::chrono::system_clock::time_point startedAt_;
  bool warnedNoAudio_ = false;
  // Audio the platform dropped, told to the host once per incident: reports within a second
  // of the first add to the same warning.
  std::chrono::nanoseconds lossPending_{0};
  std::optional<std::chrono::system_clock::time_point> lossOpenedAt_;
  bool closed_ = false;  // the file takes nothing more: drained for a stop, or failed

  // Declared last: its thread runs jobs that use every field above.
  SerialQueue audioQueue_{"kavren.audio"};
};

}  // namespace kavren
