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

// How long the stop waits for the fragment the server is gathering: one fragment, plus room
// for the server's wake-up to be late.
std::chrono::milliseconds fragmentWait(const StreamSettings& settings) {
  return settings.fragment + std::chrono::milliseconds(50);
}

// How long the stop goes on reading after the first audio from after it, for the rest of the
// burst that audio came in.
constexpr std::chrono::milliseconds kSettle{20};

// How much the record buffer keeps of what it delivered beyond a fragment: a change of output
// skips the next output's replay of the old one's audio, up to a fragment and a little longer,
// only when it can compare all of it with what the old stream had.
constexpr pa_usec_t kRecentBeyondFragment = 43 * PA_USEC_PER_MSEC;

// How long after a stall ends the stream checks for dropped audio: the server sends its whole
// backlog at once, in well under this.
constexpr pa_usec_t kBacklogWait = 500000;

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
                         const StreamConfiguration& configuration, StreamDelegate& delegate,
                         StreamSettings settings)
    : loop_(loop),
      api_(pa_threaded_mainloop_get_api(loop)),
      requestedSink_(std::move(sinkName)),
      delegate_(delegate),
      settings_(settings),
      sampleSpec_(sampleSpecFor(configuration)),
      channelMap_(channelMapFor(sampleSpec_)),
      format_{static_cast<double>(sampleSpec_.rate), sampleSpec_.channels, SampleType::Float32,
              true},
      graveyard_(api_),
      follower_(api_,
                MonitorFormat{sampleSpec_, channelMap_, fragmentBytes(settings_, sampleSpec_)},
                buffer_, graveyard_, static_cast<DefaultOutputFollower::Client&>(*this)),
      // The stop's one timer: its wait for the fragment, the settling after it, its deadline.
      timer_(api_,
             [this] {
               if (phase_ == Phase::Stopping) finishStop();
             }),
      overflowCheck_(api_, [this] { checkOverflow(); }) {}

