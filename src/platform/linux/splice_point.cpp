#include "platform/linux/splice_point.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kavren::pulse {
namespace {

std::uint64_t floorTo(std::uint64_t position, std::size_t frame) {
  return position / frame * frame;
}

std::uint64_t ceilTo(std::uint64_t position, std::size_t frame) {
  return (position + frame - 1) / frame * frame;
}

// The silence past the old stream's last sound and its clock's point that shows its output's
// audio to have ended. That sound was seen to go on past the point by a graph cycle (21 ms) on
// PipeWire and by what the output rendered ahead (130 ms under a 100 ms player) on
// PulseAudio, and then to end in silence: a third of a second of it on PulseAudio as the
// players leave, 170 ms blocks of it on PipeWire.
constexpr std::size_t kSettleMsec = 100;

std::uint64_t below(std::uint64_t position, std::size_t distance) {
  return position > distance ? position - distance : 0;
}

// What the old stream read of its output: what a stream the server moved read since is not its
// output's, which ended there.
std::uint64_t ownRead(const SpliceFacts& facts) {
  return facts.mutedFrom ? std::min(*facts.mutedFrom, facts.received) : facts.received;
}

// Where the stream is at `atUsec` by its clock reading; before its beginning, negative.
std::int64_t signedPositionAt(const StreamClock& clock, std::int64_t atUsec,
                              std::uint32_t bytesPerSecond) {
  return static_cast<std::int64_t>(clock.position) +
         (atUsec - clock.atUsec) * static_cast<std::int64_t>(bytesPerSecond) / 1'000'000;
}

// How far after `atUsec` the stream's first audio comes by its clock, in bytes.
std::uint64_t startsLate(const StreamClock& clock, std::int64_t atUsec,
                         std::uint32_t bytesPerSecond) {
  const std::int64_t at = signedPositionAt(clock, atUsec, bytesPerSecond);
  return at < 0 ? static_cast<std::uint64_t>(-at) : 0;
}

// Where the old stream's clock puts the change; without a reading, what it read.
std::uint64_t oldPoint(const SpliceInput& input) {
  return input.oldClock ? positionAt(*input.oldClock, input.changedAtUsec, input.bytesPerSecond)
                        : input.oldRead;
}

}  // namespace

StreamClock clockOf(std::int64_t aheadBytes, std::uint64_t readPosition, std::int64_t atUsec) {
  std::uint64_t position = readPosition;
  if (aheadBytes > 0) {
    const auto bytes = static_cast<std::uint64_t>(aheadBytes);
    position = readPosition > bytes ? readPosition - bytes : 0;
  } else {
    position = readPosition + static_cast<std::uint64_t>(-aheadBytes);
  }
  return StreamClock{position, atUsec};
}

