#include "platform/linux/default_output_follower.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/linux/server_connection.h"
#include "platform/linux/switch_cut.h"

namespace kavren::pulse {
namespace {

// How long a change waits for both streams to bring the audio around it: the old stream's
// audio one window (a fragment) past the clock's point, which comes with its second delivery
// after the change at the latest, with room for a late wake-up. The recording's delivery
// pauses that long at a change.
pa_usec_t spliceDeadline(pa_usec_t fragment) {
  return 2 * fragment + 100000;
}

// How much of the old stream's last audio is looked for in the standby, as the end of a
// replay: a few milliseconds of sound are unlike any other but a steady tone's.
constexpr pa_usec_t kReplayProbe = 10 * PA_USEC_PER_MSEC;

// The silence that marks, in a stream moved along to the new output, where the old output's
// audio ended: the server's move leaves a gap of a cycle or two there.
constexpr pa_usec_t kMovedAlongGap = 10 * PA_USEC_PER_MSEC;

// How much of a standby's newest audio is kept: the window before the change and whatever
// comes until the deadline, with room for the clocks' disagreement.
pa_usec_t standbyKeeps(pa_usec_t fragment) {
  return fragment + spliceDeadline(fragment) + 200000;
}

// How long after a change of default its answers are checked again, twice: past the splice's
// deadline, so that a recheck finds the change decided. Also the interval of the checks on a
// server that may not announce a change.
pa_usec_t recheckAfter(pa_usec_t fragment) {
  return spliceDeadline(fragment) + 100000;
}

bool mayLeaveChangesUnannounced(const pa_server_info& info) {
  return servedByPipeWire(info);
}

// How often a server that may leave a connection's view of the default stale is probed while
// nothing suggests a change: a probe costs the server a few milliseconds of CPU. A change
// missed with no player moving loses nothing until one plays there, which probes at once.
constexpr pa_usec_t kProbeEvery = 20 * PA_USEC_PER_SEC;
// While the own connection's view is stale, probes are all that tells of a change.
constexpr pa_usec_t kStaleProbeEvery = 2 * PA_USEC_PER_SEC;
// The probes the server's events may ask for at once, and how soon another one is allowed.
constexpr int kEventProbeBurst = 4;
constexpr pa_usec_t kEventProbeRefill = 10 * PA_USEC_PER_SEC;

// The server's changes the follower always needs: a new default, outputs coming and going.
constexpr auto kWatched =
    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);

const char* defaultSinkOf(const pa_server_info& info) {
  return info.default_sink_name != nullptr ? info.default_sink_name : "";
}

}  // namespace

DefaultOutputFollower::DefaultOutputFollower(pa_mainloop_api* api, const MonitorFormat& format,
                                             RecordBuffer& buffer, LoopGraveyard& graveyard,
                                             Client& client)
    : api_(api),
      sampleSpec_(format.sampleSpec),
      buffer_(buffer),
      client_(client),
      fragmentUsec_(pa_bytes_to_usec(format.fragmentBytes, &format.sampleSpec)),
      standbys_(format, pa_usec_to_bytes(standbyKeeps(fragmentUsec_), &format.sampleSpec),
                static_cast<MonitorStandby::Listener&>(*this), graveyard),
      silenceTimer_(api, [this] { silenceDue(); }),
      recheck_(api, [this] { recheck(); }),
      probe_(api, static_cast<DefaultProbe::Listener&>(*this), graveyard),
      eventProbes_(kEventProbeBurst, kEventProbeRefill),
      spliceDeadline_(api, [this] {
        if (splice_) trySplice(true);
      }) {}

void DefaultOutputFollower::watch(pa_context* context) {
  context_ = context;
  pa_context_set_subscribe_callback(context, onSubscription, this);
  release(pa_context_subscribe(context, kWatched, nullptr, nullptr));
}

void DefaultOutputFollower::watchPlayers() {
  // Players move with a change of default, so their events are what a stale view misses.
  release(pa_context_subscribe(
      context_, static_cast<pa_subscription_mask_t>(kWatched | PA_SUBSCRIPTION_MASK_SINK_INPUT),
      nullptr, nullptr));
}

