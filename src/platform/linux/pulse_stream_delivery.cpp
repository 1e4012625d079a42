// The recording while it runs and stops: what its reader reads, the delivery to the output, the
// changes of device as soon as their place is known, lost time, and the stop's handover.
#include <pulse/rtclock.h>

#include <algorithm>
#include <utility>

#include "platform/linux/pulse_errors.h"
#include "platform/linux/pulse_stream.h"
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

// How long the stop waits for the fragment the server is gathering: one fragment, plus room
// for the server's wake-up to be late.
std::chrono::milliseconds fragmentWait(const StreamSettings& settings) {
  return settings.fragment + std::chrono::milliseconds(50);
}

// How long the stop goes on reading after the first audio from after it, for the rest of the
// burst that audio came in.
constexpr std::chrono::milliseconds kSettle{20};

// How long after a stall ends the stream checks for dropped audio: the server sends its whole
// backlog at once, in well under this.
constexpr pa_usec_t kBacklogWait = 500000;

}  // namespace

// --- Running -------------------------------------------------------------------------------

void PulseStream::adopted(const MonitorReader& reader) {
  if (reader.ready()) watchForOverflow(reader);
}

MonitorReader* PulseStream::currentReader() const {
  return source_ != nullptr ? source_->reader() : nullptr;
}

void PulseStream::readerMoved(MonitorReader& reader) {
  if (phase_ == Phase::Running) source_->readerMoved(reader);
}

void PulseStream::readerEnded(MonitorReader& reader, int paErrno) {
  if (phase_ == Phase::Running && source_->readerEnded(reader, paErrno)) return;
  fail(runtimeError(phase_ == Phase::Starting ? "Cannot start the recording stream"
                                              : "The recording stream failed",
                    paErrno));
}

void PulseStream::add(const void* data, std::size_t bytes) {
  const std::uint64_t before = buffer_.received();
  buffer_.add(data, bytes);
  if (!deviceChanges_.empty()) tellDeviceChanges(false);
  if (!overflow_.read(pa_rtclock_now(), before, buffer_.received()) || phase_ != Phase::Running) {
    return;
  }
  // A stall just ended: once its backlog has come, the clock tells whether the server dropped
  // any of it.
  overflowCheck_.armIn(kBacklogWait);
}

void PulseStream::readerRead(MonitorReader&, std::size_t bytes) {
  if (source_ != nullptr) source_->readerRead();
  buffer_.deliverIfDue();
  if (bytes == 0 || !awaitingFragment_ || buffer_.received() <= handoverAt_) return;
  // A monitor keeps back what its output has rendered but not yet played, and lets it go in
  // blocks at the output's next render, which the server sends as a burst of small packets.
  // The first packet beyond what the server held at the stop opens the burst that holds the
  // audio up to the stop; the rest of it follows within a millisecond or two.
  awaitingFragment_ = false;
  armTimer(kSettle);
}

std::size_t PulseStream::drainReadable() {
  MonitorReader* reader = currentReader();
  if (reader == nullptr) return 0;
  const std::size_t bytes = reader->readSent();
  // May take another reader and bury this one: not touched after.
  source_->readerRead();
  buffer_.deliverIfDue();
  return bytes;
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
  MonitorReader* reader = currentReader();
  if (phase_ != Phase::Running || reader == nullptr) return;
  reader->readSent();
  const std::uint64_t lost = overflow_.check(reader->lastReadAt(), buffer_.received());
  if (lost == 0) return;
  // In the dropped audio's place, as near to where it was as the stream can tell: after the
  // backlog.
  buffer_.add(nullptr, static_cast<std::size_t>(lost));
  buffer_.deliverIfDue();
  delegate_.didLoseAudio(*this, std::chrono::microseconds(pa_bytes_to_usec(lost, &sampleSpec_)));
}

