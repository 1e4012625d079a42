#include "platform/linux/pulse_stream.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/linux/pulse_errors.h"
#include "platform/serial_queue.h"

namespace kavren::pulse {
namespace {

// One peeked block of the record buffer, lent to the output for the length of one call.
class PeekedBuffer final : public SampleBuffer {
 public:
  PeekedBuffer(const AudioFormat& format, const void* data, std::uint32_t bytes)
      : format_(format), buffer_{data, bytes, format.channelCount} {}

  bool isValid() const override { return true; }
  std::optional<AudioFormat> formatDescription() const override { return format_; }
  std::optional<AudioBufferList> borrowAudioBufferList() const override {
    return AudioBufferList(&buffer_, 1);
  }

 private:
  AudioFormat format_;
  AudioBuffer buffer_;
};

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

// How long the stop waits for the fragment the server is gathering: one fragment, plus room
// for the server's wake-up to be late.
std::chrono::milliseconds fragmentWait(const StreamSettings& settings) {
  return settings.fragment + std::chrono::milliseconds(50);
}

// How long the stop goes on reading after the first audio from after it, for the rest of the
// burst that audio came in.
constexpr std::chrono::milliseconds kSettle{20};

bool isRunningOrStarting(pa_stream_state_t state) {
  return state == PA_STREAM_CREATING || state == PA_STREAM_READY;
}

}  // namespace

PulseStream::PulseStream(pa_threaded_mainloop* loop, std::string sinkName,
                         const StreamConfiguration& configuration, StreamDelegate& delegate,
                         StreamSettings settings)
    : loop_(loop),
      api_(pa_threaded_mainloop_get_api(loop)),
      requestedSink_(std::move(sinkName)),
      delegate_(delegate),
      settings_(settings),
      sampleSpec_(sampleSpecFor(configuration)),
      format_{static_cast<double>(sampleSpec_.rate), sampleSpec_.channels, SampleType::Float32,
              true} {
  pa_channel_map_init_auto(&channelMap_, sampleSpec_.channels, PA_CHANNEL_MAP_DEFAULT);
  LoopLock lock(loop_);
  teardown_ = DeferEventPtr(api_->defer_new(api_, onTeardown, this), DeferEventDeleter{api_});
  api_->defer_enable(teardown_.get(), 0);
}

PulseStream::~PulseStream() {
  Completion start;
  std::vector<Completion> stops;
  {
    LoopLock lock(loop_);
    gate_.store(Gate::Stopped);
    phase_ = Phase::Ended;
    timer_.reset();
    stream_.reset();
    connection_.reset();
    teardown_.reset();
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
  if (!stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return {};
  const char* name = pa_stream_get_device_name(stream_.get());
  return name != nullptr ? name : "";
}

void PulseStream::startCapture(Completion completion) {
  LoopLock lock(loop_);
  if (phase_ != Phase::Idle) {
    completion(Error{"pulse", PA_ERR_BADSTATE, "The recording has already been started"});
    return;
  }
  phase_ = Phase::Starting;
  startCompletion_ = std::move(completion);
  fragmentBytes_ =
      pa_usec_to_bytes(std::chrono::microseconds(settings_.fragment).count(), &sampleSpec_);
  lastBlockBytes_ = 0;
  // Room for the silence held back and the blocks that complete a delivery, each at most a
  // fragment.
  gathered_.assign(3 * fragmentBytes_, 0);
  gatheredBytes_ = 0;
  silentTail_ = 0;

  connection_ = std::make_unique<ServerConnection>(api_, static_cast<Client&>(*this));
  connection_->open();
}

void PulseStream::stopCapture(Completion completion) {
  LoopLock lock(loop_);
  Gate open = Gate::Open;
  gate_.compare_exchange_strong(open, Gate::Stopped);
  switch (phase_) {
    case Phase::Idle:
    case Phase::Ended:
      completion(std::nullopt);
      return;
    case Phase::Starting:
      stopCompletions_.push_back(std::move(completion));
      fail(Error{"pulse", PA_ERR_KILLED, "The recording was stopped before it started"});
      return;
    case Phase::Stopping:
      stopCompletions_.push_back(std::move(completion));
      return;
    case Phase::Running:
      break;
  }
  phase_ = Phase::Stopping;
  stopCompletions_.push_back(std::move(completion));
  // The server holds up to a fragment that played before the stop. A timing query is answered
  // after everything the server sent before it, so once it returns only the fragment being
  // gathered is missing, and that arrives at the next wake-up.
  drainReadable();
  armTimer(settings_.stopDeadline);
  pa_operation* sync = pa_stream_update_timing_info(stream_.get(), onHandoverSynced, this);
  if (sync == nullptr) {
    finishStop();
    return;
  }
  release(sync);
}

void PulseStream::onHandoverSynced(pa_stream* raw, int success, void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  if (stream.phase_ != Phase::Stopping) return;
  stream.drainReadable();
  // What the server has taken from the source but not yet sent: PulseAudio sends everything
  // at once, PipeWire's server keeps a couple of its blocks back and sends one per cycle.
  std::size_t pending = 0;
  const pa_timing_info* timing = success != 0 ? pa_stream_get_timing_info(raw) : nullptr;
  if (timing != nullptr && !timing->read_index_corrupt && !timing->write_index_corrupt &&
      timing->write_index > timing->read_index) {
    pending = static_cast<std::size_t>(timing->write_index - timing->read_index);
  }
  stream.handoverAt_ = stream.readBytes_ + pending;
  stream.awaitingFragment_ = true;
  const auto pendingTime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::microseconds(pa_bytes_to_usec(pending, &stream.sampleSpec_)));
  stream.armTimer(
      std::min(pendingTime + fragmentWait(stream.settings_), stream.settings_.stopDeadline));
}

void PulseStream::onReadable(pa_stream*, std::size_t, void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  if (stream.drainReadable() == 0 || !stream.awaitingFragment_ ||
      stream.readBytes_ <= stream.handoverAt_) {
    return;
  }
  // A monitor keeps back what its output has rendered but not yet played, and lets it go in
  // blocks at the output's next render, which the server sends as a burst of small packets.
  // The first packet beyond what the server held at the stop opens the burst that holds the
  // audio up to the stop; the rest of it follows within a millisecond or two.
  stream.awaitingFragment_ = false;
  stream.armTimer(kSettle);
}

void PulseStream::onHandoverTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                    void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  if (stream.phase_ == Phase::Stopping) stream.finishStop();
}

void PulseStream::finishStop() {
  drainReadable();
  deliverGathered();
  phase_ = Phase::Ended;
  endDelivery();
}

void PulseStream::armTimer(std::chrono::milliseconds after) {
  pa_context* context = connection_ ? connection_->context() : nullptr;
  if (context == nullptr) return;
  const pa_usec_t at =
      pa_rtclock_now() + static_cast<pa_usec_t>(std::chrono::microseconds(after).count());
  if (timer_) {
    pa_context_rttime_restart(context, timer_.get(), at);
  } else {
    timer_ = TimeEventPtr(pa_context_rttime_new(context, at, onHandoverTimeout, this),
                          TimeEventDeleter{api_});
  }
}

void PulseStream::fail(const Error& error) {
  const Phase was = phase_;
  if (was == Phase::Idle || was == Phase::Ended) return;
  // Whatever has arrived belongs in the recording, whatever ends it.
  deliverGathered();
  phase_ = Phase::Ended;
  endDelivery();
  if (was == Phase::Starting) {
    Completion start = std::move(startCompletion_);
    startCompletion_ = nullptr;
    // Held so that an owner letting go of the stream inside the completion does not pull the
    // object out from under this call.
    const std::shared_ptr<PulseStream> keep = weak_from_this().lock();
    if (start) start(error);
    return;
  }
  if (was == Phase::Running && !failureScheduled_) {
    failureScheduled_ = true;
    Gate open = Gate::Open;
    if (!gate_.compare_exchange_strong(open, Gate::Reported)) return;
    // Reported here, on the loop thread with the lock held (libpulse cannot run a callback
    // unlocked from its own thread). The delegate may end the process and never return; that
    // only blocks callers into this service, and the recorder's exit path makes none.
    const std::shared_ptr<PulseStream> keep = weak_from_this().lock();
    delegate_.didStopWithError(*this, error);
    return;
  }
  // Stopping: the stop completions run from the teardown.
}

void PulseStream::endDelivery() {
  awaitingFragment_ = false;
  timer_.reset();
  if (stream_) {
    pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
    pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
    pa_stream_set_moved_callback(stream_.get(), nullptr, nullptr);
    if (isRunningOrStarting(pa_stream_get_state(stream_.get())))
      pa_stream_disconnect(stream_.get());
  }
  if (connection_) connection_->close();
  // The context cannot be released from inside its own callbacks, which is where this usually
  // runs; the loop's next turn does it.
  if (teardown_) api_->defer_enable(teardown_.get(), 1);
}

void PulseStream::onTeardown(pa_mainloop_api* api, pa_defer_event* event, void* self) {
  api->defer_enable(event, 0);
  auto& stream = *static_cast<PulseStream*>(self);
  const std::shared_ptr<PulseStream> keep = stream.weak_from_this().lock();
  stream.stream_.reset();
  stream.connection_.reset();
  std::vector<Completion> stops = std::move(stream.stopCompletions_);
  stream.stopCompletions_.clear();
  for (Completion& stop : stops) stop(std::nullopt);
}

void PulseStream::onConnected(pa_context* context) {
  pa_context_set_subscribe_callback(context, onSubscription, this);
  release(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
  release(pa_context_get_server_info(context, onStartServerInfo, this));
}

void PulseStream::onConnectionEnded(int paErrno) {
  if (phase_ == Phase::Starting) {
    fail(connectionError(paErrno));
  } else {
    fail(runtimeError("The connection to the sound server was lost", paErrno));
  }
}

void PulseStream::onStartServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  if (stream.phase_ != Phase::Starting) return;
  if (info == nullptr) {
    stream.fail(runtimeError("Cannot query the sound server", pa_context_errno(context)));
    return;
  }
  const std::string defaultSink = info->default_sink_name != nullptr ? info->default_sink_name : "";
  stream.followsDefault_ = stream.requestedSink_.empty() || stream.requestedSink_ == defaultSink;
  const std::string& sink = stream.followsDefault_ ? defaultSink : stream.requestedSink_;
  if (sink.empty()) {
    stream.fail(Error{"pulse", PA_ERR_NOENTITY, "No audio output found"});
    return;
  }
  release(pa_context_get_sink_info_by_name(context, sink.c_str(), onStartSinkInfo, self));
}

void PulseStream::onStartSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                  void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  if (stream.phase_ != Phase::Starting || eol > 0) return;
  if (eol < 0 || info == nullptr || info->monitor_source_name == nullptr) {
    stream.fail(runtimeError("The audio output is not available", pa_context_errno(context)));
    return;
  }
  stream.wantedMonitor_ = info->monitor_source_name;
  stream.stream_ = stream.openStream(info->monitor_source_name);
  if (!stream.stream_) {
    stream.fail(runtimeError("Cannot start the recording stream", pa_context_errno(context)));
    return;
  }
  pa_stream_set_state_callback(stream.stream_.get(), onStreamState, self);
}

