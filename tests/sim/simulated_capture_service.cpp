#include "sim/simulated_capture_service.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <stop_token>
#include <utility>

#include "platform/mac/capture_rules.h"
#include "platform/mac/stream_description.h"
#include "platform/serial_queue.h"

namespace kavren::sim {
namespace {

using Clock = std::chrono::steady_clock;
using Shared = SimulatedCaptureService::Shared;

// Far enough to mean never, near enough that adding to it cannot overflow inside wait_until.
Clock::time_point never() {
  return Clock::now() + std::chrono::hours(24 * 365);
}

class SimSampleBuffer final : public SampleBuffer {
 public:
  SimSampleBuffer(Flaw flaw, const AudioFormat& format, AudioBufferList data,
                  std::chrono::nanoseconds pts)
      : flaw_(flaw), format_(format), data_(data), pts_(pts) {}

  bool isValid() const override { return flaw_ != Flaw::Invalid; }
  std::optional<AudioFormat> formatDescription() const override {
    if (flaw_ == Flaw::NoFormat) return std::nullopt;
    return format_;
  }
  std::optional<AudioBufferList> borrowAudioBufferList() const override {
    if (flaw_ == Flaw::NoBorrow) return std::nullopt;
    return data_;
  }
  std::optional<std::chrono::nanoseconds> presentationTime() const override { return pts_; }

 private:
  Flaw flaw_;
  AudioFormat format_;
  AudioBufferList data_;
  std::chrono::nanoseconds pts_;
};

std::chrono::nanoseconds sinceEpoch(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
}

Error endingError(const StreamEnding& ending) {
  const mac::ErrorSource source = ending.domain == mac::kStreamErrorDomainName
                                      ? mac::ErrorSource::ScreenCaptureKit
                                      : mac::ErrorSource::Other;
  return Error{ending.domain, ending.code,
               mac::describeWithCode(ending.description, ending.domain, ending.code),
               mac::errorKindFor(source, ending.code)};
}

mac::StreamDescription describedAs(const AudioFormat& format) {
  std::uint32_t flags =
      format.sampleType == SampleType::Float32 || format.sampleType == SampleType::Float64
          ? mac::kFlagIsFloat
          : mac::kFlagIsSignedInteger;
  if (!format.interleaved) flags |= mac::kFlagIsNonInterleaved;
  const auto bytes = static_cast<std::uint32_t>(bytesPerSample(format.sampleType));
  const std::uint32_t frameBytes = format.interleaved ? bytes * format.channelCount : bytes;
  return mac::StreamDescription{format.sampleRate, mac::kFormatLinearPcm, flags,    frameBytes, 1,
                                frameBytes,        format.channelCount,   bytes * 8};
}

void encode(double x, SampleType type, std::byte* to) {
  switch (type) {
    case SampleType::Int16: {
      const auto v =
          static_cast<std::int16_t>(std::clamp(std::lround(x * 32768.0), -32768L, 32767L));
      std::memcpy(to, &v, sizeof v);
      return;
    }
    case SampleType::Int32: {
      const auto v = static_cast<std::int32_t>(
          std::clamp(std::llround(x * 2147483648.0),
                     static_cast<long long>(std::numeric_limits<std::int32_t>::min()),
                     static_cast<long long>(std::numeric_limits<std::int32_t>::max())));
      std::memcpy(to, &v, sizeof v);
      return;
    }
    case SampleType::Float32: {
      const auto v = static_cast<float>(x);
      std::memcpy(to, &v, sizeof v);
      return;
    }
    case SampleType::Float64:
      std::memcpy(to, &x, sizeof x);
      return;
  }
}

// The audio of one segment, laid out as the platform would lend it.
class BufferFiller {
 public:
  explicit BufferFiller(const Segment& segment) : segment_(segment) {
    const AudioFormat& f = segment.format;
    const bool interleaved = f.interleaved || f.channelCount == 1;
    const std::size_t planes = interleaved ? 1 : f.channelCount;
    const std::uint32_t perPlane = interleaved ? f.channelCount : 1;
    std::size_t bytes =
        std::size_t{segment.framesPerBuffer} * perPlane * bytesPerSample(f.sampleType);
    storage_.resize(planes, std::vector<std::byte>(bytes));
    // Whole frames are what a well-formed buffer holds; one byte short is not.
    if (segment.flaw == Flaw::BadLayout && bytes > 0) --bytes;
    for (auto& plane : storage_) {
      list_.push_back(AudioBuffer{plane.data(), static_cast<std::uint32_t>(bytes), perPlane});
    }
  }

