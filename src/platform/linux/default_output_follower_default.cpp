// Which output is the default: the server's announcements, the answers to its questions, the
// probes over connections of their own, and the checks again a while after a change.
#include <pulse/rtclock.h>

#include "platform/linux/default_output_follower.h"
#include "platform/linux/default_output_follower_timing.h"
#include "platform/linux/follower_decisions.h"
#include "platform/linux/server_connection.h"

namespace kavren::pulse {
namespace {

// How often a server that may leave a connection's view of the default stale is probed while
// nothing suggests a change: a probe costs the server a few milliseconds of CPU. A change
// missed with no player moving loses nothing until one plays there, which probes at once.
constexpr pa_usec_t kProbeEvery = 20 * PA_USEC_PER_SEC;
// While the own connection's view is stale, probes are all that tells of a change.
constexpr pa_usec_t kStaleProbeEvery = 2 * PA_USEC_PER_SEC;

const char* defaultSinkOf(const pa_server_info& info) {
  return info.default_sink_name != nullptr ? info.default_sink_name : "";
}

}  // namespace

using follower_timing::recheckAfter;

void DefaultOutputFollower::onSubscription(pa_context*, pa_subscription_event_type_t type,
                                           std::uint32_t index, void* self) {
  onLoopThread();
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // The server announces a new default output only as "the server changed".
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
    follower.standbys_.defaultMayChange();
    follower.askForDefault();
    follower.recheckSoon(2);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && follower.following_) {
    follower.standbys_.sinkEvent(static_cast<pa_subscription_event_type_t>(kind), index);
    // An output that starts or stops playing, or appears, may be a change of default that a
    // stale view did not announce; a removed one is followed by its own answers.
    if (kind != PA_SUBSCRIPTION_EVENT_REMOVE) follower.probeOnEvent();
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    follower.standbys_.playerEvent(static_cast<pa_subscription_event_type_t>(kind));
    if (kind != PA_SUBSCRIPTION_EVENT_REMOVE) follower.probeOnEvent();
  }
}

std::optional<bool> DefaultOutputFollower::pollsDefault() const {
  return answers_.ownHasAnswered() ? server_.pipeWire() : std::nullopt;
}

void DefaultOutputFollower::askForDefault() {
  if (!following_) return;
  // Asked even when its view is stale: its answer tells when the view is right again.
  release(pa_context_get_server_info(context_, onServerInfo, this));
  if (answers_.ownStale()) probe();
}

void DefaultOutputFollower::probeIfDue() {
  const pa_usec_t now = pa_rtclock_now();
  const pa_usec_t every = answers_.ownStale() ? kStaleProbeEvery : kProbeEvery;
  if (now - probedAt_ >= every) probe();
}

void DefaultOutputFollower::probeOnEvent() {
  if (!following_ || !pollsDefault().value_or(false)) return;
  const pa_usec_t now = pa_rtclock_now();
  if (eventProbes_.take(now)) {
    probe();
  } else {
    deferredProbe_.armIn(eventProbes_.deferredProbeIn(now));
  }
}

void DefaultOutputFollower::probe() {
  eventProbes_.probed();
  deferredProbe_.cancel();
  probedAt_ = pa_rtclock_now();
  probe_.ask();
}

void DefaultOutputFollower::recheckSoon(int times) {
  if (!following_ || context_ == nullptr) return;
  rechecksLeft_ = times;
  recheck_.armIn(recheckAfter(fragmentUsec_));
}

void DefaultOutputFollower::recheck() {
  if (!following_) return;
  const RecheckDecision decision = decideOnRecheck({rechecksLeft_, pollsDefault()});
  rechecksLeft_ = decision.rechecksLeft;
  if (decision.askAgain) {
    askForDefault();
  } else {
    release(pa_context_get_server_info(context_, onPolledServerInfo, this));
  }
  if (decision.probeIfDue) probeIfDue();
  if (decision.rearm) recheck_.armIn(recheckAfter(fragmentUsec_));
}

void DefaultOutputFollower::onPolledServerInfo(pa_context*, const pa_server_info* info,
                                               void* self) {
  onLoopThread();
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_ || info == nullptr) return;
  const auto verdict = follower.answers_.ownPolled(defaultSinkOf(*info));
  if (verdict.follow) follower.followDefault(*verdict.follow);
}

void DefaultOutputFollower::onServerInfo(pa_context*, const pa_server_info* info, void* self) {
  onLoopThread();
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_ || info == nullptr) return;
  const bool first = !follower.answers_.ownHasAnswered();
  const auto verdict = follower.answers_.ownAnswered(defaultSinkOf(*info));
  if (first) {
    follower.server_.answered(*info);
    if (follower.server_.pipeWire().value_or(false)) {
      follower.watchPlayers();
      // Its outputs stay awake for a standby on their monitor, whatever the stream asked.
      follower.standbys_.corkIdle();
      // Both views agree until a change, and a change's events probe at once: the first
      // periodic probe can wait its interval.
      follower.probedAt_ = pa_rtclock_now();
    }
  }
  if (verdict.follow) follower.followDefault(*verdict.follow);
}

void DefaultOutputFollower::onServerInfoAgain(pa_context*, const pa_server_info* info, void* self) {
  onLoopThread();
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_ || info == nullptr) return;
  const auto verdict = follower.answers_.ownAnsweredAgain(defaultSinkOf(*info));
  if (verdict.follow) follower.followDefault(*verdict.follow);
}

