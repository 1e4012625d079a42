// Where a recording that followed one output continues on the next one.
//
// At a change of the default output the old output's audio ends (it renders silence ahead for
// nobody once the players leave), and the new output's monitor has had the players' audio since
// the server moved them, already in a standby stream there (standby_ring.h). The streams' clocks
// name the moment of the change in both streams' positions, but only to within about 100 ms: a
// monitor's clock allows for its output's latency, and that jumps when the new output renders
// the moved players' buffers ahead; an idle output's, by as much as the silence it rendered
// ahead before the players came. Silence is exact. So the clock locates the splice: within one
// window of it the old stream keeps its audio up to the end of its last sound, and from one
// window before it the standby continues from the start of its first, however late that comes.
// The silence between (the old output's rendered-ahead silence, the new output's silence
// before the players arrive) is time covered twice, and sound is never cut. Where there is
// sound on both sides of the change (another player on either output) the clock alone decides;
// so it does when the new output stays silent until the final answer. A standby whose first
// audio comes after the change by its clock (or that has sent nothing at all by the final
// answer) has nothing of the time until then, and the old stream keeps its audio up to that
// moment, unless that first audio is silence: the standby was there before the players.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/linux/standby_ring.h"

namespace kavren::pulse {

// One reading of a stream's clock: the audio at `position` (bytes since the stream began) is
// what its output played at `atUsec` on the local monotonic clock.
struct StreamClock {
  std::uint64_t position = 0;
  std::int64_t atUsec = 0;
};

// The clock reading of a stream that had read `readPosition` when what it had read lay
// `aheadBytes` beyond its source's clock (negative: behind it), at `atUsec`.
StreamClock clockOf(std::int64_t aheadBytes, std::uint64_t readPosition, std::int64_t atUsec);

// Where the stream is at `atUsec` by its clock reading, never before its beginning.
std::uint64_t positionAt(const StreamClock& clock, std::int64_t atUsec,
                         std::uint32_t bytesPerSecond);

struct SpliceInput {
  // When the server announced the change, on the clock of the readings.
  std::int64_t changedAtUsec = 0;
  std::uint32_t bytesPerSecond = 0;
  // How far from the clock's point each side's silence is looked for: about one fragment, the
  // most that the old output renders ahead and more than the clocks have been seen to disagree.
  std::size_t windowBytes = 0;

  // The old stream: nothing without a reading (it ended with its output before answering),
  // its read position stands for the change then.
  std::optional<StreamClock> oldClock;
  std::uint64_t oldDelivered = 0;  // what has already gone out, which no splice takes back
  std::uint64_t oldRead = 0;       // what it has read in all
  // Just past its last sound on the old output: oldRead less its silent tail; for a stream the
  // server moved along (which then goes on with the next output's audio), where its first long
  // silence around the change begins (StandbyRing::silenceStart over its audio since the
  // change); oldRead when it ended with sound, its output gone.
  std::uint64_t oldSoundEnd = 0;

  StreamClock standbyClock;