void DefaultOutputFollower::begin(MonitorReader& reader, const std::string& monitorName) {
  reader_ = &reader;
  wantedMonitor_ = monitorName;
  following_ = true;
  // The recording's start names this output already.
  reportedMonitor_ = monitorName;
  standbys_.follow(context_, monitorName);
  // The first check tells which server this is, and so whether the checks go on.
  if (!pollsDefault_ && !recheck_.armed()) recheckSoon(1);
  if (outputless_) {
    // A new stream on an output that appeared: the silence stands in up to its first audio.
    addSilenceUpToNow();
    silenceTimer_.cancel();
    outputless_ = false;
    const CaptureTarget output = opening_.value_or(CaptureTarget{});
    opening_.reset();
    reportMove(output, monitorName);
  }
}

void DefaultOutputFollower::streamLost() {
  if (!following_) return;
  muteUnsettledMove();
  if (splice_) {
    // The old output went, and the server had nowhere to move its stream: what it read is
    // all it will have.
    client_.closeStream();
    reader_ = nullptr;
    splice_->oldEnded = true;
    trySplice(false);
    return;
  }
  if (outputless_) {
    // The new stream failed before it ran; the next change of default tries again.
    opening_.reset();
    client_.closeStream();
    return;
  }
  goOutputless();
  askForDefault();
}

void DefaultOutputFollower::streamRead() {
  if (splice_) trySplice(false);
}

void DefaultOutputFollower::settleChange() {
  if (splice_) trySplice(true);
}

void DefaultOutputFollower::end() {
  muteUnsettledMove();
  if (outputless_) addSilenceUpToNow();
  if (splice_) {
    buffer_.pause(false);
    standbys_.discard(std::move(splice_->standby));
    splice_.reset();
  }
  spliceDeadline_.cancel();
  standbys_.end();
  probe_.end();
  following_ = false;
  reader_ = nullptr;
  silenceTimer_.cancel();
  recheck_.cancel();
  oldClock_.reset();
  pendingCut_.reset();
  movesInFlight_.clear();
}

void DefaultOutputFollower::onSubscription(pa_context*, pa_subscription_event_type_t type,
                                           std::uint32_t index, void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // The server announces a new default output only as "the server changed".
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
    follower.askForDefault();
    follower.recheckSoon(2);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && follower.following_) {
    follower.standbys_.sinkEvent(static_cast<pa_subscription_event_type_t>(kind), index);
    // An output that starts or stops playing, or appears, may be a change of default that a
    // stale view did not announce; a removed one is followed by its own answers.
    if (kind != PA_SUBSCRIPTION_EVENT_REMOVE) follower.probeOnEvent();
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && kind != PA_SUBSCRIPTION_EVENT_REMOVE) {
    follower.probeOnEvent();
  }
}

void DefaultOutputFollower::streamMoved(const MonitorReader& reader) {
  if (!following_ || &reader != reader_) return;
  const std::string source = reader.deviceName();
  if (splice_) {
    if (!source.empty() && splice_->standby->monitorName() == source) {
      // Moved along onto the new output's monitor (PipeWire moves a monitor's stream with the
      // default): what it brings is the old output's audio the server still held, then the new
      // output's, which the standby has too. Where the first ends is where its sound stops.
      splice_->movedAlongAt = buffer_.received();
      trySplice(false);
      return;
    }
    // Anywhere else (a microphone) is not the system's audio, and the standby has the new
    // output's already.
    if (!muted_) mutedFrom_ = buffer_.received();
    muted_ = true;
    buffer_.mute(true);
    splice_->oldEnded = true;
    trySplice(false);
    return;
  }
  if (source == wantedMonitor_ || isMoveInFlight(source)) return;
  // The server moved the stream on its own: its output went away, and the server put it on
  // whatever source it picked, possibly a microphone. Nothing it reads from there counts as
  // sound until it is on the default output's monitor again; but what it reads first may be
  // the old output's last audio, which the server had not sent yet. So it is held back until
  // the answer about the default tells which.
  if (!muted_ && !unsettledMoveAt_) {
    unsettledMoveAt_ = buffer_.received();
    buffer_.pause(true);
  }
  wantedMonitor_ = source;
  askForDefault();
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
  if (now - probedAt_ >= every || (probeWanted_ && eventProbes_.take(now))) probe();
}

void DefaultOutputFollower::probeOnEvent() {
  if (!following_ || !pollsDefault_.value_or(false)) return;
  if (eventProbes_.take(pa_rtclock_now())) {
    probe();
  } else {
    probeWanted_ = true;
  }
}

void DefaultOutputFollower::probe() {
  probeWanted_ = false;
  probedAt_ = pa_rtclock_now();
  probe_.ask();
}