void PulseStream::deviceChanged(const CaptureTarget& device, std::uint64_t position) {
  if (phase_ == Phase::Starting) {
    // The device the start names: news only when it is not the output the host named, which
    // the default it stood for need not be.
    if (device.id == namedOutput(request_)) return;
  } else if (phase_ != Phase::Running) {
    return;
  }
  // A change told before an earlier one's place was reached ends that one there: its device
  // lasted no time in the recording.
  for (DeviceChange& earlier : deviceChanges_)
    earlier.position = std::min(earlier.position, position);
  deviceChanges_.push_back(DeviceChange{device, position});
  tellDeviceChanges(false);
}

void PulseStream::tellDeviceChanges(bool all) {
  // A source settles what it gathered before a change (truncated at a splice, cut at a move)
  // before it reports the change, so the place holds from then on: the host hears of it as
  // soon as the recording has received up to there, not a fragment later, once that is
  // delivered.
  const std::uint64_t delivered = buffer_.gatheredFrom();
  const std::size_t frame = buffer_.frameBytes();
  while (!deviceChanges_.empty() &&
         (all || deviceChanges_.front().position <= buffer_.received())) {
    const std::uint64_t at = std::min(deviceChanges_.front().position, buffer_.received());
    const std::uint64_t framesAhead = at > delivered ? (at - delivered) / frame : 0;
    const CaptureTarget device = std::move(deviceChanges_.front().device);
    deviceChanges_.pop_front();
    delegate_.didChangeDevice(*this, device, framesAhead);
  }
}

void PulseStream::deliver(std::span<const std::uint8_t> bytes) {
  handOn(bytes);
}

void PulseStream::handOn(std::span<const std::uint8_t> bytes) {
  if (output_ == nullptr || queue_ == nullptr) return;
  const PeekedBuffer buffer(format_, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  StreamOutput& output = *output_;
  queue_->sync([&] { output.didOutputSampleBuffer(*this, buffer, OutputType::Audio); });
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
  source_->settle();
  source_->end();
  stopCompletions_.push_back(std::move(completion));
  if (currentReader() == nullptr) {
    // No output to hand over from: the silence stands up to now.
    finishStop();
    return;
  }
  // The server holds up to a fragment that played before the stop. A timing query is answered
  // after everything the server sent before it, so once it returns only the fragment being
  // gathered is missing, and that arrives at the next wake-up.
  drainReadable();
  armTimer(settings_.stopDeadline);
  MonitorReader* reader = currentReader();
  if (reader == nullptr || !reader->askTiming([this](bool answered) {
        onLoopThread();
        handoverSynced(answered);
      }))
    finishStop();
}

void PulseStream::handoverSynced(bool answered) {
  if (phase_ != Phase::Stopping || currentReader() == nullptr) return;
  drainReadable();
  const MonitorReader* reader = currentReader();
  // What the server has taken from the source but not yet sent: PulseAudio sends everything
  // at once, PipeWire's server keeps a couple of its blocks back and sends one per cycle.
  const std::size_t pending = answered && reader != nullptr ? reader->serverHeldBytes() : 0;
  const std::chrono::milliseconds past = settings_.stopReadsPast;
  handoverAt_ = buffer_.received() + pending +
                pa_usec_to_bytes(std::chrono::microseconds(past).count(), &sampleSpec_);
  awaitingFragment_ = true;
  const auto pendingTime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::microseconds(pa_bytes_to_usec(pending, &sampleSpec_)));
  armTimer(std::min(pendingTime + past + fragmentWait(settings_), settings_.stopDeadline));
}

void PulseStream::armTimer(std::chrono::milliseconds after) {
  timer_.armIn(static_cast<pa_usec_t>(std::chrono::microseconds(after).count()));
}

void PulseStream::finishStop() {
  drainReadable();
  buffer_.flush();
  // A change of device placed past the end of what was read.
  tellDeviceChanges(true);
  phase_ = Phase::Ended;
  endDelivery();
}

}  // namespace kavren::pulse