StreamPtr PulseStream::openStream(const std::string& monitorName) {
  StreamPtr stream(
      pa_stream_new(connection_->context(), "System audio", &sampleSpec_, &channelMap_));
  if (!stream) return nullptr;
  pa_stream_set_read_callback(stream.get(), onReadable, this);
  pa_stream_set_moved_callback(stream.get(), onStreamMoved, this);

  pa_buffer_attr attributes{};
  // The largest queue the server allows: a slow disk stalls the output, and the backlog must
  // wait in the buffer rather than be dropped.
  attributes.maxlength = std::numeric_limits<std::uint32_t>::max();
  attributes.tlength = std::numeric_limits<std::uint32_t>::max();
  attributes.prebuf = std::numeric_limits<std::uint32_t>::max();
  attributes.minreq = std::numeric_limits<std::uint32_t>::max();
  attributes.fragsize = static_cast<std::uint32_t>(fragmentBytes_);
  // ADJUST_LATENCY makes the source itself run at the fragment size, so the server wakes once
  // per fragment instead of at whatever rate the device would pick, unless a player asks its
  // output to render more often: PulseAudio sends every render on at once. No timing flags:
  // nothing here reads the stream's clock but the stop, which asks once.
  if (pa_stream_connect_record(stream.get(), monitorName.c_str(), &attributes,
                               PA_STREAM_ADJUST_LATENCY) < 0) {
    return nullptr;
  }
  return stream;
}