void DefaultOutputFollower::probeAnswered(const std::string& sink) {
  if (!following_) return;
  const auto verdict = answers_.probeAnswered(sink);
  if (verdict.askOwnAgain) release(pa_context_get_server_info(context_, onServerInfoAgain, this));
  if (verdict.follow) followDefault(*verdict.follow);
}

void DefaultOutputFollower::followDefault(const std::string& sink) {
  if (sink != awaitedStandby_) stopAwaitingStandby();
  if (sink != notAwaitedAgain_) notAwaitedAgain_.clear();
  if (sink.empty()) {
    if (mode_ == FollowerMode::Splicing) trySplice(true);
    muteUnsettledMove();
    if (buffer_.muted()) goOutputless();
    return;
  }
  if (mode_ == FollowerMode::Splicing) {
    if (splice_.standby->output().id == sink) {
      splice_.back.reset();
      return;
    }
    // Another change before this one was decided: which output it goes to decides whether
    // this one still decides by its own rule.
    release(pa_context_get_sink_info_by_name(context_, sink.c_str(), onDefaultDuringSplice, this));
    return;
  }
  // PipeWire names "@DEFAULT_SINK@" for a moment while its default goes away: which output
  // that is, the query below answers.
  const bool placeholder = sink == "@DEFAULT_SINK@";
  if (!placeholder && spliceOntoStandbyOf(sink)) return;
  // A move of the server's stays held back until the answer settles it: onto an output plugged
  // in again, whose standby is still connecting, the stream's first audio there is the old
  // output's still, and only the answer comes late enough to have it all.
  if (!placeholder && sink == notAwaitedAgain_) muteUnsettledMove();
  if (reader_ != nullptr) {
    // The old output's clock, asked before the move and together with the query for the new
    // output, so that the move waits for no extra round trip.
    oldClock_.reset();
    reader_->askTiming([this, reader = reader_.get()](bool answered) {
      onLoopThread();
      clockRead(reader, answered, false);
    });
  }
  release(pa_context_get_sink_info_by_name(context_, sink.c_str(),
                                           placeholder ? onPlaceholderSinkInfo : onSinkInfo, this));
}

void DefaultOutputFollower::onDefaultDuringSplice(pa_context*, const pa_sink_info* info, int eol,
                                                  void* self) {
  onLoopThread();
  if (eol > 0) return;
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  const bool found =
      eol == 0 && info != nullptr && info->name != nullptr && info->monitor_source_name != nullptr;
  const bool splicing = follower.mode_ == FollowerMode::Splicing;
  const MonitorReader* old = follower.reader_.get();
  const ChangeDuringSpliceAction action = decideOnChangeDuringSplice(ChangeDuringSpliceFacts{
      .following = follower.following_,
      .mode = follower.mode_,
      .stillDefault = found ? follower.answers_.followed() == info->name
                            : !follower.answers_.followed().empty(),
      .ontoOldOutput = found && old != nullptr && old->deviceName() == info->monitor_source_name,
      .oldStillThere = splicing && old != nullptr && !follower.splice_.oldEnded &&
                       !follower.splice_.movedAlongAt && !follower.buffer_.muted(),
  });
  switch (action) {
    case ChangeDuringSpliceAction::Ignore:
      return;
    case ChangeDuringSpliceAction::SpliceBackAfter:
      follower.splice_.back = PendingSplice::Return{outputOf(*info), info->index, pa_rtclock_now()};
      follower.trySplice(false);
      return;
    case ChangeDuringSpliceAction::EndThenFollow:
      follower.trySplice(true);
      if (follower.mode_ == FollowerMode::Splicing) return;
      break;
    case ChangeDuringSpliceAction::Follow:
      break;
  }
  follower.followDefault(std::string(follower.answers_.followed()));
}

void DefaultOutputFollower::onPlaceholderSinkInfo(pa_context* context, const pa_sink_info* info,
                                                  int eol, void* self) {
  onLoopThread();
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (eol >= 0 || !follower.following_ || follower.mode_ == FollowerMode::Splicing) {
    onSinkInfo(context, info, eol, self);
    return;
  }
  // No default at all: PipeWire, its default output unplugged, has been seen to name none for
  // seconds on a loaded machine while its session manager had already moved the players and
  // this stream to another output. Where the server put the stream is then the output to
  // follow, if that is an output's monitor.
  follower.placeholderMatched_ = false;
  follower.outputListed_ = false;
  release(pa_context_get_sink_info_list(context, onOutputOfStream, self));
}

void DefaultOutputFollower::onOutputOfStream(pa_context* context, const pa_sink_info* info, int eol,
                                             void* self) {
  onLoopThread();
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_ || follower.mode_ == FollowerMode::Splicing ||
      follower.placeholderMatched_) {
    return;
  }
  if (eol == 0 && info != nullptr) {
    follower.outputListed_ = true;
    const std::string streamOn =
        follower.reader_ != nullptr ? follower.reader_->deviceName() : std::string();
    if (streamOn.empty() || info->monitor_source_name == nullptr ||
        streamOn != info->monitor_source_name) {
      return;
    }
    follower.placeholderMatched_ = true;
    onSinkInfo(context, info, 0, self);
    return;
  }
  // On no output's monitor (a microphone): what it reads is not the system's audio, and the
  // next answer naming a default brings it back.
  follower.muteUnsettledMove();
  follower.sinkAnswered(context, nullptr, eol > 0 && !follower.outputListed_);
}

}  // namespace kavren::pulse