std::uint64_t positionAt(const StreamClock& clock, std::int64_t atUsec,
                         std::uint32_t bytesPerSecond) {
  const std::int64_t at = signedPositionAt(clock, atUsec, bytesPerSecond);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

std::uint64_t returnGapFrom(const SpliceFacts& facts) {
  const std::uint64_t from =
      facts.oldClock ? positionAt(*facts.oldClock, facts.changedAtUsec, facts.bytesPerSecond)
                     : ownRead(facts);
  return std::max(below(from, facts.fragmentBytes), facts.awayFrom.value_or(0));
}

std::uint64_t movedAlongGapFrom(const SpliceFacts& facts) {
  const std::uint64_t from =
      facts.oldClock ? positionAt(*facts.oldClock, facts.changedAtUsec, facts.bytesPerSecond)
                     : facts.movedAlongAt.value_or(0);
  return below(from, facts.fragmentBytes);
}

SpliceStep spliceStep(const SpliceFacts& facts, bool finalAnswer) {
  const std::uint64_t oldRead = ownRead(facts);
  std::uint64_t soundEnd = std::min(below(facts.received, facts.silentTail), oldRead);
  bool oldEnded = facts.oldEnded;
  std::uint64_t oldOwnRead = oldRead;
  if (facts.cameBack && !oldEnded) {
    // The players came back to the old output: its stream has their audio, the silence while
    // they were away, then their audio again, which is the next change's. Its output's audio
    // for this change ends at that silence. So does the audio of the output they were away on,
    // at the change back: what it renders after they left (PipeWire's output, 20 ms later, a
    // few samples that are none of theirs) is not theirs.
    if (!facts.oldClockAnswered && !finalAnswer) return {};
    if (facts.returnGapAt) {
      // In whole frames: a frame that holds the last of the sound in one channel is the old
      // output's, and the standby that goes on from here must begin silent, or its sound
      // would seem to go on across the change.
      soundEnd = ceilTo(*facts.returnGapAt, facts.frameBytes);
      oldOwnRead = soundEnd;
      oldEnded = true;
    }
  }
  if (facts.movedAlongAt) {
    if (facts.gapAt) {
      soundEnd = *facts.gapAt;
      oldOwnRead = *facts.gapAt;
      oldEnded = true;
    } else if (facts.join) {
      return {.kind = SpliceStep::Kind::Join, .join = *facts.join};
    } else if (const std::size_t fragments = facts.oldClock ? 3 : 2;
               finalAnswer ||
               facts.received >= *facts.movedAlongAt + fragments * facts.fragmentBytes) {
      // No gap (PulseAudio sends the new output's audio right after the old one's; PipeWire,
      // late on a busy machine, may not have sent it yet, hence its second fragment) and no
      // join found, with a fragment more for the standby, which may be a delivery behind the
      // moved stream: what it read after the move counts as silence, as after any other move
      // of the server's, but for what the old clock's reading says was still the old output's.
      const std::uint64_t clockPoint =
          facts.oldClock ? positionAt(*facts.oldClock, facts.changedAtUsec, facts.bytesPerSecond)
                         : *facts.movedAlongAt;
      return {.kind = SpliceStep::Kind::EndsAtMove,
              .mutedFrom = std::max(*facts.movedAlongAt, clockPoint)};
    } else {
      return {};
    }
  }
  return {.kind = SpliceStep::Kind::Choose,
          .input = SpliceInput{
              .changedAtUsec = facts.changedAtUsec,
              .bytesPerSecond = facts.bytesPerSecond,
              .windowBytes = facts.fragmentBytes,
              .oldClock = facts.oldClock,
              .oldDelivered = facts.delivered,
              .oldRead = std::max(oldOwnRead, facts.delivered),
              .oldSoundEnd = std::max(soundEnd, facts.delivered),
              .standbyClock = facts.standbyClock,
              .oldEnded = oldEnded,
              // At the players' return the silence that ends the old output's audio is theirs.
              .settleBytes = facts.cameBack ? 0
                                            : floorTo(facts.bytesPerSecond * kSettleMsec / 1000,
                                                      facts.frameBytes),
          }};
}

std::optional<std::uint64_t> oldSideEnd(const SpliceInput& input, std::size_t frame,
                                        bool finalAnswer) {
  const std::size_t window = input.windowBytes;
  // Up to its last sound when that ends near the change, otherwise (sound going on past the
  // window, or silence long before it) where its clock puts the change.
  std::uint64_t oldAt = oldPoint(input);
  const bool oldEnded = input.oldEnded || !input.oldClock;
  if (!oldEnded && !finalAnswer && input.oldRead < oldAt + window) return std::nullopt;
  oldAt = std::min(oldAt, input.oldRead);
  std::uint64_t oldEnd = oldAt;
  if (input.oldSoundEnd + window >= oldAt && input.oldSoundEnd <= oldAt + window) {
    oldEnd = std::min(input.oldSoundEnd, input.oldRead);
  }
  return floorTo(std::max(oldEnd, input.oldDelivered), frame);
}

std::optional<std::uint64_t> oldSideSettled(const SpliceInput& input, std::size_t frame,
                                            bool finalAnswer) {
  const bool settled =
      input.settleBytes > 0 &&
      input.oldRead >= std::max(oldPoint(input), input.oldSoundEnd) + input.settleBytes;
  return oldSideEnd(input, frame, finalAnswer || settled);
}

std::optional<SplicePoint> chooseSplicePoint(const SpliceInput& input, const StandbyRing& standby,
                                             bool finalAnswer) {
  const std::size_t frame = standby.frameBytes();
  const std::size_t window = input.windowBytes;
  const std::optional<std::uint64_t> oldSide = oldSideEnd(input, frame, finalAnswer);
  if (!oldSide) return std::nullopt;
  std::uint64_t oldEnd = *oldSide;
  const std::uint64_t oldAt = std::min(oldPoint(input), input.oldRead);

  // The standby: from its first sound when silence leads up to it, however late that sound
  // comes after the clock's point. An idle output renders silence ahead (up to its whole
  // buffer, a second or two), which the standby has been sent already, and the players' audio
  // comes only after it; that silence is time the old stream covered.
  const std::uint64_t standbyAt =
      std::clamp(positionAt(input.standbyClock, input.changedAtUsec, input.bytesPerSecond),
                 standby.begin(), standby.end());
  const std::uint64_t searchFrom = std::max(below(standbyAt, window), standby.begin());
  std::uint64_t standbyFrom = standbyAt;
  const std::optional<std::uint64_t> sound = standby.firstSound(searchFrom, standby.end());
  if (sound) {
    // Sound right at the start of the search is sound that went on across the change.
    const bool ledBySilence = *sound >= searchFrom + frame;
    if (ledBySilence) standbyFrom = *sound;
  } else if (!finalAnswer) {
    return std::nullopt;
  }

  // A standby that began after the change has nothing of the time before it began: an output
  // that has just appeared renders the players' buffers the moment they move to it, before any
  // stream is on its monitor, and then nothing until they run low (a second or more with a 2 s
  // player). The old stream's audio is all there is of that time, silence or not, and the
  // recording keeps to the clock only with it. Not when the standby's first audio is silence:
  // it was on its output before the players' audio got there and has all of it, and the time
  // before is the pause of their move, which no output played. A standby opened on PipeWire
  // just before its output became the default begins so, with a graph cycle of silence.
  const bool beganBeforeAnySound = standby.end() > 0 && !standby.firstSound(0, frame);
  if (standby.begin() == 0 && !beganBeforeAnySound) {
    const std::uint64_t late =
        startsLate(input.standbyClock, input.changedAtUsec, input.bytesPerSecond);
    if (late > 0) {
      oldEnd = std::max(oldEnd, floorTo(std::min(input.oldRead, oldAt + late), frame));
    }
  }
  return SplicePoint{oldEnd, floorTo(standbyFrom, frame)};
}

std::uint64_t skipReplay(std::span<const std::uint8_t> oldRecent, std::size_t tailBytes,
                         const StandbyRing& standby, std::uint64_t from, std::size_t searchBytes) {
  if (tailBytes == 0 || tailBytes > oldRecent.size()) return from;
  const std::span<const std::uint8_t> oldTail = oldRecent.last(tailBytes);
  // Silence matches silence anywhere: only a tail with sound in it identifies a replay.
  const bool sound =
      std::any_of(oldTail.begin(), oldTail.end(), [](std::uint8_t byte) { return byte != 0; });
  if (!sound) return from;
  // Only the first copy: a steady tone has one every period, and the first one past a few
  // milliseconds of the new output's own audio, or past a sample that rounded differently,
  // lies anywhere further on.
  const std::optional<std::uint64_t> copy =
      standby.find(oldTail, from, from + searchBytes + tailBytes);
  if (!copy) return from;
  const std::uint64_t replayed = *copy + tailBytes - from;
  // Longer than what is left of the old audio, it cannot be told from the new output's own.
  if (replayed > oldRecent.size()) return from;
  if (standby.find(oldRecent.last(replayed), from, from + replayed) == from) {
    return *copy + tailBytes;
  }
  return from;
}

std::optional<MovedAlongJoin> joinMovedAlong(std::span<const std::uint8_t> moved,
                                             std::size_t tailBytes, const StandbyRing& standby) {
  const std::size_t frame = standby.frameBytes();
  tailBytes = tailBytes / frame * frame;
  if (tailBytes == 0 || tailBytes > moved.size()) return std::nullopt;
  const std::span<const std::uint8_t> tail = moved.last(tailBytes);
  if (std::all_of(tail.begin(), tail.end(), [](std::uint8_t byte) { return byte == 0; })) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> copy = standby.find(tail, standby.begin(), standby.end());
  if (!copy || standby.find(tail, *copy + frame, standby.end())) return std::nullopt;
  // Back from the copy, frame by frame, for as long as both have the same audio.
  const std::uint64_t copyEnd = *copy + tailBytes;
  const std::uint64_t heldFrom = std::max(below(copyEnd, moved.size()), standby.begin());
  std::vector<std::uint8_t> held(static_cast<std::size_t>(copyEnd - heldFrom));
  standby.copy(heldFrom, held);
  std::size_t agreeing = tailBytes;
  while (agreeing + frame <= held.size() &&
         std::equal(held.end() - static_cast<std::ptrdiff_t>(agreeing + frame),
                    held.end() - static_cast<std::ptrdiff_t>(agreeing),
                    moved.end() - static_cast<std::ptrdiff_t>(agreeing + frame))) {
    agreeing += frame;
  }
  return MovedAlongJoin{agreeing, copyEnd - agreeing};
}

}  // namespace kavren::pulse