void DefaultOutputFollower::recheckSoon(int times) {
  if (!following_ || context_ == nullptr) return;
  rechecksLeft_ = times;
  recheck_.armIn(context_, recheckAfter(fragmentUsec_));
}

void DefaultOutputFollower::recheck() {
  if (!following_) return;
  if (rechecksLeft_ > 0) {
    --rechecksLeft_;
    askForDefault();
  } else {
    release(pa_context_get_server_info(context_, onPolledServerInfo, this));
  }
  if (pollsDefault_.value_or(false)) probeIfDue();
  if (rechecksLeft_ > 0 || pollsDefault_.value_or(true)) {
    recheck_.armIn(context_, recheckAfter(fragmentUsec_));
  }
}

void DefaultOutputFollower::onPolledServerInfo(pa_context*, const pa_server_info* info,
                                               void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_ || info == nullptr) return;
  const auto verdict = follower.answers_.ownAnswered(defaultSinkOf(*info));
  if (verdict.follow && *verdict.follow != follower.lastDefault_)
    follower.followDefault(*verdict.follow);
}

void DefaultOutputFollower::onServerInfo(pa_context*, const pa_server_info* info, void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_ || info == nullptr) return;
  if (!follower.pollsDefault_) {
    follower.pollsDefault_ = mayLeaveChangesUnannounced(*info);
    if (*follower.pollsDefault_) {
      follower.watchPlayers();
      // Both views agree until a change, and a change's events probe at once: the first
      // periodic probe can wait its interval.
      follower.probedAt_ = pa_rtclock_now();
    }
  }
  const auto verdict = follower.answers_.ownAnswered(defaultSinkOf(*info));
  if (verdict.follow) follower.followDefault(*verdict.follow);
}

void DefaultOutputFollower::onServerInfoAgain(pa_context*, const pa_server_info* info, void* self) {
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
  lastDefault_ = sink;
  if (sink.empty()) {
    if (splice_) trySplice(true);
    muteUnsettledMove();
    if (muted_) goOutputless();
    return;
  }
  if (splice_) {
    if (splice_->standby->output().id == sink) return;
    // Another change before this one was decided: this one ends with what has come.
    trySplice(true);
  }
  // PipeWire names "@DEFAULT_SINK@" for a moment while its default goes away: which output
  // that is, the query below answers.
  const bool placeholder = sink == "@DEFAULT_SINK@";
  if (!placeholder && spliceOntoStandbyOf(sink)) return;
  if (!placeholder) muteUnsettledMove();
  if (reader_ != nullptr) {
    // The old output's clock, asked before the move and together with the query for the new
    // output, so that the move waits for no extra round trip.
    oldClock_.reset();
    reader_->askTiming([this, reader = reader_](bool answered) { clockRead(reader, answered); });
  }
  release(pa_context_get_sink_info_by_name(context_, sink.c_str(),
                                           placeholder ? onPlaceholderSinkInfo : onSinkInfo, this));
}

void DefaultOutputFollower::onPlaceholderSinkInfo(pa_context* context, const pa_sink_info* info,
                                                  int eol, void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (eol >= 0 || !follower.following_ || follower.splice_) {
    onSinkInfo(context, info, eol, self);
    return;
  }
  // No default at all: PipeWire, its default output unplugged, has been seen to name none for
  // seconds on a loaded machine while its session manager had already moved the players and
  // this stream to another output. Where the server put the stream is then the output to
  // follow, if that is an output's monitor.
  follower.placeholderMatched_ = false;
  release(pa_context_get_sink_info_list(context, onOutputOfStream, self));
}

void DefaultOutputFollower::onOutputOfStream(pa_context* context, const pa_sink_info* info, int eol,
                                             void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_ || follower.splice_ || follower.placeholderMatched_) return;
  if (eol == 0 && info != nullptr) {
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
  onSinkInfo(context, nullptr, -1, self);
}

void DefaultOutputFollower::clockRead(const MonitorReader* reader, bool answered) {
  if (!following_ || reader != reader_) return;
  client_.readSent();
  // What was read ahead of the source's clock is what the old output rendered ahead, which the
  // new output would play again.
  const std::optional<std::int64_t> ahead = answered ? reader_->aheadBytes() : std::nullopt;
  if (ahead) oldClock_ = OldClock{*ahead, buffer_.received(), pa_rtclock_now()};
}

