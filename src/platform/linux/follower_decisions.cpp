#include "platform/linux/follower_decisions.h"

#include <algorithm>

namespace kavren::pulse {

namespace {

bool withoutOutput(FollowerMode mode) {
  return mode == FollowerMode::NoOutput || mode == FollowerMode::Opening;
}

}  // namespace

MoveDecision decideOnMove(const StreamMoveFacts& facts) {
  if (!facts.following || withoutOutput(facts.mode)) return {};
  if (facts.mode == FollowerMode::Splicing) {
    return {
        facts.ontoSpliceStandby ? MoveMeaning::AlongOntoNewOutput : MoveMeaning::AwayDuringSplice,
        false};
  }
  if (facts.whereAsked) return {};
  // What it reads first may still be the old output's last audio, which the server had not
  // sent yet: held back until the answer about the default tells which, unless it counts as
  // silence already.
  return {MoveMeaning::ServersOwn, !facts.muted && facts.mode != FollowerMode::Unsettled};
}

SinkAnswerDecision decideOnSinkAnswer(const SinkAnswerFacts& facts) {
  // An answer to a query from before a change onto a standby: the change decides.
  if (!facts.following || facts.mode == FollowerMode::Splicing) return {};
  if (!facts.found) {
    // The default went away between the two answers; its own change event follows.
    const bool none = facts.muted || facts.noOutputListed;
    return {none ? SinkAnswerAction::GoOutputless : SinkAnswerAction::Ignore, false};
  }
  if (withoutOutput(facts.mode)) {
    return {facts.mode == FollowerMode::Opening ? SinkAnswerAction::Ignore : SinkAnswerAction::Open,
            false};
  }
  const bool unsettled = facts.mode == FollowerMode::Unsettled;
  const bool muted = facts.muted || unsettled;
  // A stream the server moved may be on the new default's monitor already, but came in late
  // there: the standby has what it missed.
  if (facts.standbyReady && (muted || !facts.standbyOnWanted)) {
    return {SinkAnswerAction::Splice, false};
  }
  // For a stream the server moved, whose audio there is late already, and on a server where
  // moving costs a cycle. On PulseAudio one still on its old output is moved as before: an
  // output plugged in that becomes the default at once renders the players' buffers before
  // any stream is on its monitor, and then the old output's silence stands in.
  if (facts.standbyConnecting && (muted || facts.moveLosesACycle)) {
    return {SinkAnswerAction::AwaitStandby, unsettled, unsettled};
  }
  if (facts.onWanted) {
    // The server's own move ended on the default output's monitor.
    if (muted) return {SinkAnswerAction::Unmute, unsettled};
    const bool untold = !facts.reported && !facts.moveInFlightThere;
    return {untold ? SinkAnswerAction::Report : SinkAnswerAction::Ignore, unsettled};
  }
  return {SinkAnswerAction::Move, unsettled};
}

ChangeDuringSpliceAction decideOnChangeDuringSplice(const ChangeDuringSpliceFacts& facts) {
  using enum ChangeDuringSpliceAction;
  if (!facts.following || !facts.stillDefault) return Ignore;
  if (facts.mode != FollowerMode::Splicing) return Follow;
  // Only a stream still on that output's monitor has what it rendered for the players since
  // they came back: a new standby there would start past it, a moved stream later still.
  return facts.ontoOldOutput && facts.oldStillThere ? SpliceBackAfter : EndThenFollow;
}

RecheckDecision decideOnRecheck(const RecheckFacts& facts) {
  RecheckDecision decision;
  decision.askAgain = facts.rechecksLeft > 0;
  decision.rechecksLeft = decision.askAgain ? facts.rechecksLeft - 1 : facts.rechecksLeft;
  decision.probeIfDue = facts.pollsDefault.value_or(false);
  // Until the first answer tells which server this is, the checks go on.
  decision.rearm = decision.rechecksLeft > 0 || facts.pollsDefault.value_or(true);
  return decision;
}

std::string_view namedOutput(const RecordingRequest& request) {
  const bool standsForDefault =
      request.hostFollowsDefault && request.output == request.listedDefault;
  return standsForDefault ? std::string_view() : std::string_view(request.output);
}

bool followsTheDefault(const RecordingRequest& request, std::string_view defaultNow) {
  const std::string_view named = namedOutput(request);
  if (!request.hostFollowsDefault && !named.empty()) return false;
  return named.empty() || named == defaultNow;
}

std::uint64_t silenceStillDue(std::uint64_t elapsedUsec, std::uint32_t rate, std::size_t frameBytes,
                              std::uint64_t givenBytes) {
  const std::uint64_t due = elapsedUsec * rate / 1000000 * frameBytes;
  return due > givenBytes ? due - givenBytes : 0;
}

std::uint64_t readAudioEndsAt(const ReadAudioEndFacts& facts) {
  const std::uint64_t lastRead = facts.lastReadUsec != 0 && facts.lastReadUsec < facts.nowUsec
                                     ? facts.lastReadUsec
                                     : facts.nowUsec;
  if (!facts.clock || facts.bytesPerSecond == 0) return lastRead;
  const StreamClock& clock = *facts.clock;
  const auto now = static_cast<std::int64_t>(facts.nowUsec);
  const auto fragment = static_cast<std::int64_t>(facts.fragmentUsec);
  // A reading from an earlier change: the stream may have moved since.
  if (clock.atUsec > now || now - clock.atUsec > fragment) return lastRead;
  const std::int64_t readBeyond =
      static_cast<std::int64_t>(facts.read) - static_cast<std::int64_t>(clock.position);
  const std::int64_t playedAt = clock.atUsec + readBeyond * 1000000 / facts.bytesPerSecond;
  // Audio read before it played (an output that renders ahead) stands for no time beyond the
  // last read, as before; a clock that puts the end more than a fragment back is not believed.
  const auto latest = static_cast<std::int64_t>(lastRead);
  return static_cast<std::uint64_t>(
      std::clamp(playedAt, std::max<std::int64_t>(latest - fragment, 0), latest));
}

}  // namespace kavren::pulse
