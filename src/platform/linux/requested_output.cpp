#include "platform/linux/requested_output.h"

#include "platform/linux/server_connection.h"

namespace kavren::pulse {

bool RequestedOutput::open(pa_context* context, const pa_sink_info& output) {
  output_ = outputOf(output);
  monitorName_ = output.monitor_source_name;
  reader_ = openRecordingReader(context, format_, monitorName_, listener_, sink_);
  host_.readFrom(reader_.get());
  return reader_ != nullptr;
}

void RequestedOutput::readerMoved(MonitorReader& reader) {
  // What it read up to the news of the move still counts as the output's (its own last audio
  // may be among that); from here on it is silence, until it is back.
  reader.readSent();
  const bool away = reader.deviceName() != monitorName_;
  if (away == away_) return;
  away_ = away;
  if (away) {
    buffer_.mute(true);
    host_.deviceChanged(CaptureTarget{}, buffer_.received());
    return;
  }
  // The server may tell of a move before it has sent all that the old source gave (PipeWire's
  // does, up to a fragment of it; PulseAudio's now and then): the output's audio counts again a
  // fragment later.
  const std::uint64_t backAt = buffer_.received() + buffer_.fragmentBytes();
  buffer_.unmuteAt(backAt);
  host_.deviceChanged(output_, backAt);
}

void RequestedOutput::closeReader() {
  if (!reader_) return;
  reader_->close();
  graveyard_.bury(std::move(reader_));
  host_.readFrom(nullptr);
}

}  // namespace kavren::pulse
