// A stream that outlives the platform's streams: one the user ends through the system's own
// control becomes a stop, and one whose source went away (a display asleep or unplugged, a
// stream the system stopped) or that froze is replaced by a new stream on what is to be recorded
// now, with the time in between filled with silence. Portable: the macOS backend and the
// simulated one both run their platform streams inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/repeating_timer.h"
#include "platform/serial_queue.h"
#include "platform/silence_buffer.h"
#include "platform/stop_gate.h"
#include "platform/stream_restart_rules.h"
#include "platform/system_audio.h"
#include "platform/thread_annotations.h"

namespace kavren {

// What the backend gives the stream.
struct RestartingStreamParts {
  // Asked for the content again before each new stream. Outlives the stream.
  CaptureService& service;
  // A platform stream on `target` that reports to `delegate`, as makeStream would make it.
  std::function<std::shared_ptr<Stream>(const CaptureTarget& target, StreamDelegate& delegate)>
      makeStream;
  // What the end of a platform stream means, from its error's domain and code.
  std::function<StreamEnd(const Error& error)> endOf;
  // True once the recording runs, false once it has ended for good (stopped, failed or stopped
  // by the user); on any of the stream's threads, one call at a time. May be empty.
  std::function<void(bool recording)> recordingChanged;
  // False when the host chose the target: every new stream is made for that one again, never
  // for whatever the content lists first.
  bool followsDefault = true;
};

class RestartingStream final : public Stream,
                               public StreamOutput,
                               public StreamDelegate,
                               public std::enable_shared_from_this<RestartingStream> {
 public:
  // `target` is what the content listed first; `delegate` hears what the host must know.
  static std::shared_ptr<RestartingStream> make(RestartingStreamParts parts,
                                                const CaptureTarget& target,
                                                StreamDelegate& delegate);
  ~RestartingStream() override;
  RestartingStream(const RestartingStream&) = delete;
  RestartingStream& operator=(const RestartingStream&) = delete;

  std::optional<Error> addStreamOutput(StreamOutput& output, OutputType type,
                                       SerialQueue& queue) override;
  void startCapture(Completion completion) override;
  void stopCapture(Completion completion) override;

  // No more restarts, watchdog ticks or reports, for a test about to destroy what the stream
  // calls into. Does not stop the platform stream.
  void halt();

  // From the platform streams.
  void didOutputSampleBuffer(Stream& stream, const SampleBuffer& buffer, OutputType type) override;
  void didStopWithError(Stream& stream, const Error& error) override;
  void didChangeDevice(Stream& stream, const CaptureTarget& device,
                       std::uint64_t framesAhead) override;
  void didLoseAudio(Stream& stream, std::chrono::nanoseconds lost) override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase : std::uint8_t {
    Starting,  // the first stream is starting
    Running,   // a stream runs
    Retiring,  // a frozen stream is being stopped before the next one is made
    Bridging,  // no stream: the next one is being made, or waits for its turn
    Ended,     // stopped, failed or stopped by the user; nothing more happens
  };

  RestartingStream(RestartingStreamParts parts, CaptureTarget target, StreamDelegate& delegate);

  // Jobs on control_.
  void onStarted();
  void startTicking();
  void stopTicking();
  void onEnded(const Stream* stream, const Error& error, StreamEnd end);
  void tick();
  void retire(std::shared_ptr<Stream>& stream);
  void interrupt(std::optional<Error> reason, Clock::time_point at);
  void onRetired(std::uint64_t retirement, const std::optional<Error>& error);
  void attempt();
  void onContent(std::uint64_t attempt, Result<ShareableContent> content);
  void onAttemptStarted(std::uint64_t attempt, const std::optional<Error>& error);
  void attemptFailed(const Error& error);
  void end();

  // On the output's queue.
  void fillGap(const SampleBuffer& buffer, bool newStream);
  void deliverSilence(const AudioFormat& format, std::chrono::nanoseconds length);

  bool delivers(const Stream& stream);
  // Runs `job` on control_.
  void post(std::function<void(RestartingStream&)> job);

  RestartingStreamParts parts_;
  StreamDelegate& delegate_;
  StopGate stopGate_;

  // Set by addStreamOutput before the start, read afterwards.
  StreamOutput* output_ = nullptr;
  SerialQueue* queue_ = nullptr;
  OutputType type_ = OutputType::Audio;

  // Touched only by jobs on control_ (and by make() before any job exists).
  Phase phase_ = Phase::Starting;
  std::shared_ptr<Stream> current_;
  std::shared_ptr<Stream> pending_;
  CaptureTarget target_;
  CaptureTarget pendingTarget_;
  // Stopped and failed streams: their completions may still come.
  std::vector<std::shared_ptr<Stream>> retired_;
  Clock::time_point interruptedAt_{};
  // Why the host hears of the interruption; nothing for a quiet restart.
  std::optional<Error> reason_;
  int failedAttempts_ = 0;
  bool attemptInFlight_ = false;
  Clock::time_point nextAttemptAt_{};
  Clock::time_point retiringUntil_{};
  std::uint64_t attemptId_ = 0;
  std::uint64_t retirementId_ = 0;
  bool recording_ = false;

  // What the delivery side and the control side share.
  Mutex deliveryMutex_;
  const Stream* delivering_ GUARDED_BY(deliveryMutex_) = nullptr;
  std::uint64_t generation_ GUARDED_BY(deliveryMutex_) = 0;
  Clock::time_point lastBufferAt_ GUARDED_BY(deliveryMutex_){};
  bool audioArrived_ GUARDED_BY(deliveryMutex_) = false;
  bool restartedSinceBuffer_ GUARDED_BY(deliveryMutex_) = false;

  // Touched only on the output's queue.
  std::uint64_t seenGeneration_ = 0;
  StreamTimeline timeline_;
  std::unique_ptr<SilenceBuffer> silence_;

  Mutex tickerMutex_;
  std::unique_ptr<RepeatingTimer> ticker_ GUARDED_BY(tickerMutex_);
  // Declared last, so destroyed first: its pending jobs run while everything else still lives.
  SerialQueue control_{"kavren.restart"};
};

}  // namespace kavren