  // Writes the next framesPerBuffer frames, continuing the phase of earlier buffers.
  AudioBufferList fill(double& phase) {
    const AudioFormat& f = segment_.format;
    const std::size_t sampleBytes = bytesPerSample(f.sampleType);
    const bool interleaved = f.interleaved || f.channelCount == 1;
    const double step = 2.0 * std::numbers::pi * segment_.frequency / f.sampleRate;
    for (std::uint32_t frame = 0; frame < segment_.framesPerBuffer; ++frame) {
      const double s = std::sin(phase);
      phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
      for (std::uint32_t channel = 0; channel < f.channelCount; ++channel) {
        double x = 0;
        switch (segment_.signal) {
          case Signal::Sine:
            x = segment_.amplitude * s;
            break;
          case Signal::Silence:
            break;
          case Signal::Square:
            x = s >= 0 ? segment_.amplitude : -segment_.amplitude;
            break;
          case Signal::RightSine:
            x = (f.channelCount > 1 && channel == f.channelCount - 1) ? segment_.amplitude * s : 0;
            break;
        }
        std::byte* to =
            interleaved
                ? storage_[0].data() + (std::size_t{frame} * f.channelCount + channel) * sampleBytes
                : storage_[channel].data() + std::size_t{frame} * sampleBytes;
        encode(x, f.sampleType, to);
      }
    }
    return list_;
  }

 private:
  const Segment& segment_;
  std::vector<std::vector<std::byte>> storage_;
  std::vector<AudioBuffer> list_;
};

class SimConverter final : public AudioConverter {
 public:
  SimConverter(std::unique_ptr<AudioConverter> inner, bool zeroFrames,
               std::shared_ptr<Shared> shared)
      : inner_(std::move(inner)), zeroFrames_(zeroFrames), shared_(std::move(shared)) {}

  Result<std::uint32_t> convert(const PcmView& input, std::span<std::int16_t> out) override {
    Result<std::uint32_t> result =
        zeroFrames_ ? Result<std::uint32_t>(0U) : inner_->convert(input, out);
    count(result, false);
    return result;
  }

  Result<std::uint32_t> drain(std::span<std::int16_t> out) override {
    Result<std::uint32_t> result = zeroFrames_ ? Result<std::uint32_t>(0U) : inner_->drain(out);
    count(result, true);
    return result;
  }

 private:
  void count(const Result<std::uint32_t>& result, bool drained) {
    shared_->update([&](SimStats& s) {
      ++(drained ? s.drainCalls : s.convertCalls);
      if (result) s.framesConverted += result.value();
    });
  }

  std::unique_ptr<AudioConverter> inner_;
  bool zeroFrames_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

class SimStream final : public Stream {
 public:
  SimStream(const Script& script, StreamDelegate& delegate, std::shared_ptr<Shared> shared)
      : script_(script), delegate_(delegate), shared_(std::move(shared)) {}

  ~SimStream() override { halt(); }

  void halt() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    if (!thread_.joinable()) return;
    // A delegate that drops the last reference from inside its callback must not deadlock.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  std::optional<Error> addStreamOutput(StreamOutput& output, OutputType type,
                                       SerialQueue& queue) override {
    shared_->update([&](SimStats& s) {
      ++s.addOutputCalls;
      s.outputType = type;
      s.queueLabel = queue.label();
    });
    if (script_.addOutputError) return Error{"sim", -3802, *script_.addOutputError};
    std::lock_guard lock(mutex_);
    output_ = &output;
    outputType_ = type;
    queue_ = &queue;
    return std::nullopt;
  }

