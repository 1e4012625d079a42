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

bool MonitorStandby::open(pa_context* context) {
  // An idle output may still suspend: a standby that kept it running would keep a Bluetooth
  // headset's link busy for nothing. A suspended output renders nothing for anybody, and
  // resumes when players arrive, which the standby then records. Unlike the recording's own
  // stream, a standby does not ask its output for a latency: PulseAudio would render 300 ms
  // ahead for the players that arrive at a change, more than a player buffering 100 ms has,
  // and drop what the player sends late.
  stream_ = connectMonitor(context, format_, monitorName_, PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  if (!stream_) return false;
  pa_stream_set_state_callback(stream_.get(), onState, this);
  pa_stream_set_read_callback(stream_.get(), onReadable, this);
  pa_stream_set_moved_callback(stream_.get(), onMoved, this);
  return true;
}

void MonitorStandby::onState(pa_stream* raw, void* self) {
  auto& standby = *static_cast<MonitorStandby*>(self);
  switch (pa_stream_get_state(raw)) {
    case PA_STREAM_READY:
      standby.ready_ = true;
      standby.listener_.standbyChanged(standby);
      return;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      standby.end();
      return;
    default:
      return;
  }
}

void MonitorStandby::onReadable(pa_stream*, std::size_t, void* self) {
  auto& standby = *static_cast<MonitorStandby*>(self);
  standby.readSent();
  standby.listener_.standbyChanged(standby);
}

void MonitorStandby::onMoved(pa_stream* raw, void* self) {
  auto& standby = *static_cast<MonitorStandby*>(self);
  const char* now = pa_stream_get_device_name(raw);
  // Only the server moves a standby, and only when its output went away: wherever it is now
  // (a microphone, another output's monitor) is not what it stands by for.
  if (now == nullptr || standby.monitorName_ != now) standby.end();
}

void MonitorStandby::askClock() {
  if (!stream_ || ended_) return;
  release(pa_stream_update_timing_info(stream_.get(), onClock, this));
}

void MonitorStandby::onClock(pa_stream* raw, int success, void* self) {
  auto& standby = *static_cast<MonitorStandby*>(self);
  if (standby.ended_) return;
  // The answer follows everything the server sent before it, so the ring is up to date with
  // the clock once that is read.
  standby.readSent();
  if (success != 0 && standby.ring_.end() == 0) {
    // Nothing read yet, and nothing to read the clock by: a stream that has just been opened
    // on an output that rendered ahead before it came counts from its first audio.
    standby.clockAtFirstAudio_ = true;
  } else if (success != 0) {
    standby.clock_ = readClock(raw, standby.ring_.end(), standby.format_.sampleSpec);
  }
  standby.listener_.standbyChanged(standby);
}

void MonitorStandby::readSent() {
  if (!stream_ || ended_) return;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_.get(), &data, &bytes) < 0 || bytes == 0) break;
    if (data != nullptr) {
      ring_.append(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), bytes));
    } else {
      ring_.appendSilence(bytes);
    }
    pa_stream_drop(stream_.get());
  }
  if (clockAtFirstAudio_ && ring_.end() > 0) {
    // A monitor sends what its output renders as it renders it, ahead of playing it: taking the
    // newest of it to play now dates the first audio no later than it plays, so the time before
    // it is never overstated.
    clockAtFirstAudio_ = false;
    clock_ = StreamClock{ring_.end(), static_cast<std::int64_t>(pa_rtclock_now())};
  }
}

StreamPtr MonitorStandby::handOver() {
  stopCallbacks();
  ended_ = true;
  return std::move(stream_);
}

void MonitorStandby::stopCallbacks() {
  if (!stream_) return;
  pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
  pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
  pa_stream_set_moved_callback(stream_.get(), nullptr, nullptr);
}

void MonitorStandby::close() {
  ended_ = true;
  stopCallbacks();
  if (!stream_) return;
  const pa_stream_state_t state = pa_stream_get_state(stream_.get());
  if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) pa_stream_disconnect(stream_.get());
}

void MonitorStandby::end() {
  if (ended_) return;
  ended_ = true;
  // The stream stays until the owner lets this object go: it may be inside its own callback.
  stopCallbacks();
  listener_.standbyChanged(*this);
}

}  // namespace kavren::pulse
