// Moving the recording's stream to the new default's monitor, and the moves the server makes
// on its own: what the stream reads on the way counts as silence, or as the old output's last
// audio, until the answer about the default says which.
#include <pulse/rtclock.h>

#include <algorithm>

#include "platform/linux/default_output_follower.h"
#include "platform/linux/follower_decisions.h"
#include "platform/linux/server_connection.h"
#include "platform/linux/switch_cut.h"

namespace kavren::pulse {

void DefaultOutputFollower::readerMoved(MonitorReader& reader) {
  if (&reader != reader_.get()) return;
  const std::string source = reader.deviceName();
  const MoveDecision decision = decideOnMove(StreamMoveFacts{
      .following = following_,
      .mode = mode_,
      .ontoSpliceStandby = mode_ == FollowerMode::Splicing && !source.empty() &&
                           splice_.standby->monitorName() == source,
      .whereAsked = source == wantedMonitor_ || isMoveInFlight(source),
      .muted = buffer_.muted(),
  });
  switch (decision.meaning) {
    case MoveMeaning::Ignore:
      return;
    case MoveMeaning::AlongOntoNewOutput:
      // PipeWire moves a monitor's stream with the default: what it brings is the old output's
      // audio the server still held, then the new output's, which the standby has too. Where
      // the first ends is where its sound stops.
      splice_.movedAlongAt = buffer_.received();
      trySplice(false);
      return;
    case MoveMeaning::AwayDuringSplice:
      // A microphone, say: the standby has the new output's audio already.
      buffer_.mute(true);
      splice_.oldEnded = true;
      trySplice(false);
      return;
    case MoveMeaning::ServersOwn:
      // Its output went away, and the server put it on whatever source it picked, possibly a
      // microphone. Nothing it reads from there counts as sound until it is on the default
      // output's monitor again.
      if (decision.holdBack) enterUnsettled(buffer_.received());
      wantedMonitor_ = source;
      askForDefault();
      return;
  }
}

void DefaultOutputFollower::clockRead(const MonitorReader* reader, bool answered, bool forSplice) {
  const bool splicing = mode_ == FollowerMode::Splicing;
  if (!following_ || reader != reader_.get() || (forSplice && !splicing)) return;
  readSent();
  // Asked for a move that a change onto a standby overtook: not that change's reading.
  if (forSplice != splicing) return;
  // What was read ahead of the source's clock is what the old output rendered ahead, which the
  // new output would play again.
  const std::optional<std::int64_t> ahead = answered ? reader_->aheadBytes() : std::nullopt;
  if (ahead) oldClock_ = OldClock{*ahead, buffer_.received(), pa_rtclock_now()};
  if (!forSplice) return;
  splice_.oldClockAnswered = true;
  trySplice(false);
}

void DefaultOutputFollower::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                       void* self) {
  onLoopThread();
  if (eol > 0) return;  // the end of the list, after its entry
  static_cast<DefaultOutputFollower*>(self)->sinkAnswered(context, eol == 0 ? info : nullptr);
}

void DefaultOutputFollower::sinkAnswered(pa_context* context, const pa_sink_info* info,
                                         bool noOutputListed) {
  const bool found = info != nullptr && info->monitor_source_name != nullptr;
  const std::string monitor = found ? info->monitor_source_name : "";
  const bool knownOutput = found && info->name != nullptr && !withoutOutput();
  MonitorStandby* standby = knownOutput ? standbys_.ready(info->name) : nullptr;
  const SinkAnswerDecision decision = decideOnSinkAnswer(SinkAnswerFacts{
      .following = following_,
      .mode = mode_,
      .found = found,
      .noOutputListed = !found && noOutputListed,
      .muted = buffer_.muted(),
      .standbyReady = standby != nullptr,
      .standbyOnWanted = standby != nullptr && standby->monitorName() == wantedMonitor_,
      .standbyConnecting =
          knownOutput && info->name != notAwaitedAgain_ && standbys_.connecting(info->name),
      .moveLosesACycle = server_.pipeWire().value_or(false),
      .onWanted = found && monitor == wantedMonitor_,
      .reported = found && monitor == reportedMonitor_,
      .moveInFlightThere = found && isMoveInFlight(monitor),
  });
  if (decision.settleAsSilence && decision.silenceFromAnswer && mode_ == FollowerMode::Unsettled) {
    readSent();
    unsettledFrom_ = std::max(unsettledFrom_, buffer_.received());
  }
  if (decision.settleAsSilence) muteUnsettledMove();
  switch (decision.action) {
    case SinkAnswerAction::Ignore:
      return;
    case SinkAnswerAction::GoOutputless:
      goOutputless();
      return;
    case SinkAnswerAction::Splice:
      startSplice(*standby);
      return;
    case SinkAnswerAction::AwaitStandby:
      awaitStandby(info->name);
      return;
    case SinkAnswerAction::Open:
      enterOpening(outputOf(*info));
      if (!openReader(monitor)) openingFailed();
      return;
    case SinkAnswerAction::Unmute:
      unmute(outputOf(*info), monitor);
      return;
    case SinkAnswerAction::Report:
      reportMove(outputOf(*info), monitor, buffer_.received());
      return;
    case SinkAnswerAction::Move:
      moveTo(context, *info);
      return;
  }
}

void DefaultOutputFollower::moveTo(pa_context* context, const pa_sink_info& info) {
  const std::string monitor = info.monitor_source_name;
  wantedMonitor_ = monitor;
  pendingCut_.reset();
  if (oldClock_ && !buffer_.muted()) {
    pendingCut_ = PendingCut{*oldClock_, pa_rtclock_now(), 0};
    cutAhead();
  }
  movesInFlight_.push_back(Move{outputOf(info), monitor});
  release(pa_context_move_source_output_by_name(context, reader_->index(), monitor.c_str(),
                                                onMoveDone, this));
}

void DefaultOutputFollower::onMoveDone(pa_context*, int success, void* self) {
  onLoopThread();
  auto& follower = *static_cast<DefaultOutputFollower*>(self);
  if (!follower.following_ || follower.movesInFlight_.empty()) return;
  const Move move = std::move(follower.movesInFlight_.front());
  follower.movesInFlight_.pop_front();
  // A change onto a standby came after it, and decides.
  if (follower.mode_ == FollowerMode::Splicing) return;
  if (success != 0) {
    follower.readSent();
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
  if (follower.buffer_.muted() && move.monitorName == follower.wantedMonitor_) {
    follower.unmute(move.output, move.monitorName);
  } else if (!follower.buffer_.muted()) {
    follower.reportMove(move.output, move.monitorName, follower.buffer_.received());
  }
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
  readSent();
  buffer_.mute(false);
  reportMove(output, monitorName, buffer_.received());
}

void DefaultOutputFollower::enterUnsettled(std::uint64_t from) {
  setMode(FollowerMode::Unsettled);
  unsettledFrom_ = from;
}

void DefaultOutputFollower::muteUnsettledMove() {
  if (mode_ != FollowerMode::Unsettled) return;
  setMode(FollowerMode::Steady);
  // What it read since the move was held back, so none of it went out.
  buffer_.muteFrom(unsettledFrom_);
}

}  // namespace kavren::pulse