  void startCapture(Completion completion) override {
    shared_->update([](SimStats& s) { ++s.startCalls; });
    std::unique_lock lock(mutex_);
    if (thread_.joinable()) {
      lock.unlock();
      completion(Error{"sim", -3803, "The stream is already started"});
      return;
    }
    thread_ = std::thread([this, completion = std::move(completion)] { serve(completion); });
  }

  void stopCapture(Completion completion) override {
    shared_->update([](SimStats& s) { ++s.stopCalls; });
    std::unique_lock lock(mutex_);
    if (!stopRequested_) {
      stopRequested_ = true;
      stopRequestedAt_ = Clock::now();
    }
    if (!thread_.joinable()) {
      // Never started: nothing is being delivered.
      lock.unlock();
      completion(std::nullopt);
      return;
    }
    pendingStops_.push_back(std::move(completion));
    lock.unlock();
    wake_.notify_all();
  }

 private:
  Clock::time_point stopDueAt() const {
    switch (script_.stopMode) {
      case StopMode::Immediate:
        return stopRequestedAt_;
      case StopMode::Delayed:
        return stopRequestedAt_ + script_.stopDelay;
      case StopMode::Never:
        break;
    }
    return never();
  }

  void serve(const Completion& started) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, script_.startDelay, [this] { return quit_; })) return;
    }
    if (script_.startError) {
      started(Error{"sim", -3804, *script_.startError});
      serviceStops();
      return;
    }
    std::optional<Error> gone;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->goneUntil && Clock::now() < *shared_->goneUntil) gone = shared_->goneWith;
    }
    if (gone) {
      started(gone);
      serviceStops();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (script_.failAfter) failAt_ = Clock::now() + *script_.failAfter;
    }
    shared_->update([](SimStats& s) { s.running = true; });
    started(std::nullopt);
    deliver();
    shared_->update([](SimStats& s) { s.running = false; });
    serviceStops();
  }

  // Waits for `deadline`; false when delivery must end instead (stop, failure, destruction).
  bool awaitTurn(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (quit_) return false;
      const Clock::time_point now = Clock::now();
      if (failAt_ && !stopRequested_ && now >= *failAt_) {
        failAt_.reset();
        lock.unlock();
        shared_->update([](SimStats& s) { ++s.failuresReported; });
        delegate_.didStopWithError(*this, Error{"sim", -3805, script_.failDescription});
        return false;
      }
      Clock::time_point wakeAt = deadline;
      if (stopRequested_) {
        if (!script_.deliverDuringStop) return false;
        if (now >= stopDueAt()) return false;
        wakeAt = std::min(wakeAt, stopDueAt());
      } else if (failAt_) {
        wakeAt = std::min(wakeAt, *failAt_);
      }
      if (now >= deadline) return true;
      wake_.wait_until(lock, wakeAt);
    }
  }

  // Moves the script on to the next segment, for every stream of the service.
  void nextSegment() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->segment;
    shared_->buffersIntoSegment = 0;
    shared_->pauseEndsAt.reset();
  }

  void deliver() {
    double phase = 0;
    Clock::time_point next = Clock::now();
    // The stream's own clock, which its buffers' timestamps read: it runs with the wall clock
    // in real-time segments and on its own in fast ones.
    std::chrono::nanoseconds clock = sinceEpoch(next);
    for (;;) {
      std::size_t index = 0;
      std::int64_t done = 0;
      std::optional<Clock::time_point> pauseEndsAt;
      {
        std::lock_guard lock(shared_->mutex);
        index = shared_->segment;
        done = shared_->buffersIntoSegment;
        if (index < script_.segments.size() && script_.segments[index].pause &&
            !shared_->pauseEndsAt) {
          shared_->pauseEndsAt = std::max(next, Clock::now()) + *script_.segments[index].pause;
        }
        pauseEndsAt = shared_->pauseEndsAt;
      }
      if (index >= script_.segments.size()) break;
      const Segment& segment = script_.segments[index];
      if (segment.pause) {
        clock += std::chrono::duration_cast<std::chrono::nanoseconds>(*pauseEndsAt - next);
        next = *pauseEndsAt;
        if (!awaitTurn(next)) return;
        nextSegment();
        continue;
      }
      if (segment.stall) {
        // The script goes on after the stall for whichever stream comes next.
        nextSegment();
        setStopError(segment.stallStopError);
        next += *segment.stall;
        clock += *segment.stall;
        if (!awaitTurn(next)) return;
        setStopError(std::nullopt);
        continue;
      }
      if (segment.skip) {
        nextSegment();
        clock += *segment.skip;
        continue;
      }
      if (segment.end) {
        if (!awaitTurn(next)) return;
        nextSegment();
        die(*segment.end);
        return;
      }
      if (segment.device) {
        if (!awaitTurn(next)) return;
        nextSegment();
        delegate_.didChangeDevice(
            *this, CaptureTarget{segment.deviceId.value_or(*segment.device), *segment.device},
            segment.framesAhead);
        continue;
      }
      if (segment.lost) {
        nextSegment();
        if (!deliverLoss(segment, phase, clock)) return;
        next = Clock::now();
        continue;
      }
      BufferFiller filler(segment);
      const std::chrono::duration<double> bufferSeconds(segment.framesPerBuffer /
                                                        segment.format.sampleRate);
      const auto bufferTime = std::chrono::duration_cast<Clock::duration>(bufferSeconds);
      for (std::int64_t i = done; !segment.count || i < *segment.count; ++i) {
        if (segment.pacing == Pacing::Fast) next = Clock::now();
        if (!awaitTurn(next)) return;
        {
          std::lock_guard lock(shared_->mutex);
          shared_->buffersIntoSegment = i + 1;
        }
        deliverOne(segment, filler.fill(phase), clock);
        next += bufferTime;
        clock += std::chrono::round<std::chrono::nanoseconds>(bufferSeconds);
      }
      if (segment.pacing == Pacing::Fast) next = Clock::now();
      nextSegment();
    }
    shared_->update([](SimStats& s) { s.segmentsExhausted = true; });
    awaitTurn(never());
  }

  void setStopError(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    stopError_ = std::move(error);
  }

  // The stream ends as ScreenCaptureKit ends one; the source may stay away for a while.
  void die(const StreamEnding& ending) {
    const Error error = endingError(ending);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->goneUntil = Clock::now() + ending.gone;
      shared_->goneWith = error;
      if (ending.mainDisplay) shared_->mainDisplay = *ending.mainDisplay;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_ || quit_) return;
    }
    shared_->update([](SimStats& s) { ++s.failuresReported; });
    delegate_.didStopWithError(*this, error);
  }

  // The silence standing in for `segment.lost`, at once, then the report of the loss.
  bool deliverLoss(const Segment& segment, double& phase, std::chrono::nanoseconds& clock) {
    Segment silence = segment;
    silence.signal = Signal::Silence;
    BufferFiller filler(silence);
    const double frames = std::chrono::duration<double>(*segment.lost).count() *
                          segment.format.sampleRate / segment.framesPerBuffer;
    const auto buffers = static_cast<std::int64_t>(std::ceil(frames));
    const auto bufferTime = std::chrono::round<std::chrono::nanoseconds>(
        std::chrono::duration<double>(segment.framesPerBuffer / segment.format.sampleRate));
    for (std::int64_t i = 0; i < buffers; ++i) {
      if (!awaitTurn(Clock::now())) return false;
      deliverOne(silence, filler.fill(phase), clock);
      clock += bufferTime;
    }
    if (!awaitTurn(Clock::now())) return false;
    delegate_.didLoseAudio(*this, *segment.lost);
    return true;
  }

  void deliverOne(const Segment& segment, AudioBufferList data, std::chrono::nanoseconds pts) {
    StreamOutput* output;
    SerialQueue* queue;
    OutputType type;
    {
      std::lock_guard lock(mutex_);
      output = output_;
      queue = queue_;
      type = outputType_;
    }
    if (output == nullptr || queue == nullptr) return;
    if (segment.flaw == Flaw::ScreenOutput) type = OutputType::Screen;
    const SimSampleBuffer buffer(segment.flaw, segment.format, data, pts);
    queue->sync([&] { output->didOutputSampleBuffer(*this, buffer, type); });
    shared_->update([&](SimStats& s) {
      ++s.buffersDelivered;
      s.lastFormat = segment.format;
    });
  }

  // After delivery has ended: completes stop requests when their time comes.
  void serviceStops() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (quit_) return;
      if (pendingStops_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const Clock::time_point due = stopDueAt();
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      std::vector<Completion> completions = std::move(pendingStops_);
      pendingStops_.clear();
      std::optional<Error> result;
      if (stopError_) {
        result = Error{mac::kStreamErrorDomainName, -3808,
                       mac::describeWithCode(*stopError_, mac::kStreamErrorDomainName, -3808)};
      }
      lock.unlock();
      for (const Completion& completion : completions) {
        completion(result);
        shared_->update([](SimStats& s) { ++s.stopsCompleted; });
      }
      lock.lock();
    }
  }

  const Script script_;
  StreamDelegate& delegate_;
  std::shared_ptr<Shared> shared_;

  std::mutex mutex_;
  std::condition_variable wake_;
  StreamOutput* output_ = nullptr;
  OutputType outputType_ = OutputType::Audio;
  SerialQueue* queue_ = nullptr;
  bool stopRequested_ = false;
  Clock::time_point stopRequestedAt_;
  std::vector<Completion> pendingStops_;
  std::optional<Clock::time_point> failAt_;
  // What stopping this stream reports while it is frozen.
  std::optional<std::string> stopError_;
  bool quit_ = false;
  // Declared last: it runs serve(), which uses every field above.
  std::thread thread_;
};

