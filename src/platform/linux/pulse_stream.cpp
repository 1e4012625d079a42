#include "platform/linux/pulse_stream.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/linux/pulse_errors.h"
#include "platform/serial_queue.h"

namespace kavren::pulse {
namespace {

// Float, as a desktop output mixes: the server hands its samples over unrounded, so the
// converter's rounding to the recording's 16 bits is the only one. The main stream and every
// standby read this one format, since a change of output compares their bytes.
pa_sample_spec sampleSpecFor(const StreamConfiguration& configuration) {
  pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE,
                            static_cast<std::uint32_t>(configuration.sampleRate),
                            static_cast<std::uint8_t>(configuration.channelCount)};
  if (configuration.channelCount < 1 ||
      configuration.channelCount > static_cast<int>(PA_CHANNELS_MAX) ||
      pa_sample_spec_valid(&sampleSpec) == 0) {
    sampleSpec = {PA_SAMPLE_FLOAT32LE, 48000, 2};
  }
  return sampleSpec;
}

// How much the record buffer keeps of what it delivered beyond a fragment: a change of output
// skips the next output's replay of the old one's audio, up to a fragment and a little longer,
// only when it can compare all of it with what the old stream had.
constexpr pa_usec_t kRecentBeyondFragment = 43 * PA_USEC_PER_MSEC;

pa_channel_map channelMapFor(const pa_sample_spec& sampleSpec) {
  pa_channel_map map;
  pa_channel_map_init_auto(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
  return map;
}

std::size_t fragmentBytes(const StreamSettings& settings, const pa_sample_spec& sampleSpec) {
  return pa_usec_to_bytes(std::chrono::microseconds(settings.fragment).count(), &sampleSpec);
}

}  // namespace

PulseStream::PulseStream(pa_threaded_mainloop* loop, std::string sinkName,
                         std::string listedDefault, ServerKind& server,
                         const StreamConfiguration& configuration, StreamDelegate& delegate,
                         StreamSettings settings)
    : loop_(loop),
      api_(pa_threaded_mainloop_get_api(loop)),
      request_{configuration.followsDefault, std::move(sinkName), std::move(listedDefault)},
      delegate_(delegate),
      settings_(settings),
      sampleSpec_(sampleSpecFor(configuration)),
      channelMap_(channelMapFor(sampleSpec_)),
      format_{static_cast<double>(sampleSpec_.rate), sampleSpec_.channels, SampleType::Float32,
              true},
      graveyard_(api_),
      follower_(
          api_, MonitorFormat{sampleSpec_, channelMap_, fragmentBytes(settings_, sampleSpec_)},
          server, buffer_, graveyard_, static_cast<MonitorReader::Listener&>(*this),
          static_cast<MonitorReader::Sink&>(*this), static_cast<RecordingSource::Host&>(*this)),
      // The stop's one timer: its wait for the fragment, the settling after it, its deadline.
      timer_(api_,
             [this] {
               onLoopThread();
               if (phase_ == Phase::Stopping) finishStop();
             }),
      overflowCheck_(api_, [this] {
        onLoopThread();
        checkOverflow();
      }) {}

PulseStream::~PulseStream() {
  Completion start;
  std::vector<Completion> stops;
  {
    LoopLock lock(loop_);
    phase_ = Phase::Ended;
    follower_.end();
    if (source_ != nullptr) source_->closeReader();
    timer_.cancel();
    overflowCheck_.cancel();
    connection_.reset();
    graveyard_.close();
    start = std::move(startCompletion_);
    stops = std::move(stopCompletions_);
  }
  // Late completions are harmless by contract, and a caller still waiting learns the outcome.
  if (start) start(Error{"pulse", PA_ERR_KILLED, "The recording was abandoned before it started"});
  for (Completion& stop : stops) stop(std::nullopt);
}

std::optional<Error> PulseStream::addStreamOutput(StreamOutput& output, OutputType type,
                                                  SerialQueue& queue) {
  // A sound server has nothing but audio; other kinds are accepted and never delivered.
  if (type != OutputType::Audio) return std::nullopt;
  LoopLock lock(loop_);
  output_ = &output;
  queue_ = &queue;
  return std::nullopt;
}

std::string PulseStream::sourceName() const {
  LoopLock lock(loop_);
  const MonitorReader* reader = currentReader();
  return reader != nullptr ? reader->deviceName() : std::string();
}

std::uint32_t PulseStream::streamIndex() const {
  LoopLock lock(loop_);
  const MonitorReader* reader = currentReader();
  return reader != nullptr ? reader->index() : PA_INVALID_INDEX;
}

// --- Starting ------------------------------------------------------------------------------

void PulseStream::startCapture(Completion completion) {
  LoopLock lock(loop_);
  if (phase_ != Phase::Idle) {
    completion(Error{"pulse", PA_ERR_BADSTATE, "The recording has already been started"});
    return;
  }
  phase_ = Phase::Starting;
  startCompletion_ = std::move(completion);
  buffer_.start(fragmentBytes(settings_, sampleSpec_), pa_frame_size(&sampleSpec_),
                pa_usec_to_bytes(kRecentBeyondFragment, &sampleSpec_));
  connection_ = std::make_unique<ServerConnection>(api_, graveyard_,
                                                   static_cast<ServerConnection::Client&>(*this));
  connection_->open();
}

void PulseStream::onConnected(pa_context* context) {
  follower_.watch(context);
  release(pa_context_get_server_info(context, onStartServerInfo, this));
}

void PulseStream::onStartServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  onLoopThread();
  auto& stream = *static_cast<PulseStream*>(self);
  if (stream.phase_ != Phase::Starting) return;
  if (info == nullptr) {
    stream.fail(runtimeError("Cannot query the sound server", pa_context_errno(context)));
    return;
  }
  const std::string defaultSink = info->default_sink_name != nullptr ? info->default_sink_name : "";
  const bool followsDefault = followsTheDefault(stream.request_, defaultSink);
  stream.buffer_.holdSilence(followsDefault);
  if (followsDefault) {
    stream.source_ = &stream.follower_;
  } else {
    stream.requested_.emplace(
        MonitorFormat{stream.sampleSpec_, stream.channelMap_, stream.buffer_.fragmentBytes()},
        stream.buffer_, stream.graveyard_, static_cast<MonitorReader::Listener&>(stream),
        static_cast<MonitorReader::Sink&>(stream), static_cast<RecordingSource::Host&>(stream));
    stream.source_ = &*stream.requested_;
  }
  const std::string& sink = followsDefault ? defaultSink : stream.request_.output;
  if (sink.empty()) {
    stream.startWithoutOutput();
    return;
  }
  release(pa_context_get_sink_info_by_name(context, sink.c_str(), onStartSinkInfo, self));
}