PulseStream::~PulseStream() {
  Completion start;
  std::vector<Completion> stops;
  {
    LoopLock lock(loop_);
    phase_ = Phase::Ended;
    follower_.end();
    timer_.cancel();
    overflowCheck_.cancel();
    reader_.reset();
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
  return reader_ ? reader_->deviceName() : std::string();
}

std::uint32_t PulseStream::streamIndex() const {
  LoopLock lock(loop_);
  return reader_ ? reader_->index() : PA_INVALID_INDEX;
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
  connection_ =
      std::make_unique<ServerConnection>(api_, static_cast<ServerConnection::Client&>(*this));
  connection_->open();
}

void PulseStream::onConnected(pa_context* context) {
  follower_.watch(context);
  release(pa_context_get_server_info(context, onStartServerInfo, this));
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
  stream.buffer_.holdSilence(stream.followsDefault_);
  const std::string& sink = stream.followsDefault_ ? defaultSink : stream.requestedSink_;
  if (sink.empty()) {
    stream.fail(pulseError(PA_ERR_NOENTITY, "No audio output found"));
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
  if (stream.followsDefault_ && info->name != nullptr && info->name != stream.requestedSink_) {
    // Following the default: "started" names the output that is the default now, which need
    // not be the one a listing named a moment before.
    stream.delegate_.didChangeDevice(
        stream,
        CaptureTarget{info->name, info->description != nullptr ? info->description : info->name});
  }
  if (!stream.followsDefault_) {
    stream.requestedMonitor_ = info->monitor_source_name;
    stream.requestedOutput_ = outputOf(*info);
  }
  stream.reader_ = stream.openReader(info->monitor_source_name);
  if (!stream.reader_) {
    stream.fail(runtimeError("Cannot start the recording stream", pa_context_errno(context)));
  }
}

std::unique_ptr<MonitorReader> PulseStream::openReader(const std::string& monitorName) {
  auto reader = std::make_unique<MonitorReader>(static_cast<MonitorReader::Listener&>(*this),
                                                static_cast<MonitorReader::Sink&>(*this));
  // ADJUST_LATENCY makes the source itself run at the fragment size, so the server wakes once
  // per fragment instead of at whatever rate the device would pick, unless a player asks its
  // output to render more often: PulseAudio sends every render on at once.
  if (!reader->connect(connection_->context(),
                       MonitorFormat{sampleSpec_, channelMap_, buffer_.fragmentBytes()},
                       monitorName, PA_STREAM_ADJUST_LATENCY)) {
    return nullptr;
  }
  return reader;
}

void PulseStream::readerReady(MonitorReader& reader) {
  if (phase_ == Phase::Running) {
    // A new stream on an output that appeared while there was none.
    watchForOverflow(reader);
    follower_.begin(reader, reader.deviceName());
    return;
  }
  if (phase_ != Phase::Starting) return;
  phase_ = Phase::Running;
  watchForOverflow(reader);
  if (followsDefault_) follower_.begin(reader, reader.deviceName());
  Completion start = std::move(startCompletion_);
  startCompletion_ = nullptr;
  const std::shared_ptr<PulseStream> keep = weak_from_this().lock();
  if (start) start(std::nullopt);
}

void PulseStream::readerEnded(MonitorReader&, int paErrno) {
  // The server kills a stream whose source goes away when it has nowhere to move it: while
  // following the default, that is an output gone, not a failed recording.
  if (phase_ == Phase::Running && follower_.following() &&
      (paErrno == PA_ERR_KILLED || follower_.outputless())) {
    follower_.streamLost();
    return;
  }
  fail(runtimeError(phase_ == Phase::Starting ? "Cannot start the recording stream"
                                              : "The recording stream failed",
                    paErrno));
}

void PulseStream::readerMoved(MonitorReader& reader) {
  if (followsDefault_) {
    follower_.streamMoved(reader);
  } else {
    requestedOutputMoved(reader);
  }
}

void PulseStream::requestedOutputMoved(const MonitorReader& reader) {
  if (phase_ != Phase::Running) return;
  // The server moves a stream when its source goes away, onto whatever it picks, possibly a
  // microphone: away from the output asked for, what it reads is silence of its length, from
  // the news of the move on (the output's own last audio may be among that).
  readSent();
  const bool away = requestedMonitor_ != reader.deviceName();
  if (away == awayFromRequested_) return;
  awayFromRequested_ = away;
  unmuteAt_.reset();
  if (away) {
    buffer_.mute(true);
  } else {
    unmuteAt_ = buffer_.received() + buffer_.fragmentBytes();
  }
  delegate_.didChangeDevice(*this, away ? CaptureTarget{} : requestedOutput_);
}

// --- Running -------------------------------------------------------------------------------

void PulseStream::readerRead(MonitorReader&, std::size_t bytes) {
  noteRead(buffer_.received() - bytes);
  follower_.streamRead();
  buffer_.deliverIfDue();
  if (bytes == 0 || !awaitingFragment_ || buffer_.received() <= handoverAt_) return;
  // A monitor keeps back what its output has rendered but not yet played, and lets it go in
  // blocks at the output's next render, which the server sends as a burst of small packets.
  // The first packet beyond what the server held at the stop opens the burst that holds the
  // audio up to the stop; the rest of it follows within a millisecond or two.
  awaitingFragment_ = false;
  armTimer(kSettle);
}

void PulseStream::add(const void* data, std::size_t bytes) {
  buffer_.add(data, bytes);
  lastReadAt_ = pa_rtclock_now();
  if (unmuteAt_ && buffer_.received() >= *unmuteAt_) {
    unmuteAt_.reset();
    buffer_.mute(false);
  }
}

std::size_t PulseStream::drainReadable() {
  if (!reader_) return 0;
  const std::uint64_t before = buffer_.received();
  readSent();
  const std::uint64_t after = buffer_.received();
  follower_.streamRead();
  buffer_.deliverIfDue();
  return static_cast<std::size_t>(after - before);
}

void PulseStream::readSent() {
  if (!reader_) return;
  const std::uint64_t before = buffer_.received();
  reader_->readSent();
  noteRead(before);
}

void PulseStream::noteRead(std::uint64_t before) {
  if (!overflow_.read(lastReadAt_, before, buffer_.received()) || phase_ != Phase::Running) return;
  // A stall just ended: once its backlog has come, the clock tells whether the server dropped
  // any of it.
  overflowCheck_.armIn(connection_ ? connection_->context() : nullptr, kBacklogWait);
}

void PulseStream::watchForOverflow(const MonitorReader& reader) {
  const std::size_t fragment = buffer_.fragmentBytes();
  overflow_.configure(OverflowWatch::Settings{
      .bytesPerSecond = pa_bytes_per_second(&sampleSpec_),
      .frameBytes = pa_frame_size(&sampleSpec_),
      .queueBytes = reader.queueBytes(),
      .stallUsec = std::max<std::uint64_t>(1000000, 3 * pa_bytes_to_usec(fragment, &sampleSpec_)),
  });
}

void PulseStream::checkOverflow() {
  if (phase_ != Phase::Running) return;
  readSent();
  const std::uint64_t lost = overflow_.check(lastReadAt_, buffer_.received());
  if (lost == 0) return;
  // In the dropped audio's place, as near to where it was as the stream can tell: after the
  // backlog.
  buffer_.add(nullptr, static_cast<std::size_t>(lost));
  buffer_.deliverIfDue();
  delegate_.didLoseAudio(*this, std::chrono::microseconds(pa_bytes_to_usec(lost, &sampleSpec_)));
}

void PulseStream::deliver(std::span<const std::uint8_t> bytes) {
  if (output_ == nullptr || queue_ == nullptr) return;
  const PeekedBuffer buffer(format_, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  StreamOutput& output = *output_;
  queue_->sync([&] { output.didOutputSampleBuffer(*this, buffer, OutputType::Audio); });
}

void PulseStream::didMoveTo(const CaptureTarget& output) {
  if (phase_ == Phase::Running) delegate_.didChangeDevice(*this, output);
}

bool PulseStream::openStream(const std::string& monitorName) {
  closeStream();
  reader_ = openReader(monitorName);
  return reader_ != nullptr;
}

void PulseStream::adoptStream(std::unique_ptr<MonitorReader> reader) {
  closeStream();
  reader_ = std::move(reader);
  if (!reader_) return;
  reader_->attach(static_cast<MonitorReader::Listener&>(*this),
                  static_cast<MonitorReader::Sink&>(*this));
  watchForOverflow(*reader_);
}

void PulseStream::closeStream() {
  if (!reader_) return;
  reader_->close();
  graveyard_.bury(std::move(reader_));
}

// --- Stopping ------------------------------------------------------------------------------

void PulseStream::stopCapture(Completion completion) {
  LoopLock lock(loop_);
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
  // A change of output still being decided goes into the recording as it stands now.
  follower_.settleChange();
  follower_.end();
  stopCompletions_.push_back(std::move(completion));
  if (!reader_) {
    // No output to hand over from: the silence stands up to now.
    finishStop();
    return;
  }
  // The server holds up to a fragment that played before the stop. A timing query is answered
  // after everything the server sent before it, so once it returns only the fragment being
  // gathered is missing, and that arrives at the next wake-up.
  drainReadable();
  armTimer(settings_.stopDeadline);
  if (!reader_->askTiming([this](bool answered) { handoverSynced(answered); })) finishStop();
}

void PulseStream::handoverSynced(bool answered) {
  if (phase_ != Phase::Stopping || !reader_) return;
  drainReadable();
  // What the server has taken from the source but not yet sent: PulseAudio sends everything
  // at once, PipeWire's server keeps a couple of its blocks back and sends one per cycle.
  const std::size_t pending = answered ? reader_->serverHeldBytes() : 0;
  const std::chrono::milliseconds past = settings_.stopReadsPast;
  handoverAt_ = buffer_.received() + pending +
                pa_usec_to_bytes(std::chrono::microseconds(past).count(), &sampleSpec_);
  awaitingFragment_ = true;
  const auto pendingTime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::microseconds(pa_bytes_to_usec(pending, &sampleSpec_)));
  armTimer(std::min(pendingTime + past + fragmentWait(settings_), settings_.stopDeadline));
}

void PulseStream::armTimer(std::chrono::milliseconds after) {
  timer_.armIn(connection_ ? connection_->context() : nullptr,
               static_cast<pa_usec_t>(std::chrono::microseconds(after).count()));
}

void PulseStream::finishStop() {
  drainReadable();
  buffer_.flush();
  phase_ = Phase::Ended;
  endDelivery();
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
  timer_.cancel();
  overflowCheck_.cancel();
  closeStream();
  if (connection_) connection_->close();
  // The context cannot be released from inside its own callbacks, which is where this usually
  // runs; the loop's next turn does it, and then tells the stop's callers.
  graveyard_.bury(std::move(connection_));
  graveyard_.thenRun([this] { tornDown(); });
}

void PulseStream::tornDown() {
  const std::shared_ptr<PulseStream> keep = weak_from_this().lock();
  std::vector<Completion> stops = std::move(stopCompletions_);
  stopCompletions_.clear();
  for (Completion& stop : stops) stop(std::nullopt);
}

}  // namespace kavren::pulse
