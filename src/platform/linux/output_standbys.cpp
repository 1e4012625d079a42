#include "platform/linux/output_standbys.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <utility>

#include "platform/linux/server_connection.h"

namespace kavren::pulse {
namespace {

// How long every standby reads after a sign of a change: the server's session manager moves
// the players a moment after it announces a new default, and the players' list asked at the
// sign may predate the moves; each move's own event wakes them again.
constexpr pa_usec_t kWokenFor = PA_USEC_PER_SEC;

}  // namespace

OutputStandbys::OutputStandbys(pa_mainloop_api* api, const MonitorFormat& format,
                               std::size_t ringBytes, MonitorStandby::Listener& listener,
                               LoopGraveyard& graveyard,
                               std::function<std::string()> followedMonitor)
    : format_(format),
      ringBytes_(ringBytes),
      listener_(listener),
      graveyard_(graveyard),
      followedMonitor_(std::move(followedMonitor)),
      activity_(kWokenFor),
      holdEnds_(api, [this] {
        onLoopThread();
        applyActivity();
      }) {}

void OutputStandbys::follow(pa_context* context) {
  context_ = context;
  active_ = true;
  const std::string followedMonitor = followedMonitor_();
  for (std::size_t i = standbys_.size(); i-- > 0;) {
    if (standbys_[i]->monitorName() == followedMonitor || standbys_[i]->ended()) retire(i);
  }
  // The whole list, since the output just left behind needs one again.
  release(pa_context_get_sink_info_list(context, onSinkInfo, this));
}

void OutputStandbys::sinkEvent(pa_subscription_event_type_t kind, std::uint32_t index) {
  if (!active_) return;
  if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
    release(pa_context_get_sink_info_by_index(context_, index, onSinkInfo, this));
  } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    for (std::size_t i = standbys_.size(); i-- > 0;) {
      if (standbys_[i]->sinkIndex() == index) retire(i);
    }
  }
}

void OutputStandbys::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
  onLoopThread();
  auto& set = *static_cast<OutputStandbys*>(self);
  if (eol != 0 || info == nullptr || !set.active_ || info->monitor_source_name == nullptr) return;
  const std::string monitor = info->monitor_source_name;
  if (monitor == set.followedMonitor_()) return;
  const bool present = std::any_of(set.standbys_.begin(), set.standbys_.end(), [&](const auto& s) {
    onLoopThread();
    return s->sinkIndex() == info->index && !s->ended();
  });
  if (present) return;
  auto standby = std::make_unique<MonitorStandby>(info->index, outputOf(*info), monitor,
                                                  set.format_, set.ringBytes_, set.listener_);
  // One that cannot be opened is left out; the recording then moves its stream as before.
  if (standby->open(set.context_, set.reads(info->index))) {
    set.standbys_.push_back(std::move(standby));
  }
}

void OutputStandbys::corkIdle() {
  if (corksIdle_ || context_ == nullptr) return;
  corksIdle_ = true;
  playerEvent(PA_SUBSCRIPTION_EVENT_CHANGE);
}

void OutputStandbys::playerEvent(pa_subscription_event_type_t kind) {
  if (!corksIdle_ || !active_) return;
  // A player that appears or moves may be on an idle output now: its standby reads at once,
  // before the list says where the player is.
  if (kind != PA_SUBSCRIPTION_EVENT_REMOVE) defaultMayChange();
  release(pa_context_get_sink_input_info_list(context_, onPlayerInfo, this));
}

void OutputStandbys::defaultMayChange() {
  if (!corksIdle_ || !active_) return;
  activity_.wake(pa_rtclock_now());
  applyActivity();
}

void OutputStandbys::onPlayerInfo(pa_context*, const pa_sink_input_info* info, int eol,
                                  void* self) {
  onLoopThread();
  auto& set = *static_cast<OutputStandbys*>(self);
  if (eol == 0 && info != nullptr) {
    set.listing_.push_back(info->sink);
    return;
  }
  // A failed list says nothing: what was known stays.
  if (eol > 0) set.activity_.playersListed(set.listing_);
  set.listing_.clear();
  set.applyActivity();
}

bool OutputStandbys::reads(std::uint32_t sinkIndex) const {
  return !corksIdle_ || activity_.reads(sinkIndex, pa_rtclock_now());
}

void OutputStandbys::applyActivity() {
  if (!corksIdle_ || !active_) return;
  for (const auto& standby : standbys_) standby->setReading(reads(standby->sinkIndex()));
  const pa_usec_t now = pa_rtclock_now();
  if (const auto ends = activity_.holdEnds(now)) {
    holdEnds_.armAt(*ends);
  } else {
    holdEnds_.cancel();
  }
}

MonitorStandby* OutputStandbys::ready(const std::string& sinkName) {
  const auto found = std::find_if(standbys_.begin(), standbys_.end(), [&](const auto& standby) {
    onLoopThread();
    return standby->ready() && standby->output().id == sinkName;
  });
  return found != standbys_.end() ? found->get() : nullptr;
}

MonitorStandby& OutputStandbys::resume(std::uint32_t sinkIndex, const CaptureTarget& output,
                                       std::unique_ptr<MonitorReader> reader, std::uint64_t from,
                                       std::span<const std::uint8_t> read) {
  const std::string monitor = reader->deviceName();
  auto standby =
      std::make_unique<MonitorStandby>(sinkIndex, output, monitor, format_, ringBytes_, listener_);
  standby->resume(std::move(reader), from, read);
  // The recording's stream was reading; on an output its players have left it corks like any
  // other standby, and a sign of a change soon after wakes it again.
  standby->setReading(reads(sinkIndex));
  standbys_.push_back(std::move(standby));
  return *standbys_.back();
}

bool OutputStandbys::connecting(const std::string& sinkName) {
  return std::any_of(standbys_.begin(), standbys_.end(), [&](const auto& standby) {
    onLoopThread();
    return standby->connecting() && standby->output().id == sinkName;
  });
}

std::unique_ptr<MonitorStandby> OutputStandbys::take(const MonitorStandby& standby) {
  const auto found = std::find_if(standbys_.begin(), standbys_.end(),
                                  [&](const auto& held) { return held.get() == &standby; });
  if (found == standbys_.end()) return nullptr;
  std::unique_ptr<MonitorStandby> taken = std::move(*found);
  standbys_.erase(found);
  taken->setReading(true);
  return taken;
}

void OutputStandbys::discard(std::unique_ptr<MonitorStandby> standby) {
  if (!standby) return;
  standby->close();
  graveyard_.bury(std::move(standby));
}

void OutputStandbys::end() {
  active_ = false;
  holdEnds_.cancel();
  for (std::size_t i = standbys_.size(); i-- > 0;) retire(i);
}

void OutputStandbys::retire(std::size_t at) {
  standbys_[at]->close();
  graveyard_.bury(std::move(standbys_[at]));
  standbys_.erase(standbys_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace kavren::pulse