void PulseStream::onStartSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                  void* self) {
  onLoopThread();
  auto& stream = *static_cast<PulseStream*>(self);
  if (stream.phase_ != Phase::Starting || eol > 0) return;
  if (eol < 0 || info == nullptr || info->monitor_source_name == nullptr) {
    // The default named a moment ago is gone (or PipeWire named its placeholder for none).
    if (!stream.requested_) {
      stream.startWithoutOutput();
      return;
    }
    stream.fail(runtimeError("The audio output is not available", pa_context_errno(context)));
    return;
  }
  if (!stream.source_->open(context, *info)) {
    stream.fail(runtimeError("Cannot start the recording stream", pa_context_errno(context)));
  }
}

void PulseStream::startWithoutOutput() {
  // Following the default with no output at all: silence at wall-clock pace until one becomes
  // the default, as when the last output goes away.
  phase_ = Phase::Running;
  follower_.beginWithoutOutput();
  Completion start = std::move(startCompletion_);
  startCompletion_ = nullptr;
  const std::shared_ptr<PulseStream> keep = weak_from_this().lock();
  if (start) start(std::nullopt);
}

void PulseStream::readerReady(MonitorReader& reader) {
  const Phase was = phase_;
  if (was != Phase::Starting && was != Phase::Running) return;
  phase_ = Phase::Running;
  watchForOverflow(reader);
  source_->readerReady(reader);
  if (was == Phase::Running) return;
  Completion start = std::move(startCompletion_);
  startCompletion_ = nullptr;
  const std::shared_ptr<PulseStream> keep = weak_from_this().lock();
  if (start) start(std::nullopt);
}

// --- Failure and teardown ------------------------------------------------------------------

void PulseStream::onConnectionEnded(int paErrno) {
  if (phase_ == Phase::Starting) {
    fail(connectionError(paErrno));
  } else {
    fail(runtimeError("The connection to the sound server was lost", paErrno));
  }
}

void PulseStream::fail(const Error& error) {
  const Phase was = phase_;
  if (was == Phase::Idle || was == Phase::Ended) return;
  // Whatever has arrived belongs in the recording, whatever ends it.
  buffer_.flush();
  phase_ = Phase::Ended;
  endDelivery();
  // Held so that an owner letting go of the stream inside a completion or the report does not
  // pull the object out from under this call.
  const std::shared_ptr<PulseStream> keep = weak_from_this().lock();
  switch (was) {
    case Phase::Starting: {
      Completion start = std::move(startCompletion_);
      startCompletion_ = nullptr;
      if (start) start(error);
      return;
    }
    case Phase::Running:
      // Reported here, on the loop thread with the lock held (libpulse cannot run a callback
      // unlocked from its own thread). The delegate may end the process and never return;
      // that only blocks callers into this service, and the recorder's exit path makes none.
      delegate_.didStopWithError(*this, error);
      return;
    default:
      // Stopping: the stop completions run from the teardown.
      return;
  }
}

void PulseStream::endDelivery() {
  awaitingFragment_ = false;
  follower_.end();
  if (source_ != nullptr) source_->closeReader();
  timer_.cancel();
  overflowCheck_.cancel();
  if (connection_) connection_->close();
  // The context cannot be released from inside its own callbacks, which is where this usually
  // runs; the loop's next turn does it, and then tells the stop's callers.
  graveyard_.bury(std::move(connection_));
  graveyard_.thenRun([this] {
    onLoopThread();
    tornDown();
  });
}

void PulseStream::tornDown() {
  const std::shared_ptr<PulseStream> keep = weak_from_this().lock();
  std::vector<Completion> stops = std::move(stopCompletions_);
  stopCompletions_.clear();
  for (Completion& stop : stops) stop(std::nullopt);
}

}  // namespace kavren::pulse