  // The old stream will read nothing more (its output went away). Until then, and without a
  // reading, the choice waits for it to have read one window past its clock's point: its
  // sound may go on in the fragment still on its way.
  bool oldEnded = false;
  // Where its audio ends can be told sooner (oldSideSettled), once it has read this much
  // silence past both its last sound and its clock's point: its output's audio has not been
  // seen to go on after a silence that long past the point. The splice itself waits on for the
  // window, since the players may come back to the old output within it, and its stream has
  // their audio then; a sound within the window after such a silence (a player that stayed on
  // the old output) is kept as before, the place told then lying ahead of it.
  std::size_t settleBytes = 0;
};

struct SplicePoint {
  std::uint64_t oldEnd = 0;       // the old stream's audio is kept up to here, the rest dropped
  std::uint64_t standbyFrom = 0;  // the standby's audio is recorded from here on
};

// The old stream at a change onto a standby, as the recording's buffer has it, and the standby's
// clock: what the splice's input is made of.
struct SpliceFacts {
  std::int64_t changedAtUsec = 0;
  std::uint32_t bytesPerSecond = 0;
  std::size_t fragmentBytes = 0;
  std::size_t frameBytes = 1;
  std::optional<StreamClock> oldClock;
  bool oldClockAnswered = false;  // with a reading or not
  std::uint64_t received = 0;     // what the old stream has read in all
  std::size_t silentTail = 0;     // how much of the end of that is silence
  std::uint64_t delivered = 0;    // what has already gone out
  // What it read from here on is not its output's: the server moved it away.
  std::optional<std::uint64_t> mutedFrom = std::nullopt;
  bool oldEnded = false;
  // The players came back to the old output before this change was decided, or this change is
  // their return, on the other output's audio from `awayFrom`; and the first silence
  // (returnGapFrom) found in what the old stream read, if any.
  bool cameBack = false;
  std::optional<std::uint64_t> awayFrom = std::nullopt;
  std::optional<std::uint64_t> returnGapAt = std::nullopt;
  // The server moved it along onto the new output's monitor at this position, the first
  // moved-along gap (movedAlongGapFrom) found in what it read, if any, and, without a gap,
  // where it joins the standby sample for sample (joinMovedAlong), if it does.
  std::optional<std::uint64_t> movedAlongAt = std::nullopt;
  std::optional<std::uint64_t> gapAt = std::nullopt;
  std::optional<SplicePoint> join = std::nullopt;
  StreamClock standbyClock;
};

// Where the silence that ends the old output's audio for the players' return is looked for: a
// fragment before the old clock's point of the change, else before what the stream read of its
// output, and never in what it read while they were away (before `awayFrom`).
std::uint64_t returnGapFrom(const SpliceFacts& facts);

// Where a moved-along stream's gap is looked for: a fragment before the old clock's point of
// the change when it was read before the move, else before the move.
std::uint64_t movedAlongGapFrom(const SpliceFacts& facts);

struct SpliceStep {
  enum class Kind : std::uint8_t {
    // Too little is known to tell where the old output's audio ended: the old clock's answer
    // at the players' return, or more of a moved-along stream.
    Wait,
    // A moved-along stream without a gap joins the standby at `join`: the splice is that.
    Join,
    // No gap in it and no join: what it read from `mutedFrom` on counts as silence, and the
    // old stream is taken to have ended there.
    EndsAtMove,
    // The point can be chosen from `input`.
    Choose,
  };
  Kind kind = Kind::Wait;
  std::uint64_t mutedFrom = 0;
  SplicePoint join = {};
  SpliceInput input = {};
};
SpliceStep spliceStep(const SpliceFacts& facts, bool finalAnswer);

// Where the old stream's audio ends, whatever the standby brings, but for a standby that began
// after the change (chooseSplicePoint then keeps the old stream's audio, its output's silence,
// up to the standby's start): nothing while the old stream has not yet brought enough audio to
// tell. A whole frame of `frame` bytes.
std::optional<std::uint64_t> oldSideEnd(const SpliceInput& input, std::size_t frame,
                                        bool finalAnswer);

// oldSideEnd, or sooner once the old stream has read `settleBytes` of silence past its last
// sound and its clock's point: what the host is told as where the new output's audio begins.
std::optional<std::uint64_t> oldSideSettled(const SpliceInput& input, std::size_t frame,
                                            bool finalAnswer);

// The point to continue from, or nothing while the old stream has not yet brought enough audio
// to tell where its sound ends, or the standby has brought no sound yet; `finalAnswer` asks for the
// best point with what is there (when the standby's output went away too, or the wait would hold
// the recording too long). Positions come back in whole frames of the standby's frame size, within
// what each stream holds.
std::optional<SplicePoint> chooseSplicePoint(const SpliceInput& input, const StandbyRing& standby,
                                             bool finalAnswer);

// Where the standby's audio goes on past a replay of the old stream's last audio. A moved
// player is played on the new output from where the old output had played it, and the old
// output may have rendered (and its monitor sent) some of that already: the same samples, when
// both outputs mix at the same rate and volume. `oldRecent` is the old stream's audio just
// before the splice's oldEnd, as much of it as is still at hand. The first exact copy of its
// last `tailBytes` that begins within `searchBytes` of `from` in the standby ends the replay,
// when everything from `from` up to it is the old audio that came before the tail too: a steady
// tone repeats any tail every period, so a copy found after a few milliseconds of the new
// output's own audio does not show what came before it to be a replay. Returns the position
// just past the replay, or `from`.
std::uint64_t skipReplay(std::span<const std::uint8_t> oldRecent, std::size_t tailBytes,
                         const StandbyRing& standby, std::uint64_t from, std::size_t searchBytes);

// Where a stream the server moved along onto the standby's monitor joins the standby. Such a
// stream brings the old output's last audio and then the same audio the standby has, on a
// loaded server with no gap between that would mark where one ends. `moved` is the moved
// stream's audio up to its newest, as much as is at hand; its last `tailBytes` are looked for
// in the standby. The join is the first position from which `moved` and the standby agree to
// the end: the old output's audio ends there (oldEnd, as far back from the end of `moved` as
// they agree) and the standby goes on from the same audio (standbyFrom). Nothing while the
// standby has no copy of the tail (it is still the old output's, or the standby has not been
// sent it yet), when it has more than one (a steady tone repeats every period, and which copy
// is the one cannot be told), or when the tail is silent.
struct MovedAlongJoin {
  std::size_t agreeingBytes = 0;  // how much of the end of `moved` the standby has too
  std::uint64_t standbyFrom = 0;  // where in the standby that begins
};
std::optional<MovedAlongJoin> joinMovedAlong(std::span<const std::uint8_t> moved,
                                             std::size_t tailBytes, const StandbyRing& standby);

}  // namespace kavren::pulse
