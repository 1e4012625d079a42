#include "platform/linux/default_output_follower.h"

#include <pulse/rtclock.h>

#include "platform/linux/pulse_handles.h"
#include "platform/linux/switch_cut.h"

namespace kavren::pulse {

DefaultOutputFollower::DefaultOutputFollower(const pa_sample_spec& sampleSpec, RecordBuffer& buffer,
                                             Client& client)
    : sampleSpec_(sampleSpec), buffer_(buffer), client_(client) {}

void DefaultOutputFollower::watch(pa_context* context) {
  context_ = context;
  pa_context_set_subscribe_callback(context, onSubscription, this);
  release(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
}

void DefaultOutputFollower::begin(pa_stream* stream, const std::string& monitorName) {
  stream_ = stream;
  wantedMonitor_ = monitorName;
  following_ = true;
  pa_stream_set_moved_callback(stream, onStreamMoved, this);
}

void DefaultOutputFollower::end() {
  following_ = false;
  if (stream_ != nullptr) pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  stream_ = nullptr;
  oldClock_.reset();
  pendingCut_.reset();
  movesInFlight_.clear();
}

void DefaultOutputFollower::onSubscription(pa_context*, pa_subscription_event_type_t type,
                                           std::uint32_t, void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // The server announces a new default output only as "the server changed".
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
    follower.askForDefault();
  }
}

void DefaultOutputFollower::onStreamMoved(pa_stream* raw, void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  // The server moves a stream on its own when its device goes away, possibly onto a
  // microphone; put it back on whatever output is the default now.
  const char* now = pa_stream_get_device_name(raw);
  if (now != nullptr) follower.wantedMonitor_ = now;
  follower.askForDefault();
}

void DefaultOutputFollower::askForDefault() {
  if (!following_) return;
  release(pa_context_get_server_info(context_, onServerInfo, this));
}

void DefaultOutputFollower::onServerInfo(pa_context* context, const pa_server_info* info,
                                         void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_ || info == nullptr || info->default_sink_name == nullptr) return;
  // The old output's clock, asked before the move and together with the query for the new
  // output, so that the move waits for no extra round trip.
  follower.oldClock_.reset();
  release(pa_stream_update_timing_info(follower.stream_, onClockRead, self));
  release(pa_context_get_sink_info_by_name(context, info->default_sink_name, onSinkInfo, self));
}

void DefaultOutputFollower::onClockRead(pa_stream* raw, int success, void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_) return;
  follower.client_.readSent();
  // A record stream's latency is negative when what has been read lies ahead of the source's
  // clock: here, what the old output rendered ahead, which the new output would play again.
  pa_usec_t latency = 0;
  int negative = 0;
  if (success == 0 || pa_stream_get_latency(raw, &latency, &negative) != 0) return;
  const auto bytes = static_cast<std::int64_t>(pa_usec_to_bytes(latency, &follower.sampleSpec_));
  follower.oldClock_ =
      OldClock{negative != 0 ? bytes : -bytes, follower.buffer_.received(), pa_rtclock_now()};
}

void DefaultOutputFollower::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                       void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (eol > 0) return;  // the end of the list, after its one entry
  if (!follower.following_ || eol < 0 || info == nullptr || info->monitor_source_name == nullptr ||
      follower.wantedMonitor_ == info->monitor_source_name) {
    return;
  }
  follower.wantedMonitor_ = info->monitor_source_name;
  follower.pendingCut_.reset();
  if (follower.oldClock_) {
    follower.pendingCut_ = PendingCut{*follower.oldClock_, pa_rtclock_now(), 0};
    follower.cutAhead();
  }
  follower.movesInFlight_.push_back(
      CaptureTarget{info->name != nullptr ? info->name : "",
                    info->description != nullptr ? info->description : ""});
  release(pa_context_move_source_output_by_name(context, pa_stream_get_index(follower.stream_),
                                                info->monitor_source_name, onMoveDone, self));
}

void DefaultOutputFollower::onMoveDone(pa_context*, int success, void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_ || follower.movesInFlight_.empty()) return;
  const CaptureTarget output = std::move(follower.movesInFlight_.front());
  follower.movesInFlight_.pop_front();
  if (success != 0) {
    follower.client_.readSent();
    follower.cutAhead();
  }
  follower.pendingCut_.reset();
  if (success != 0) follower.client_.didMoveTo(output);
}

void DefaultOutputFollower::cutAhead() {
  if (!pendingCut_) return;
  PendingCut& pending = *pendingCut_;
  const pa_usec_t untilMove =
      pending.movedAt > pending.clock.at ? pending.movedAt - pending.clock.at : 0;
  const std::size_t cut = switchCut(SwitchCutInput{
      .aheadAtReading = pending.clock.aheadBytes,
      .readSinceReading = buffer_.received() - pending.clock.received,
      .untilMoveBytes = pa_usec_to_bytes(untilMove, &sampleSpec_),
      .alreadyCut = pending.cutBytes,
      .silentTail = buffer_.silentTail(),
      .fragmentBytes = buffer_.fragmentBytes(),
      .frameBytes = buffer_.frameBytes(),
  });
  pending.cutBytes += buffer_.cutSilence(cut);
}

}  // namespace kavren::pulse