void DefaultOutputFollower::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                       void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (eol > 0 || !follower.following_) return;  // eol > 0: the end of the list, after its entry
  // An answer to a query from before a change onto a standby: the change decides where the
  // recording goes.
  if (follower.splice_) return;
  if (eol < 0 || info == nullptr || info->monitor_source_name == nullptr) {
    // The default went away between the two answers; its own change event follows.
    if (follower.muted_) follower.goOutputless();
    return;
  }
  const std::string monitor = info->monitor_source_name;
  if (info->name != nullptr && follower.spliceOntoStandbyOf(info->name)) return;
  follower.muteUnsettledMove();
  if (follower.outputless_) {
    if (follower.opening_) return;
    follower.opening_ = outputOf(*info);
    if (!follower.client_.openStream(monitor)) follower.opening_.reset();
    return;
  }
  if (follower.wantedMonitor_ == monitor) {
    // The server's own move ended on the default output's monitor.
    if (follower.muted_) {
      follower.unmute(outputOf(*info), monitor);
    } else if (follower.reportedMonitor_ != monitor && !follower.isMoveInFlight(monitor)) {
      follower.reportMove(outputOf(*info), monitor);
    }
    return;
  }
  follower.wantedMonitor_ = monitor;
  follower.pendingCut_.reset();
  if (follower.oldClock_ && !follower.muted_) {
    follower.pendingCut_ = PendingCut{*follower.oldClock_, pa_rtclock_now(), 0};
    follower.cutAhead();
  }
  follower.movesInFlight_.push_back(Move{outputOf(*info), monitor});
  release(pa_context_move_source_output_by_name(context, follower.reader_->index(), monitor.c_str(),
                                                onMoveDone, self));
}

void DefaultOutputFollower::onMoveDone(pa_context* context, int success, void* self) {
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_ || follower.movesInFlight_.empty()) return;
  const Move move = std::move(follower.movesInFlight_.front());
  follower.movesInFlight_.pop_front();
  if (follower.splice_) return;  // a change onto a standby came after it, and decides
  if (success != 0) {
    follower.client_.readSent();
    follower.cutAhead();
  }
  follower.pendingCut_.reset();
  if (success == 0) {
    // Refused (the monitor went meanwhile, or a busy server): the stream is still where it
    // was, and the next answer about the default must see that.
    if (move.monitorName == follower.wantedMonitor_ && follower.reader_ != nullptr) {
      follower.wantedMonitor_ = follower.reader_->deviceName();
      follower.recheckSoon(1);
    }
    return;
  }
  if (move.monitorName == follower.wantedMonitor_)
    follower.standbys_.follow(context, move.monitorName);
  if (follower.muted_ && move.monitorName == follower.wantedMonitor_) {
    follower.unmute(move.output, move.monitorName);
  } else if (!follower.muted_) {
    follower.reportMove(move.output, move.monitorName);
  }
}

bool DefaultOutputFollower::spliceOntoStandbyOf(const std::string& sinkName) {
  MonitorStandby* standby = outputless_ ? nullptr : standbys_.ready(sinkName);
  // A stream the server moved may be on the new default's monitor already, but came in late
  // there: the standby has what it missed.
  if (standby == nullptr ||
      (!muted_ && !unsettledMoveAt_ && standby->monitorName() == wantedMonitor_)) {
    return false;
  }
  startSplice(*standby);
  return true;
}

void DefaultOutputFollower::startSplice(MonitorStandby& standby) {
  client_.readSent();
  const pa_usec_t now = pa_rtclock_now();
  splice_.emplace();
  splice_->standby = standbys_.take(standby);
  splice_->changedAt = now;
  splice_->oldEnded = reader_ == nullptr || muted_;
  if (unsettledMoveAt_) {
    if (wantedMonitor_ == standby.monitorName()) {
      // Moved along onto the new output's monitor: the old output's last audio comes first.
      splice_->movedAlongAt = *unsettledMoveAt_;
      unsettledMoveAt_.reset();
    } else {
      muteUnsettledMove();
      splice_->oldEnded = true;
    }
  }
  buffer_.pause(true);
  oldClock_.reset();
  pendingCut_.reset();
  wantedMonitor_ = standby.monitorName();
  if (!splice_->oldEnded && !splice_->movedAlongAt) {
    reader_->askTiming(
        [this, reader = reader_](bool answered) { spliceClockRead(reader, answered); });
  }
  splice_->standby->askClock();
  spliceDeadline_.armAt(context_, now + spliceDeadline(fragmentUsec_));
}