void PulseStream::onStreamState(pa_stream* raw, void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  switch (pa_stream_get_state(raw)) {
    case PA_STREAM_READY:
      if (stream.phase_ == Phase::Starting) {
        stream.phase_ = Phase::Running;
        Completion start = std::move(stream.startCompletion_);
        stream.startCompletion_ = nullptr;
        const std::shared_ptr<PulseStream> keep = stream.weak_from_this().lock();
        if (start) start(std::nullopt);
      }
      return;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
      const int error = pa_context_errno(pa_stream_get_context(raw));
      stream.fail(runtimeError(stream.phase_ == Phase::Starting
                                   ? "Cannot start the recording stream"
                                   : "The recording stream failed",
                               error));
      return;
    }
    default:
      return;
  }
}

void PulseStream::onSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                 void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // The server announces a new default output only as "the server changed".
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
    stream.followDefault();
  }
}

void PulseStream::onStreamMoved(pa_stream* raw, void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  // The server moves a stream on its own when its device goes away, possibly onto a
  // microphone; put it back on whatever output is the default now.
  const char* now = pa_stream_get_device_name(raw);
  if (now != nullptr) stream.wantedMonitor_ = now;
  stream.followDefault();
}

void PulseStream::followDefault() {
  if (phase_ != Phase::Running || !followsDefault_) return;
  release(pa_context_get_server_info(connection_->context(), onFollowServerInfo, this));
}

