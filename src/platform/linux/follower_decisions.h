// What the default output's follower makes of what the server tells it: plain functions of the
// facts, no sound server in sight, so that each outcome is a row of a table
// (tests/platform/linux/follower_decisions_test.cpp). The follower gathers the facts in its
// callbacks and carries out what comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/splice_point.h"

namespace kavren::pulse {

// Where the follower is between the changes it follows. Moves it asked for may be on their way
// in any of these; their answers are kept apart, in the order they were asked.
enum class FollowerMode : std::uint8_t {
  // On the followed output's monitor, nothing in question.
  Steady,
  // The server moved the stream on its own, and the answer about the default that tells where
  // to is still to come: what it reads meanwhile is held back.
  Unsettled,
  // A change onto a standby, until the splice is chosen.
  Splicing,
  // No output at all: silence stands in at wall-clock pace.
  NoOutput,
  // Still no output, while a new stream is being opened on one that appeared.
  Opening,
};

// The server put the recording's stream on another source.
struct StreamMoveFacts {
  bool following = false;
  FollowerMode mode = FollowerMode::Steady;
  // On the monitor of the output the change in progress goes to.
  bool ontoSpliceStandby = false;
  // On the monitor last asked for, or one a move still on its way asked for.
  bool whereAsked = false;
  bool muted = false;
};
enum class MoveMeaning : std::uint8_t {
  Ignore,
  // PipeWire moved it along with the default: the old output's last audio comes first.
  AlongOntoNewOutput,
  // Anywhere else during a change onto a standby: not the system's audio.
  AwayDuringSplice,
  // Its output went away and the server moved it on its own; the answer about the default
  // tells where to go.
  ServersOwn,
};
struct MoveDecision {
  MoveMeaning meaning = MoveMeaning::Ignore;
  // Hold back what it reads from here on, until the answer says whose it is.
  bool holdBack = false;
};
MoveDecision decideOnMove(const StreamMoveFacts& facts);

// The server answered which output the default is.
struct SinkAnswerFacts {
  bool following = false;
  FollowerMode mode = FollowerMode::Steady;
  // The answer names an output with a monitor (else it went away meanwhile).
  bool found = false;
  // Not found, and the server lists no output at all: nothing will move the stream, which
  // then sits on the gone output reading nothing (PipeWire without its dummy output).
  bool noOutputListed = false;
  bool muted = false;
  // That output has a running standby, and it is on the monitor last asked for.
  bool standbyReady = false;
  bool standbyOnWanted = false;
  // That output's standby is still connecting: it came to be just now (plugged in, or loaded
  // again under its old name). A stream moved onto its monitor now misses what the output
  // renders for the players before the move lands, up to their whole buffers, which the
  // standby, there first, has.
  bool standbyConnecting = false;
  // A move loses the graph cycle it is relinked in (PipeWire), which a standby there, on the
  // new output from the moment it appeared, does not.
  bool moveLosesACycle = false;
  // The answer's monitor is the one last asked for.
  bool onWanted = false;
  // The host was last told of that monitor.
  bool reported = false;
  // A move there is still on its way.
  bool moveInFlightThere = false;
};
enum class SinkAnswerAction : std::uint8_t {
  Ignore,
  // No output left: silence at wall-clock pace.
  GoOutputless,
  // Continue on the output's standby.
  Splice,
  // Continue on the output's standby once it runs.
  AwaitStandby,
  // Open a new stream there: there was no output.
  Open,
  // The stream is back where its audio counts again.
  Unmute,
  // The stream got there by a way nobody told the host of.
  Report,
  // Ask the server to move the stream there.
  Move,
};
struct SinkAnswerDecision {
  SinkAnswerAction action = SinkAnswerAction::Ignore;
  // A server's move held back so far counts as silence: the answer did not bring it along.
  bool settleAsSilence = false;
  // That silence begins at what the stream has read by this answer rather than at the move:
  // PulseAudio sends what the old output rendered before the move after it tells of the move,
  // on a loaded server tens of milliseconds of it, and the new monitor's first audio comes a
  // fragment later.
  bool silenceFromAnswer = false;
};
SinkAnswerDecision decideOnSinkAnswer(const SinkAnswerFacts& facts);

// The default changed again while a change onto a standby was still deciding, and the server
// answered which output it is now.
struct ChangeDuringSpliceFacts {
  bool following = false;
  FollowerMode mode = FollowerMode::Steady;
  // The answer is about the output still named the default (a later change came meanwhile).
  bool stillDefault = false;
  // It is the output the recording's old stream is on, on its monitor.
  bool ontoOldOutput = false;
  // The old stream still records that output as before: not ended, moved or muted.
  bool oldStillThere = false;
};
enum class ChangeDuringSpliceAction : std::uint8_t {
  Ignore,
  // The change decided meanwhile: follow the new default as after any change.
  Follow,
  // Back to the old output: the change away decides by its own rule, then the recording
  // continues back there, the old stream serving as that output's standby.
  SpliceBackAfter,
  // Elsewhere: the change away ends with what has come, then the new default is followed.
  EndThenFollow,
};
ChangeDuringSpliceAction decideOnChangeDuringSplice(const ChangeDuringSpliceFacts& facts);

// The check a while after a change of default ran out.
struct RecheckFacts {
  int rechecksLeft = 0;
  // Whether the server may leave a change unannounced (PipeWire); nothing: not known yet.
  std::optional<bool> pollsDefault;
};
struct RecheckDecision {
  // Ask for the default as after a change (a recheck), or only poll the own connection's view.
  bool askAgain = false;
  int rechecksLeft = 0;
  bool probeIfDue = false;
  // Check again after the interval.
  bool rearm = false;
};
RecheckDecision decideOnRecheck(const RecheckFacts& facts);

// What a recording was made to record, as its start finds it once the server has named its
// default.
struct RecordingRequest {
  // The host asked for whatever is the default, not for an output of its own choice.
  bool hostFollowsDefault = true;
  // The output the recording was made for; empty: none.
  std::string output;
  // The output the latest listing put first. It stands for the default output, whichever that
  // is by the time the recording starts: the default may change between the two, or be
  // settled only then.
  std::string listedDefault;
};
// The output the host named, as the start compares it with what the server names: empty when
// the one it was made for only stood for the default.
std::string_view namedOutput(const RecordingRequest& request);
// Whether the recording follows the default output from its start on, `defaultNow` being the
// server's default then. An output the host chose stays that output when the default moves on,
// even if it is the default now; one named only as the default's stand-in follows it.
bool followsTheDefault(const RecordingRequest& request, std::string_view defaultNow);

// The silence still due for a stretch with no output, `elapsedUsec` into it, of which
// `givenBytes` has been given: counted from the start of the stretch in whole frames, so that
// rounding never adds up.
std::uint64_t silenceStillDue(std::uint64_t elapsedUsec, std::uint32_t rate, std::size_t frameBytes,
                              std::uint64_t givenBytes);

// What is known, as the last output goes, of where the recording's audio ends on the wall clock.
struct ReadAudioEndFacts {
  std::uint64_t nowUsec = 0;
  std::uint64_t lastReadUsec = 0;  // when the stream last read anything; 0: never
  // A reading of the stream's clock taken for this change, and what the stream has read in all
  // (the reading's positions).
  std::optional<StreamClock> clock;
  std::uint64_t read = 0;
  std::uint32_t bytesPerSecond = 0;
  // The most the server holds back for the stream: its fragment.
  std::uint64_t fragmentUsec = 0;
};
// Where the silence of a stretch with no output begins: where the audio the stream read had
// played. A server sends what it gathered for a stream only in blocks, so the last read came
// after what it brought had played, by what the server still held then, which went with the
// output: PipeWire's server, sending a 300 ms fragment in blocks of 170 ms, keeps about 0.15 s
// back all along (149 ms as an output went). The clock of this change tells how much, within
// a fragment; without it the last read stands for it.
std::uint64_t readAudioEndsAt(const ReadAudioEndFacts& facts);

}  // namespace kavren::pulse