void DefaultOutputFollower::spliceClockRead(const MonitorReader* reader, bool answered) {
  if (!splice_ || reader != reader_) return;
  client_.readSent();
  if (answered) splice_->oldClock = reader_->clock(buffer_.received());
  splice_->oldClockAnswered = true;
  trySplice(false);
}

void DefaultOutputFollower::standbyChanged(MonitorStandby& standby) {
  if (!splice_ || splice_->standby.get() != &standby) return;
  if (standby.ended()) {
    abandonSplice();
  } else {
    trySplice(false);
  }
}

void DefaultOutputFollower::trySplice(bool finalAnswer) {
  PendingSplice& splice = *splice_;
  const MonitorStandby& standby = *splice.standby;
  const bool oldKnown =
      splice.oldEnded || splice.oldClockAnswered || splice.movedAlongAt.has_value();
  if (!finalAnswer && (!standby.clock() || !oldKnown)) return;
  // What a stream the server moved read since is not its output's: its output ended there.
  const std::uint64_t oldRead =
      muted_ ? std::min(mutedFrom_, buffer_.received()) : buffer_.received();
  std::uint64_t soundEnd = std::min(buffer_.received() - buffer_.silentTail(), oldRead);
  bool oldEnded = splice.oldEnded;
  std::uint64_t oldOwnRead = oldRead;
  if (splice.movedAlongAt) {
    // The old output's audio ends at the first gap around the move: from the old clock's point
    // of the change when it was read before the move, else from the move.
    const std::uint64_t from =
        splice.oldClock ? positionAt(*splice.oldClock, static_cast<std::int64_t>(splice.changedAt),
                                     static_cast<std::uint32_t>(pa_bytes_per_second(&sampleSpec_)))
                        : *splice.movedAlongAt;
    const std::optional<std::uint64_t> silence =
        buffer_.silenceFrom(from > buffer_.fragmentBytes() ? from - buffer_.fragmentBytes() : 0,
                            pa_usec_to_bytes(kMovedAlongGap, &sampleSpec_));
    if (silence) {
      soundEnd = *silence;
      oldOwnRead = *silence;
      oldEnded = true;
    } else if (const std::size_t fragments = splice.oldClock ? 2 : 1;
               finalAnswer ||
               buffer_.received() >= *splice.movedAlongAt + fragments * buffer_.fragmentBytes()) {
      // No gap (PulseAudio sends the new output's audio right after the old one's; PipeWire,
      // late on a busy machine, may not have sent it yet, hence its second fragment): what it
      // read after the move counts as silence, as after any other move of the server's, but
      // for what the old clock's reading says was still the old output's.
      muted_ = true;
      mutedFrom_ = std::max(*splice.movedAlongAt, from);
      buffer_.muteFrom(mutedFrom_);
      splice.movedAlongAt.reset();
      splice.oldEnded = true;
      trySplice(finalAnswer);
      return;
    } else {
      return;
    }
  }
  const SpliceInput input{
      .changedAtUsec = static_cast<std::int64_t>(splice.changedAt),
      .bytesPerSecond = static_cast<std::uint32_t>(pa_bytes_per_second(&sampleSpec_)),
      .windowBytes = buffer_.fragmentBytes(),
      .oldClock = splice.oldClock,
      .oldDelivered = buffer_.gatheredFrom(),
      .oldRead = std::max(oldOwnRead, buffer_.gatheredFrom()),
      .oldSoundEnd = std::max(soundEnd, buffer_.gatheredFrom()),
      .standbyClock = standby.clock().value_or(
          StreamClock{standby.ring().end(), static_cast<std::int64_t>(pa_rtclock_now())}),
      .oldEnded = oldEnded,
  };
  std::optional<SplicePoint> point = chooseSplicePoint(input, standby.ring(), finalAnswer);
  if (point) {
    const std::size_t frame = buffer_.frameBytes();
    const std::uint64_t held = point->oldEnd - std::min(point->oldEnd, buffer_.recentFrom());
    oldRecent_.resize(static_cast<std::size_t>(held) / frame * frame);
    if (buffer_.recentBefore(point->oldEnd, oldRecent_)) {
      point->standbyFrom = skipReplay(oldRecent_, pa_usec_to_bytes(kReplayProbe, &sampleSpec_),
                                      standby.ring(), point->standbyFrom, buffer_.fragmentBytes());
    }
  }
  if (point) completeSplice(*point);
}