void PulseStream::onFollowServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  if (stream.phase_ != Phase::Running || info == nullptr || info->default_sink_name == nullptr) {
    return;
  }
  // The old output's clock, asked before the move and together with the query for the new
  // output, so that the move waits for no extra round trip.
  stream.oldClock_.reset();
  release(pa_stream_update_timing_info(stream.stream_.get(), onSwitchTimed, self));
  release(
      pa_context_get_sink_info_by_name(context, info->default_sink_name, onFollowSinkInfo, self));
}

void PulseStream::onSwitchTimed(pa_stream* raw, int success, void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  if (stream.phase_ != Phase::Running) return;
  stream.drain(raw);
  // A record stream's latency is negative when what has been read lies ahead of the source's
  // clock: here, what the old output rendered ahead, which the new output would play again.
  pa_usec_t latency = 0;
  int negative = 0;
  if (success == 0 || pa_stream_get_latency(raw, &latency, &negative) != 0) return;
  const auto bytes = static_cast<std::int64_t>(pa_usec_to_bytes(latency, &stream.sampleSpec_));
  stream.oldClock_ = OldClock{negative != 0 ? bytes : -bytes, stream.readBytes_, pa_rtclock_now()};
}

void PulseStream::onFollowSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                   void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  if (eol > 0) return;  // the end of the list, after its one entry
  if (stream.phase_ != Phase::Running || eol < 0 || info == nullptr ||
      info->monitor_source_name == nullptr || stream.wantedMonitor_ == info->monitor_source_name) {
    return;
  }
  stream.wantedMonitor_ = info->monitor_source_name;
  stream.pendingCut_.reset();
  if (stream.oldClock_) {
    stream.pendingCut_ = PendingCut{*stream.oldClock_, pa_rtclock_now(), 0};
    stream.cutAhead();
  }
  release(pa_context_move_source_output_by_name(context, pa_stream_get_index(stream.stream_.get()),
                                                info->monitor_source_name, onMoveDone, self));
}

void PulseStream::onMoveDone(pa_context*, int success, void* self) {
  auto& stream = *static_cast<PulseStream*>(self);
  if (stream.phase_ != Phase::Running || !stream.stream_) return;
  if (success != 0) {
    stream.drain(stream.stream_.get());
    stream.cutAhead();
  }
  stream.pendingCut_.reset();
}

