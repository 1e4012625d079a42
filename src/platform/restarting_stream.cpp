#include "platform/restarting_stream.h"

#include <algorithm>
#include <utility>

#include "platform/pcm_view.h"

namespace kavren {

using std::chrono::nanoseconds;

namespace {

constexpr std::chrono::milliseconds kTick{100};
// A frozen stream's stop is waited for this long before the next stream is made anyway.
constexpr std::chrono::seconds kRetireWait{1};

nanoseconds sinceEpoch(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<nanoseconds>(at.time_since_epoch());
}

}  // namespace

std::shared_ptr<RestartingStream> RestartingStream::make(RestartingStreamParts parts,
                                                         const CaptureTarget& target,
                                                         StreamDelegate& delegate) {
  std::shared_ptr<RestartingStream> stream(
      new RestartingStream(std::move(parts), target, delegate));
  // The platform stream reports to this object, which must exist first.
  stream->current_ = stream->parts_.makeStream(target, *stream);
  if (!stream->current_) return nullptr;
  const MutexLock lock(stream->deliveryMutex_);
  stream->delivering_ = stream->current_.get();
  return stream;
}

RestartingStream::RestartingStream(RestartingStreamParts parts, CaptureTarget target,
                                   StreamDelegate& delegate)
    : parts_(std::move(parts)), delegate_(delegate), target_(std::move(target)) {}

RestartingStream::~RestartingStream() {
  halt();
  // The platform streams call into this object from their own threads: they go first.
  std::vector<std::shared_ptr<Stream>> streams;
  if (!control_.isCurrent()) {
    control_.sync([&] {
      streams = std::move(retired_);
      streams.push_back(std::move(current_));
      streams.push_back(std::move(pending_));
    });
  }
  streams.clear();
}

void RestartingStream::halt() {
  stopGate_.stop();
  if (control_.isCurrent()) {
    phase_ = Phase::Ended;
  } else {
    control_.sync([this] { phase_ = Phase::Ended; });
  }
  stopTicking();
}

void RestartingStream::stopTicking() {
  std::unique_ptr<RepeatingTimer> ticker;
  {
    const MutexLock lock(tickerMutex_);
    ticker = std::move(ticker_);
  }
  if (ticker) ticker->cancel();
}

void RestartingStream::post(std::function<void(RestartingStream&)> job) {
  // No strong reference: one held here could make a job the last owner, and the queue would
  // then be destroyed from its own thread. The queue is destroyed first and runs what is left
  // while every other member still lives, and by then the phase is Ended.
  control_.async([this, job = std::move(job)] { job(*this); });
}

// --- The Stream the core sees -----------------------------------------------------------------

std::optional<Error> RestartingStream::addStreamOutput(StreamOutput& output, OutputType type,
                                                       SerialQueue& queue) {
  output_ = &output;
  queue_ = &queue;
  type_ = type;
  return current_->addStreamOutput(*this, type, queue);
}

void RestartingStream::startCapture(Completion completion) {
  current_->startCapture(
      [weak = weak_from_this(), completion = std::move(completion)](std::optional<Error> error) {
        if (!error) {
          if (const std::shared_ptr<RestartingStream> self = weak.lock()) {
            self->post([](RestartingStream& s) { s.onStarted(); });
          }
        }
        completion(std::move(error));
      });
}

void RestartingStream::stopCapture(Completion completion) {
  stopGate_.stop();
  std::shared_ptr<Stream> stream;
  // The stream that delivers keeps delivering until its own stop completes.
  control_.sync([&] {
    stream = current_ ? current_ : pending_;
    end();
  });
  // Ended first, so that no job starts another ticker.
  stopTicking();
  if (stream) {
    stream->stopCapture(std::move(completion));
  } else {
    completion(std::nullopt);  // between streams: nothing is delivering
  }
}

void RestartingStream::end() {
  phase_ = Phase::Ended;
  if (recording_ && parts_.recordingChanged) parts_.recordingChanged(false);
  recording_ = false;
}

// --- Control ------------------------------------------------------------------------------------

void RestartingStream::onStarted() {
  if (phase_ != Phase::Starting) return;
  phase_ = Phase::Running;
  recording_ = true;
  if (parts_.recordingChanged) parts_.recordingChanged(true);
  startTicking();
}

void RestartingStream::startTicking() {
  if (phase_ == Phase::Ended) return;
  const MutexLock lock(tickerMutex_);
  if (ticker_) return;
  ticker_ = std::make_unique<RepeatingTimer>(control_, kTick, kTick, [this] { tick(); });
}

void RestartingStream::didStopWithError(Stream& stream, const Error& error) {
  const StreamEnd end = parts_.endOf(error);
  post([stream = &stream, error, end](RestartingStream& s) { s.onEnded(stream, error, end); });
}

void RestartingStream::onEnded(const Stream* stream, const Error& error, StreamEnd end) {
  if (phase_ == Phase::Ended || stream != current_.get()) return;
  switch (end) {
    case StreamEnd::StoppedByUser:
      this->end();
      if (stopGate_.claimFailureReport()) delegate_.didStopByUser(*this);
      return;
    case StreamEnd::Failed:
      this->end();
      if (stopGate_.claimFailureReport()) delegate_.didStopWithError(*this, error);
      return;
    case StreamEnd::SourceGone:
      retire(current_);
      interrupt(error, Clock::now());
      return;
  }
}

void RestartingStream::tick() {
  const Clock::time_point now = Clock::now();
  switch (phase_) {
    case Phase::Running: {
      bool frozen = false;
      Clock::time_point lastBuffer;
      {
        const MutexLock lock(deliveryMutex_);
        lastBuffer = lastBufferAt_;
        frozen = isFrozen(audioArrived_, restartedSinceBuffer_, now - lastBufferAt_);
      }
      if (!frozen) return;
      // A frozen stream and one that sends nothing while nothing plays look the same; a new
      // stream cures the first and costs the second nothing. The host hears of it only if the
      // old stream turns out to have failed or no new one can be had.
      std::shared_ptr<Stream> old = current_;
      retire(current_);
      phase_ = Phase::Retiring;
      interruptedAt_ = lastBuffer;
      reason_.reset();
      retiringUntil_ = now + kRetireWait;
      const std::uint64_t retirement = ++retirementId_;
      old->stopCapture([weak = weak_from_this(), retirement](std::optional<Error> error) {
        if (const std::shared_ptr<RestartingStream> self = weak.lock()) {
          self->post([retirement, error = std::move(error)](RestartingStream& s) {
            s.onRetired(retirement, error);
          });
        }
      });
      return;
    }
    case Phase::Retiring:
      if (now >= retiringUntil_) onRetired(retirementId_, std::nullopt);
      return;
    case Phase::Bridging:
      if (!attemptInFlight_ && now >= nextAttemptAt_) attempt();
      return;
    case Phase::Starting:
    case Phase::Ended:
      return;
  }
}

void RestartingStream::retire(std::shared_ptr<Stream>& stream) {
  if (!stream) return;
  {
    const MutexLock lock(deliveryMutex_);
    if (delivering_ == stream.get()) delivering_ = nullptr;
  }
  retired_.push_back(std::move(stream));
  stream.reset();
}

void RestartingStream::onRetired(std::uint64_t retirement, const std::optional<Error>& error) {
  if (phase_ != Phase::Retiring || retirement != retirementId_) return;
  // A stream that cannot be stopped had already failed without saying so.
  if (error) reason_ = *error;
  interrupt(reason_, interruptedAt_);
}

void RestartingStream::interrupt(std::optional<Error> reason, Clock::time_point at) {
  phase_ = Phase::Bridging;
  reason_ = std::move(reason);
  interruptedAt_ = at;
  failedAttempts_ = 0;
  // A stream that fails before its start was confirmed has no watchdog yet.
  startTicking();
  attempt();
}

void RestartingStream::attempt() {
  attemptInFlight_ = true;
  const std::uint64_t id = ++attemptId_;
  parts_.service.getShareableContent(
      true, true, [weak = weak_from_this(), id](Result<ShareableContent> content) {
        if (const std::shared_ptr<RestartingStream> self = weak.lock()) {
          self->post([id, content = std::move(content)](RestartingStream& s) mutable {
            s.onContent(id, std::move(content));
          });
        }
      });
}

void RestartingStream::onContent(std::uint64_t attempt, Result<ShareableContent> content) {
  if (attempt != attemptId_ || phase_ != Phase::Bridging) return;
  if (!content) return attemptFailed(content.error());
  if (content.value().displays.empty()) {
    return attemptFailed(
        Error{"kavren", 1, parts_.service.noTargetDescription(), ErrorKind::NothingToCapture});
  }
  const std::vector<CaptureTarget>& listed = content.value().displays;
  if (parts_.followsDefault) {
    pendingTarget_ = listed.front();
  } else {
    const auto chosen = std::find_if(listed.begin(), listed.end(),
                                     [&](const CaptureTarget& t) { return t.id == target_.id; });
    // The chosen display is still away: tried again as any missing source is.
    if (chosen == listed.end()) {
      return attemptFailed(Error{"kavren", 1, parts_.service.unknownTargetDescription(target_.id),
                                 ErrorKind::NothingToCapture});
    }
    pendingTarget_ = *chosen;
  }
  pending_ = parts_.makeStream(pendingTarget_, *this);
  if (!pending_) return attemptFailed(Error{"kavren", 2, "Cannot create the capture stream"});
  if (std::optional<Error> error = pending_->addStreamOutput(*this, type_, *queue_)) {
    retire(pending_);
    return attemptFailed(*error);
  }
  pending_->startCapture([weak = weak_from_this(), attempt](std::optional<Error> error) {
    if (const std::shared_ptr<RestartingStream> self = weak.lock()) {
      self->post([attempt, error = std::move(error)](RestartingStream& s) {
        s.onAttemptStarted(attempt, error);
      });
    }
  });
}

void RestartingStream::onAttemptStarted(std::uint64_t attempt, const std::optional<Error>& error) {
  if (attempt != attemptId_ || !pending_) return;
  if (phase_ != Phase::Bridging) {
    // Stopped meanwhile: this stream must not outlive the recording.
    pending_->stopCapture([](const std::optional<Error>&) {});
    retire(pending_);
    return;
  }
  if (error) {
    retire(pending_);
    return attemptFailed(*error);
  }
  current_ = std::move(pending_);
  phase_ = Phase::Running;
  attemptInFlight_ = false;
  if (pendingTarget_.id != target_.id) {
    // Before the new stream may deliver: the host places the change after the old display's
    // last audio and before anything of the new one's.
    target_ = pendingTarget_;
    delegate_.didChangeDevice(*this, target_, 0);
  }
  {
    const MutexLock lock(deliveryMutex_);
    delivering_ = current_.get();
    ++generation_;
    restartedSinceBuffer_ = true;
  }
  if (reason_) {
    const auto lasted = std::chrono::duration_cast<nanoseconds>(Clock::now() - interruptedAt_);
    delegate_.didInterrupt(*this, lasted, *reason_);
  }
}

void RestartingStream::attemptFailed(const Error& error) {
  attemptInFlight_ = false;
  ++failedAttempts_;
  // A quiet restart that fails is an interruption the host must hear of.
  if (!reason_) reason_ = error;
  const Clock::time_point now = Clock::now();
  const std::optional<nanoseconds> delay = nextAttemptDelay(
      failedAttempts_, std::chrono::duration_cast<nanoseconds>(now - interruptedAt_));
  if (!delay) {
    end();
    if (stopGate_.claimFailureReport()) delegate_.didStopWithError(*this, *reason_);
    return;
  }
  nextAttemptAt_ = now + *delay;
}

// --- Delivery -----------------------------------------------------------------------------------

bool RestartingStream::delivers(const Stream& stream) {
  const MutexLock lock(deliveryMutex_);
  return &stream == delivering_;
}

void RestartingStream::didOutputSampleBuffer(Stream& stream, const SampleBuffer& buffer,
                                             OutputType type) {
  bool newStream = false;
  {
    const MutexLock lock(deliveryMutex_);
    // A stream being replaced may still hand over a buffer or two; they would land in the
    // middle of the new one's audio.
    if (&stream != delivering_) return;
    lastBufferAt_ = Clock::now();
    if (type == OutputType::Audio && buffer.isValid()) {
      audioArrived_ = true;
      restartedSinceBuffer_ = false;
    }
    newStream = generation_ != seenGeneration_;
    seenGeneration_ = generation_;
  }
  if (type == OutputType::Audio) fillGap(buffer, newStream);
  output_->didOutputSampleBuffer(*this, buffer, type);
}

void RestartingStream::fillGap(const SampleBuffer& buffer, bool newStream) {
  if (newStream) timeline_.newStream();
  if (!buffer.isValid()) return;
  const std::optional<AudioFormat> format = buffer.formatDescription();
  if (!format || format->sampleRate <= 0) return;
  const std::optional<AudioBufferList> data = buffer.borrowAudioBufferList();
  if (!data) return;
  const std::optional<PcmView> view = makePcmView(*format, *data);
  if (!view) return;
  const auto duration = std::chrono::duration_cast<nanoseconds>(
      std::chrono::duration<double>(view->frameLength / format->sampleRate));
  const nanoseconds silence =
      timeline_.place(buffer.presentationTime(), duration, sinceEpoch(Clock::now()));
  if (silence > nanoseconds::zero()) deliverSilence(*format, silence);
}

void RestartingStream::deliverSilence(const AudioFormat& format, nanoseconds length) {
  const auto chunk = static_cast<std::uint32_t>(format.sampleRate);
  if (!silence_ || silence_->formatDescription() != format) {
    silence_ = std::make_unique<SilenceBuffer>(format, chunk);
  }
  for (std::int64_t left = SilenceBuffer::framesFor(format, length); left > 0;) {
    const auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(left, chunk));
    silence_->resize(frames);
    output_->didOutputSampleBuffer(*this, *silence_, OutputType::Audio);
    left -= frames;
  }
}

void RestartingStream::didChangeDevice(Stream& stream, const CaptureTarget& device,
                                       std::uint64_t framesAhead) {
  if (delivers(stream)) delegate_.didChangeDevice(*this, device, framesAhead);
}

void RestartingStream::didLoseAudio(Stream& stream, nanoseconds lost) {
  if (delivers(stream)) delegate_.didLoseAudio(*this, lost);
}

}  // namespace kavren