void DefaultOutputFollower::completeSplice(const SplicePoint& point) {
  std::unique_ptr<MonitorStandby> standby = std::move(splice_->standby);
  splice_.reset();
  spliceDeadline_.cancel();
  buffer_.truncateTo(point.oldEnd);
  client_.closeStream();
  muted_ = false;
  buffer_.mute(false);
  buffer_.pause(false);
  for (const auto piece : standby->ring().heldFrom(point.standbyFrom)) {
    if (!piece.empty()) buffer_.add(piece.data(), piece.size());
  }
  std::unique_ptr<MonitorReader> reader = standby->handOver();
  reader_ = reader.get();
  client_.adoptStream(std::move(reader));
  wantedMonitor_ = standby->monitorName();
  movesInFlight_.clear();
  const CaptureTarget output = standby->output();
  standbys_.discard(std::move(standby));
  standbys_.follow(context_, wantedMonitor_);
  reportMove(output, wantedMonitor_);
  client_.readSent();
  client_.deliverIfDue();
}

void DefaultOutputFollower::abandonSplice() {
  // The output it was to continue on went away too. The old stream, if it still runs, goes
  // on as it was; the next answer about the default decides where the recording goes.
  standbys_.discard(std::move(splice_->standby));
  splice_.reset();
  spliceDeadline_.cancel();
  buffer_.pause(false);
  if (reader_ == nullptr) {
    goOutputless();
  } else {
    wantedMonitor_ = muted_ ? std::string() : reader_->deviceName();
  }
  askForDefault();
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

bool DefaultOutputFollower::isMoveInFlight(const std::string& monitorName) const {
  return std::any_of(movesInFlight_.begin(), movesInFlight_.end(),
                     [&](const Move& move) { return move.monitorName == monitorName; });
}

void DefaultOutputFollower::unmute(const CaptureTarget& output, const std::string& monitorName) {
  // What was read on the way here is silence already; from here on it is the output's.
  client_.readSent();
  muted_ = false;
  buffer_.mute(false);
  reportMove(output, monitorName);
}

void DefaultOutputFollower::reportMove(const CaptureTarget& output,
                                       const std::string& monitorName) {
  reportedMonitor_ = monitorName;
  client_.didMoveTo(output);
}

void DefaultOutputFollower::muteUnsettledMove() {
  if (!unsettledMoveAt_) return;
  // What it read since the move was held back, so none of it went out.
  mutedFrom_ = *unsettledMoveAt_;
  unsettledMoveAt_.reset();
  muted_ = true;
  buffer_.muteFrom(mutedFrom_);
  buffer_.pause(false);
}

void DefaultOutputFollower::goOutputless() {
  muteUnsettledMove();
  if (outputless_) return;
  if (reader_ != nullptr) client_.readSent();
  // What the server held for the stream when its output went is gone; silence stands in for
  // it too, from the end of what was read.
  const pa_usec_t now = pa_rtclock_now();
  const pa_usec_t lastRead = client_.lastReadAt();
  client_.closeStream();
  reader_ = nullptr;
  muted_ = false;
  buffer_.mute(false);
  oldClock_.reset();
  pendingCut_.reset();
  movesInFlight_.clear();
  wantedMonitor_.clear();
  outputless_ = true;
  silenceFrom_ = lastRead != 0 && lastRead < now ? lastRead : now;
  silenceGiven_ = 0;
  silenceTimer_.armAt(context_,
                      silenceFrom_ + pa_bytes_to_usec(buffer_.fragmentBytes(), &sampleSpec_));
  reportMove(CaptureTarget{}, "");
}

void DefaultOutputFollower::silenceDue() {
  if (!outputless_ || !following_) return;
  addSilenceUpToNow();
  client_.deliverIfDue();
  silenceTimer_.armIn(context_, pa_bytes_to_usec(buffer_.fragmentBytes(), &sampleSpec_));
}

void DefaultOutputFollower::addSilenceUpToNow() {
  const pa_usec_t now = pa_rtclock_now();
  if (now <= silenceFrom_) return;
  // Counted from the start of the stretch, so that rounding never adds up.
  const std::size_t frame = buffer_.frameBytes();
  const std::uint64_t due = pa_usec_to_bytes(now - silenceFrom_, &sampleSpec_) / frame * frame;
  if (due <= silenceGiven_) return;
  buffer_.add(nullptr, static_cast<std::size_t>(due - silenceGiven_));
  silenceGiven_ = due;
}

}  // namespace kavren::pulse