SimulatedCaptureService::SimulatedCaptureService(Script script)
    : script_(std::move(script)), shared_(std::make_shared<Shared>()) {}

SimulatedCaptureService::~SimulatedCaptureService() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threadsMutex_);
    threads = std::move(answerThreads_);
  }
  // Each jthread asks its answer to give up and is joined here.
}

void SimulatedCaptureService::getShareableContent(
    bool excludingDesktopWindows, bool onScreenWindowsOnly,
    std::function<void(Result<ShareableContent>)> completion) {
  shared_->update([&](SimStats& s) {
    ++s.contentRequests;
    s.excludingDesktopWindows = excludingDesktopWindows;
    s.onScreenWindowsOnly = onScreenWindowsOnly;
  });
  std::lock_guard lock(threadsMutex_);
  answerThreads_.emplace_back([this, completion = std::move(completion)](std::stop_token stop) {
    {
      std::unique_lock wait(threadsMutex_);
      // A prompt the user is still looking at when the service goes away is never answered.
      if (cancel_.wait_for(wait, stop, script_.contentDelay, [] { return false; }) ||
          stop.stop_requested()) {
        return;
      }
    }
    if (script_.contentError) {
      completion(Error{"sim", -3801, *script_.contentError});
      return;
    }
    int main = 1;
    {
      std::lock_guard lock(shared_->mutex);
      main = shared_->mainDisplay;
    }
    const auto display = [](int i) {
      return CaptureTarget{"display-" + std::to_string(i),
                           "Simulated display " + std::to_string(i)};
    };
    ShareableContent content;
    if (script_.displays > 0) content.displays.push_back(display(main));
    for (int i = 1; i <= script_.displays; ++i) {
      if (i != main) content.displays.push_back(display(i));
    }
    if (script_.displays > 0 && script_.namesDefault) content.defaultId = display(main).id;
    completion(std::move(content));
  });
}

