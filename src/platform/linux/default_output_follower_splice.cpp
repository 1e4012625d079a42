// A change of the default onto a standby: the recording keeps the old stream's audio up to
// where its output's ended and goes on from where the standby's began (splice_point.h).
#include <pulse/rtclock.h>

#include <algorithm>
#include <span>

#include "platform/linux/default_output_follower.h"
#include "platform/linux/default_output_follower_timing.h"

namespace kavren::pulse {
namespace {

// How much of the old stream's last audio is looked for in the standby, as the end of a
// replay: a few milliseconds of sound are unlike any other but a steady tone's.
constexpr pa_usec_t kReplayProbe = 10 * PA_USEC_PER_MSEC;

// The silence that marks, in a stream moved along to the new output, where the old output's
// audio ended: the server's move leaves a gap of a cycle or two there.
constexpr pa_usec_t kMovedAlongGap = 10 * PA_USEC_PER_MSEC;

}  // namespace

using follower_timing::spliceDeadline;

bool DefaultOutputFollower::spliceOntoStandbyOf(const std::string& sinkName) {
  MonitorStandby* standby = withoutOutput() ? nullptr : standbys_.ready(sinkName);
  // A stream the server moved may be on the new default's monitor already, but came in late
  // there: the standby has what it missed.
  if (standby == nullptr || (!buffer_.muted() && mode_ != FollowerMode::Unsettled &&
                             standby->monitorName() == wantedMonitor_)) {
    return false;
  }
  startSplice(*standby);
  return true;
}

void DefaultOutputFollower::startSplice(MonitorStandby& standby,
                                        std::optional<pa_usec_t> changedAt) {
  stopAwaitingStandby();
  readSent();
  const pa_usec_t now = pa_rtclock_now();
  PendingSplice splice;
  splice.standby = standbys_.take(standby);
  splice.changedAt = changedAt.value_or(now);
  splice.oldEnded = reader_ == nullptr || buffer_.muted();
  if (mode_ == FollowerMode::Unsettled) {
    if (wantedMonitor_ == standby.monitorName()) {
      // Moved along onto the new output's monitor: the old output's last audio comes first.
      splice.movedAlongAt = unsettledFrom_;
    } else {
      muteUnsettledMove();
      splice.oldEnded = true;
    }
  }
  enterSplicing(std::move(splice));
  oldClock_.reset();
  pendingCut_.reset();
  wantedMonitor_ = standby.monitorName();
  if (!splice_.oldEnded && !splice_.movedAlongAt) {
    reader_->askTiming([this, reader = reader_.get()](bool answered) {
      onLoopThread();
      clockRead(reader, answered, true);
    });
  }
  splice_.standby->askClock();
  spliceDeadline_.armAt(now + spliceDeadline(fragmentUsec_));
}

void DefaultOutputFollower::enterSplicing(PendingSplice splice) {
  setMode(FollowerMode::Splicing);
  splice_ = std::move(splice);
}

std::unique_ptr<MonitorStandby> DefaultOutputFollower::leaveSplicing() {
  std::unique_ptr<MonitorStandby> standby = std::move(splice_.standby);
  setMode(FollowerMode::Steady);
  splice_ = {};
  oldClock_.reset();
  spliceDeadline_.cancel();
  return standby;
}

void DefaultOutputFollower::standbyChanged(MonitorStandby& standby) {
  if (!awaitedStandby_.empty() && standby.output().id == awaitedStandby_) {
    if (standby.ready()) {
      startSplice(standby);
    } else if (standby.ended()) {
      standbyNotInTime();
    }
    return;
  }
  if (mode_ != FollowerMode::Splicing || splice_.standby.get() != &standby) return;
  if (standby.ended()) {
    abandonSplice();
  } else {
    trySplice(false);
  }
}

void DefaultOutputFollower::trySplice(bool finalAnswer) {
  PendingSplice& splice = splice_;
  const MonitorStandby& standby = *splice.standby;
  const bool oldKnown =
      splice.oldEnded || splice.oldClockAnswered || splice.movedAlongAt.has_value();
  if (!finalAnswer && !oldKnown) return;
  // The old side can be told before the standby has sent anything: an idle output's standby
  // has its first audio a third of a second after the change on PulseAudio.
  const bool standbyKnown = finalAnswer || standby.clock().has_value();
  SpliceFacts facts{
      .changedAtUsec = static_cast<std::int64_t>(splice.changedAt),
      .bytesPerSecond = static_cast<std::uint32_t>(pa_bytes_per_second(&sampleSpec_)),
      .fragmentBytes = buffer_.fragmentBytes(),
      .frameBytes = buffer_.frameBytes(),
      .oldClock = oldClock_ ? std::optional(oldClock_->streamClock()) : std::nullopt,
      .oldClockAnswered = splice.oldClockAnswered,
      .received = buffer_.received(),
      .silentTail = buffer_.silentTail(),
      .delivered = buffer_.gatheredFrom(),
      .mutedFrom = buffer_.muted() ? std::optional(buffer_.mutedFrom()) : std::nullopt,
      .oldEnded = splice.oldEnded,
      .cameBack = splice.back.has_value() || splice.awayFrom.has_value(),
      .awayFrom = splice.awayFrom,
      .movedAlongAt = splice.movedAlongAt,
      .standbyClock = standby.clock().value_or(
          StreamClock{standby.ring().end(), static_cast<std::int64_t>(pa_rtclock_now())}),
  };
  const std::size_t gapBytes = pa_usec_to_bytes(kMovedAlongGap, &sampleSpec_);
  if (facts.cameBack) facts.returnGapAt = buffer_.silenceFrom(returnGapFrom(facts), gapBytes);
  if (facts.movedAlongAt) {
    facts.gapAt = buffer_.silenceFrom(movedAlongGapFrom(facts), gapBytes);
    // A gap, where there is one, ends the old output's audio: the join, a search of the
    // standby, is no longer asked for then.
    if (!facts.gapAt && !standbyKnown) return;
    if (!facts.gapAt) facts.join = movedAlongJoin(standby);
  }
  const SpliceStep step = spliceStep(facts, finalAnswer);
  switch (step.kind) {
    case SpliceStep::Kind::Wait:
      return;
    case SpliceStep::Kind::Join:
      completeSplice(step.join);
      return;
    case SpliceStep::Kind::EndsAtMove:
      buffer_.muteFrom(step.mutedFrom);
      splice.movedAlongAt.reset();
      splice.oldEnded = true;
      trySplice(finalAnswer);
      return;
    case SpliceStep::Kind::Choose:
      break;
  }
  // Where the old output's audio ends is all the host's event needs. Not at the players'
  // return, whose end may still move with the silence that comes.
  if (!splice.told && !facts.cameBack) {
    if (const auto oldEnd = oldSideSettled(step.input, buffer_.frameBytes(), finalAnswer)) {
      splice.told = true;
      host_.deviceChanged(standby.output(), *oldEnd);
    }
  }
  if (!standbyKnown) return;
  std::optional<SplicePoint> point = chooseSplicePoint(step.input, standby.ring(), finalAnswer);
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

std::optional<SplicePoint> DefaultOutputFollower::movedAlongJoin(const MonitorStandby& standby) {
  // What the moved stream read since the move and can still take back.
  const std::uint64_t from = std::max(*splice_.movedAlongAt, buffer_.gatheredFrom());
  const std::size_t frame = buffer_.frameBytes();
  if (buffer_.received() < from + frame) return std::nullopt;
  oldRecent_.resize(static_cast<std::size_t>(buffer_.received() - from) / frame * frame);
  if (!buffer_.recentBefore(buffer_.received(), oldRecent_)) return std::nullopt;
  const std::optional<MovedAlongJoin> join =
      joinMovedAlong(oldRecent_, pa_usec_to_bytes(kReplayProbe, &sampleSpec_), standby.ring());
  if (!join) return std::nullopt;
  return SplicePoint{buffer_.received() - join->agreeingBytes, join->standbyFrom};
}

void DefaultOutputFollower::completeSplice(const SplicePoint& point) {
  const std::optional<PendingSplice::Return> back = splice_.back;
  const bool told = splice_.told;
  std::unique_ptr<MonitorStandby> standby = leaveSplicing();
  // What the old stream read past the splice is its output's audio since the players came
  // back: the next change's standby audio, in the old stream's own positions.
  const std::uint64_t oldRead = buffer_.received();
  std::unique_ptr<MonitorReader> old;
  if (back && reader_ != nullptr) {
    oldRecent_.resize(static_cast<std::size_t>(oldRead - point.oldEnd));
    if (buffer_.recentBefore(oldRead, oldRecent_)) {
      old = std::move(reader_);
    }
  }
  buffer_.truncateTo(point.oldEnd);
  closeReader();
  buffer_.mute(false);
  // The new output's audio begins here.
  const std::uint64_t newFrom = buffer_.received();
  for (const auto piece : standby->ring().heldFrom(point.standbyFrom)) {
    if (!piece.empty()) buffer_.add(piece.data(), piece.size());
  }
  adopt(standby->handOver());
  wantedMonitor_ = standby->monitorName();
  movesInFlight_.clear();
  const CaptureTarget output = standby->output();
  standbys_.discard(std::move(standby));
  if (told) {
    // What the splice keeps of the old stream past the place told is its output's silence, or
    // the standby's start kept to the clock.
    recordOn(wantedMonitor_);
  } else {
    reportMove(output, wantedMonitor_, newFrom);
  }
  readSent();
  buffer_.deliverIfDue();
  if (old) {
    spliceBack(std::move(old), point.oldEnd, oldRead, *back, newFrom);
  } else if (back) {
    // The old stream's audio since the players came back is gone: back there as after any
    // change.
    followDefault(std::string(answers_.followed()));
  }
}

void DefaultOutputFollower::spliceBack(std::unique_ptr<MonitorReader> old, std::uint64_t from,
                                       std::uint64_t oldRead, const PendingSplice::Return& back,
                                       std::uint64_t awayFrom) {
  MonitorStandby& standby = standbys_.resume(back.sinkIndex, back.output, std::move(old), from,
                                             std::span(oldRecent_).first(oldRead - from));
  if (answers_.followed() != back.output.id) return;
  startSplice(standby, back.changedAt);
  if (mode_ == FollowerMode::Splicing) splice_.awayFrom = awayFrom;
}

void DefaultOutputFollower::abandonSplice() {
  // The output it was to continue on went away too. The old stream, if it still runs, goes
  // on as it was; the next answer about the default decides where the recording goes.
  standbys_.discard(leaveSplicing());
  if (reader_ == nullptr) {
    goOutputless();
  } else {
    wantedMonitor_ = buffer_.muted() ? std::string() : reader_->deviceName();
  }
  askForDefault();
}

void DefaultOutputFollower::awaitStandby(const std::string& sinkName) {
  // A later answer about the same default waits on, with the time it had.
  if (awaitedStandby_ == sinkName) return;
  awaitedStandby_ = sinkName;
  // What the old stream reads meanwhile is held back as its trailing silence, up to a
  // fragment: a standby that runs within that costs the recording nothing.
  standbyWait_.armIn(fragmentUsec_);
}

void DefaultOutputFollower::stopAwaitingStandby() {
  awaitedStandby_.clear();
  standbyWait_.cancel();
}

void DefaultOutputFollower::standbyNotInTime() {
  if (awaitedStandby_.empty()) return;
  notAwaitedAgain_ = awaitedStandby_;
  stopAwaitingStandby();
  if (following_ && answers_.followed() == notAwaitedAgain_) {
    followDefault(std::string(answers_.followed()));
  }
}

}  // namespace kavren::pulse
