#include "platform/linux/requested_output.h"

#include "platform/linux/server_connection.h"

namespace kavren::pulse {

bool RequestedOutput::open(pa_context* context, const pa_sink_info& output) {
  output_ = outputOf(output);
  monitorName_ = output.monitor_source_name;
  reader_ = openRecordingReader(context, format_, monitorName_, listener_, sink_);
  // The default's follower is not used for this recording: the context's news is this one's.
  // The connection, and so its pending answers, ends before this object.
  pa_context_set_subscribe_callback(context, onSubscription, this);
  return reader_ != nullptr;
}

void RequestedOutput::onSubscription(pa_context* context, pa_subscription_event_type_t type,
                                     std::uint32_t index, void* self) {
  onLoopThread();
  auto& requested = *static_cast<RequestedOutput*>(self);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SINK || kind != PA_SUBSCRIPTION_EVENT_NEW) return;
  if (!requested.away_ || !requested.reader_) return;
  release(pa_context_get_sink_info_by_index(context, index, onAppearedSink, self));
}

void RequestedOutput::onAppearedSink(pa_context* context, const pa_sink_info* info, int eol,
                                     void* self) {
  onLoopThread();
  auto& requested = *static_cast<RequestedOutput*>(self);
  if (eol != 0 || info == nullptr || info->name == nullptr || info->monitor_source_name == nullptr)
    return;
  if (!requested.away_ || !requested.reader_ || requested.output_.id != info->name) return;
  // Its monitor may have another name this time; the move's news says it is back.
  requested.monitorName_ = info->monitor_source_name;
  requested.output_ = outputOf(*info);
  release(pa_context_move_source_output_by_name(context, requested.reader_->index(),
                                                requested.monitorName_.c_str(), nullptr, nullptr));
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
}

}  // namespace kavren::pulse