std::shared_ptr<Stream> SimulatedCaptureService::makeStream(
    const CaptureTarget& target, const StreamConfiguration& configuration,
    StreamDelegate& delegate) {
  auto makeSimStream = [this, configuration](const CaptureTarget& on,
                                             StreamDelegate& reportTo) -> std::shared_ptr<Stream> {
    shared_->update([&](SimStats& s) {
      ++s.streamsMade;
      s.targetId = on.id;
      s.configuration = configuration;
    });
    auto stream = std::make_shared<SimStream>(script_, reportTo, shared_);
    std::lock_guard lock(streamsMutex_);
    streams_.push_back(stream);
    return stream;
  };
  RestartingStreamParts parts{
      *this,
      makeSimStream,
      [](const Error& error) {
        return mac::streamEndFor(error.domain == mac::kStreamErrorDomainName
                                     ? mac::ErrorSource::ScreenCaptureKit
                                     : mac::ErrorSource::Other,
                                 error.code);
      },
      [shared = shared_](bool recording) {
        shared->update([&](SimStats& s) { ++(recording ? s.recordingStarts : s.recordingEnds); });
      },
      configuration.followsDefault,
  };
  std::shared_ptr<RestartingStream> recording =
      RestartingStream::make(std::move(parts), target, delegate);
  std::lock_guard lock(streamsMutex_);
  recordings_.push_back(recording);
  return recording;
}