void PulseStream::cutAhead() {
  if (!pendingCut_) return;
  PendingCut& pending = *pendingCut_;
  const pa_usec_t elapsed =
      pending.movedAt > pending.clock.at ? pending.movedAt - pending.clock.at : 0;
  const std::int64_t beyond = pending.clock.aheadBytes +
                              static_cast<std::int64_t>(readBytes_ - pending.clock.readBytes) -
                              static_cast<std::int64_t>(pa_usec_to_bytes(elapsed, &sampleSpec_));
  // At most a fragment, the most the source renders ahead for us.
  const auto surplus = static_cast<std::size_t>(
      std::clamp<std::int64_t>(beyond, 0, static_cast<std::int64_t>(fragmentBytes_)));
  if (surplus <= pending.cutBytes) return;
  const std::size_t frame = pa_frame_size(&sampleSpec_);
  const std::size_t whole = gatheredBytes_ / frame * frame;
  // Only silence goes: the old output renders silence ahead for nobody, and a sound cut
  // would be a sound lost.
  const std::size_t cut =
      std::min({surplus - pending.cutBytes, silentTail_, whole}) / frame * frame;
  pending.cutBytes += cut;
  silentTail_ -= cut;
  // A partial frame stays, after what is kept.
  std::copy(gathered_.begin() + static_cast<std::ptrdiff_t>(whole),
            gathered_.begin() + static_cast<std::ptrdiff_t>(gatheredBytes_),
            gathered_.begin() + static_cast<std::ptrdiff_t>(whole - cut));
  gatheredBytes_ -= cut;
}

std::size_t PulseStream::drainReadable() {
  if (!stream_) return 0;
  const std::size_t total = drain(stream_.get());
  // Deliver once the next block, if like the last, would overshoot the fragment: the
  // few-millisecond packets a low-latency player brings gather into one delivery a fragment,
  // and a server that sends a fragment in a few large blocks (PipeWire's 170 ms for 300 ms)
  // has each delivered as it comes, not two at once, which would space the levels too far.
  const std::size_t held = heldBack();
  if (gatheredBytes_ > held && gatheredBytes_ - held + lastBlockBytes_ > fragmentBytes_) {
    deliverGathered(held);
  }
  return total;
}

std::size_t PulseStream::drain(pa_stream* stream) {
  std::size_t total = 0;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    // A hole (no data) is what the server lost or skipped; silence keeps the timeline intact.
    gather(data, bytes);
    lastBlockBytes_ = bytes;
    pa_stream_drop(stream);
    total += bytes;
    readBytes_ += bytes;
  }
  return total;
}

void PulseStream::gather(const void* data, std::size_t bytes) {
  const auto* from = static_cast<const std::uint8_t*>(data);
  while (bytes > 0) {
    const std::size_t piece = std::min(bytes, gathered_.size() - gatheredBytes_);
    std::uint8_t* const to = gathered_.data() + gatheredBytes_;
    if (from != nullptr) {
      std::copy_n(from, piece, to);
      from += piece;
    } else {
      std::fill_n(to, piece, std::uint8_t{0});
    }
    const auto sound =
        std::find_if(std::make_reverse_iterator(to + piece), std::make_reverse_iterator(to),
                     [](std::uint8_t byte) { return byte != 0; });
    const auto silent = static_cast<std::size_t>(sound - std::make_reverse_iterator(to + piece));
    silentTail_ = silent == piece ? silentTail_ + piece : silent;
    gatheredBytes_ += piece;
    bytes -= piece;
    if (gatheredBytes_ == gathered_.size()) deliverGathered(heldBack());
  }
}

void PulseStream::deliverGathered(std::size_t keep) {
  const std::size_t frame = pa_frame_size(&sampleSpec_);
  const std::size_t whole = gatheredBytes_ > keep ? (gatheredBytes_ - keep) / frame * frame : 0;
  if (whole == 0) return;
  if (output_ != nullptr && queue_ != nullptr) {
    const PeekedBuffer buffer(format_, gathered_.data(), static_cast<std::uint32_t>(whole));
    StreamOutput& output = *output_;
    queue_->sync([&] { output.didOutputSampleBuffer(*this, buffer, OutputType::Audio); });
  }
  // What is kept back, and a partial frame (the server sends whole ones, but a hole need not
  // be), wait for the next delivery.
  std::copy(gathered_.begin() + static_cast<std::ptrdiff_t>(whole),
            gathered_.begin() + static_cast<std::ptrdiff_t>(gatheredBytes_), gathered_.begin());
  gatheredBytes_ -= whole;
  silentTail_ = std::min(silentTail_, gatheredBytes_);
}

std::size_t PulseStream::heldBack() const {
  if (!followsDefault_) return 0;
  const std::size_t frame = pa_frame_size(&sampleSpec_);
  return std::min(silentTail_, fragmentBytes_) / frame * frame;
}

}  // namespace kavren::pulse
