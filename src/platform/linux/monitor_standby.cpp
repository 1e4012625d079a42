#include "platform/linux/monitor_standby.h"

#include <pulse/rtclock.h>

#include <utility>

namespace kavren::pulse {

MonitorStandby::MonitorStandby(std::uint32_t sinkIndex, CaptureTarget output,
                               std::string monitorName, const MonitorFormat& format,
                               std::size_t ringBytes, Listener& listener)
    : sinkIndex_(sinkIndex),
      output_(std::move(output)),
      monitorName_(std::move(monitorName)),
      listener_(listener),
      format_(format),
      ring_(ringBytes, pa_frame_size(&format.sampleSpec)) {}

bool MonitorStandby::open(pa_context* context, bool reading) {
  // An idle output may still suspend: a standby that kept it running would keep a Bluetooth
  // headset's link busy for nothing. A suspended output renders nothing for anybody, and
  // resumes when players arrive, which the standby then records. PulseAudio lets it suspend
  // under a stream that says so; PipeWire does not, so there the owner corks a standby whose
  // output is idle (output_standbys.h). Unlike the recording's own stream, a standby does not
  // ask its output for a latency: PulseAudio would render 300 ms ahead for the players that
  // arrive at a change, more than a player buffering 100 ms has, and drop what the player sends
  // late.
  reader_ = std::make_unique<MonitorReader>(static_cast<MonitorReader::Listener&>(*this),
                                            static_cast<MonitorReader::Sink&>(*this));
  reading_ = reading;
  corked_ = !reading;
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND |
                                                    (reading ? 0 : PA_STREAM_START_CORKED));
  if (reader_->connect(context, format_, monitorName_, flags)) return true;
  reader_.reset();
  return false;
}

void MonitorStandby::resume(std::unique_ptr<MonitorReader> reader, std::uint64_t from,
                            std::span<const std::uint8_t> read) {
  reader_ = std::move(reader);
  reader_->attach(static_cast<MonitorReader::Listener&>(*this),
                  static_cast<MonitorReader::Sink&>(*this));
  ring_.restartAt(from);
  ring_.append(read);
  ready_ = true;
}

void MonitorStandby::setReading(bool reading) {
  reading_ = reading;
  applyReading();
}

void MonitorStandby::applyReading() {
  if (!reader_ || ended_ || !reader_->ready() || corked_ == !reading_) return;
  corked_ = !reading_;
  const pa_usec_t now = pa_rtclock_now();
  if (corked_) {
    corkedAt_ = now;
  } else if (ring_.end() > 0 && now > corkedAt_) {
    // The ring's positions go on at the output's pace while it sends nothing: what was read
    // before the cork (a player's last audio) lies that long before what comes now, and a
    // change soon after must not take it for audio of the moment.
    readSent();
    ring_.appendSilence(pa_usec_to_bytes(now - corkedAt_, &format_.sampleSpec));
  }
  reader_->cork(corked_);
}

void MonitorStandby::readerReady(MonitorReader&) {
  ready_ = true;
  applyReading();
  listener_.standbyChanged(*this);
}

void MonitorStandby::readerEnded(MonitorReader&, int) {
  end();
}

void MonitorStandby::readerRead(MonitorReader&, std::size_t) {
  dateFirstAudio();
  listener_.standbyChanged(*this);
}

void MonitorStandby::dateFirstAudio() {
  if (!clockAtFirstAudio_ || ring_.end() == 0) return;
  // A monitor sends what its output renders as it renders it, ahead of playing it: taking the
  // newest of it to play now dates the first audio no later than it plays, so the time before
  // it is never overstated.
  clockAtFirstAudio_ = false;
  clock_ = StreamClock{ring_.end(), static_cast<std::int64_t>(pa_rtclock_now())};
}

void MonitorStandby::readerMoved(MonitorReader& reader) {
  // Only the server moves a standby, and only when its output went away: wherever it is now
  // (a microphone, another output's monitor) is not what it stands by for.
  if (reader.deviceName() != monitorName_) end();
}

void MonitorStandby::add(const void* data, std::size_t bytes) {
  if (data != nullptr) {
    ring_.append(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), bytes));
  } else {
    ring_.appendSilence(bytes);
  }
}

void MonitorStandby::askClock() {
  if (!reader_ || ended_) return;
  reader_->askTiming([this](bool answered) {
    onLoopThread();
    clockAnswered(answered);
  });
}

void MonitorStandby::clockAnswered(bool answered) {
  if (ended_) return;
  // The answer follows everything the server sent before it, so the ring is up to date with
  // the clock once that is read.
  readSent();
  if (answered && ring_.end() == 0) {
    // Nothing read yet, and nothing to read the clock by: a stream that has just been opened
    // on an output that rendered ahead before it came counts from its first audio.
    clockAtFirstAudio_ = true;
  } else if (answered) {
    clock_ = reader_->clock(ring_.end());
  }
  listener_.standbyChanged(*this);
}

void MonitorStandby::readSent() {
  if (!reader_ || ended_) return;
  reader_->readSent();
  dateFirstAudio();
}

std::unique_ptr<MonitorReader> MonitorStandby::handOver() {
  ended_ = true;
  return std::move(reader_);
}

void MonitorStandby::close() {
  ended_ = true;
  if (reader_) reader_->close();
}

void MonitorStandby::end() {
  if (ended_) return;
  ended_ = true;
  // The stream stays until the owner lets this object go: it may be inside its own callback.
  if (reader_) reader_->close();
  listener_.standbyChanged(*this);
}

}  // namespace kavren::pulse