std::unique_ptr<AudioConverter> SimulatedCaptureService::makeConverter(const AudioFormat& input,
                                                                       const AudioFormat& output) {
  const bool refused = std::any_of(script_.refuse.begin(), script_.refuse.end(),
                                   [&](const FormatPattern& p) { return p.matches(input); });
  std::unique_ptr<AudioConverter> inner;
  if (!refused) inner = makeSystemConverter(input, output);
  shared_->update([&](SimStats& s) {
    ++s.converterRequests;
    if (!inner) ++s.convertersRefused;
  });
  if (!inner) return nullptr;
  return std::make_unique<SimConverter>(std::move(inner), script_.zeroFrameConversions, shared_);
}

std::string SimulatedCaptureService::noAudioMessage(NoAudio situation,
                                                    const CaptureTarget& /*target*/) const {
  switch (situation) {
    case NoAudio::NoBuffers:
      return "No system-audio buffers are arriving. The Screen & System Audio Recording "
             "permission is likely granted for the screen only. Re-enable it including system "
             "audio, then quit and reopen Ondalo.";
    case NoAudio::NoneConverted: {
      std::optional<AudioFormat> arrived;
      {
        std::lock_guard lock(shared_->mutex);
        arrived = shared_->stats.lastFormat;
      }
      return mac::noConversionMessage(arrived ? std::optional(describedAs(*arrived))
                                              : std::nullopt);
    }
    case NoAudio::OnlySilence:
      return "System audio is pure silence so far. If sound IS playing right now, the Screen & "
             "System Audio Recording permission may be set to screen-only. Re-enable it "
             "including audio, then quit and reopen Ondalo.";
  }
  return {};
}

void SimulatedCaptureService::haltStreams() {
  std::vector<std::shared_ptr<SimStream>> live;
  std::vector<std::shared_ptr<RestartingStream>> recordings;
  {
    std::lock_guard lock(streamsMutex_);
    for (const auto& weak : streams_) {
      if (auto stream = weak.lock()) live.push_back(std::move(stream));
    }
    for (const auto& weak : recordings_) {
      if (auto recording = weak.lock()) recordings.push_back(std::move(recording));
    }
  }
  for (const auto& recording : recordings) recording->halt();
  for (const auto& stream : live) stream->halt();
}

SimStats SimulatedCaptureService::stats() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stats;
}

bool SimulatedCaptureService::waitFor(const std::function<bool(const SimStats&)>& done,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return done(shared_->stats); });
}

}  // namespace kavren::sim
