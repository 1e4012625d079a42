#include "platform/linux/splice_point.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavren::pulse {
namespace {

// One frame of two bytes per millisecond, so that positions read as milliseconds times two,
// and a window of 20 ms.
constexpr std::size_t kFrame = 2;
constexpr std::uint32_t kBytesPerSecond = 2000;
constexpr std::size_t kWindow = 40;

constexpr std::uint64_t ms(std::uint64_t milliseconds) {
  return milliseconds * kFrame;
}

// The standby's audio from position 0, a frame per character: '.' silence, 'S' sound.
StandbyRing standbyOf(const std::string& frames) {
  StandbyRing ring(frames.size() * kFrame, kFrame);
  std::vector<std::uint8_t> data;
  for (const char frame : frames) {
    data.push_back(frame == 'S' ? 7 : 0);
    data.push_back(0);
  }
  ring.append(data);
  return ring;
}

std::string repeat(char frame, std::size_t count) {
  // Parentheses, not braces: braces would make a string of the two characters.
  std::string frames(count, frame);
  return frames;
}

struct OldStream {
  std::optional<StreamClock> clock;
  std::uint64_t delivered;
  std::uint64_t read;
  std::uint64_t soundEnd;
  bool ended = false;
};

struct Case {
  const char* what;
  OldStream old;
  std::string standby;
  StreamClock standbyClock;
  bool finalAnswer;
  std::optional<SplicePoint> expected;
};

TEST(SplicePoint, PlacesTheSourcesClockFromHowFarTheStreamReadBeyondIt) {
  struct ClockCase {
    const char* what;
    std::int64_t ahead;
    std::uint64_t read;
    std::uint64_t position;
  };
  const std::vector<ClockCase> cases = {
      {"read ahead of the source: its clock is behind what was read", 40, 100, 60},
      {"behind the source: the server still holds what it captured", -40, 100, 140},
      {"ahead by more than was read is its beginning", 140, 100, 0},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.what);
    const StreamClock clock = clockOf(c.ahead, c.read, 5);
    EXPECT_EQ(clock.position, c.position);
    EXPECT_EQ(clock.atUsec, 5);
  }
}

// The change is announced at 1 s. Both clocks put it at position ms(100) unless a case says
// otherwise: the old stream's reading was taken at 1 s on position ms(100), the standby's at
// 1.01 s on position ms(110).
constexpr std::int64_t kChangedAt = 1'000'000;
constexpr StreamClock kOldClock{ms(100), 1'000'000};
constexpr StreamClock kStandbyClock{ms(110), 1'010'000};

SpliceInput inputFor(const OldStream& old, const StreamClock& standbyClock) {
  return {kChangedAt, kBytesPerSecond, kWindow,      old.clock, old.delivered,
          old.read,   old.soundEnd,    standbyClock, old.ended};
}

TEST(SplicePoint, CutsTheSilenceBetweenTheOutputsAndNeverSound) {
  // A player moved from the old output to the new: the old output's audio ends near the
  // change and silence follows (what it rendered ahead for nobody); the new output's monitor
  // was silent and its sound starts near the change.
  const std::string arrivesLate = repeat('.', 115) + repeat('S', 85);
  const std::string arrivesEarly = repeat('.', 92) + repeat('S', 108);
  const std::vector<Case> cases = {
      {"old sound runs past the clock's point, new sound starts after it",
       {kOldClock, ms(50), ms(130), ms(104)},
       arrivesLate,
       kStandbyClock,
       false,
       SplicePoint{ms(104), ms(115)}},
      {"an idle output rendered silence ahead: its sound starts well after the window",
       {kOldClock, ms(50), ms(130), ms(104)},
       repeat('.', 180) + repeat('S', 20),
       kStandbyClock,
       false,
       SplicePoint{ms(104), ms(180)}},
      {"old sound ended before the clock's point",
       {kOldClock, ms(50), ms(130), ms(97)},
       arrivesLate,
       kStandbyClock,
       false,
       SplicePoint{ms(97), ms(115)}},
      {"the standby's clock is late: its sound starts before the point",
       {kOldClock, ms(50), ms(130), ms(104)},
       arrivesEarly,
       kStandbyClock,
       false,
       SplicePoint{ms(104), ms(92)}},
      {"sound right at the edge of the window still counts",
       {kOldClock, ms(50), ms(130), ms(120)},
       repeat('.', 119) + repeat('S', 81),
       kStandbyClock,
       false,
       SplicePoint{ms(120), ms(119)}},
      {"the old stream ended with its output: no clock, its read position is the point",
       {std::nullopt, ms(50), ms(98), ms(98)},
       arrivesLate,
       kStandbyClock,
       false,
       SplicePoint{ms(98), ms(115)}},
      {"nothing already delivered is taken back",
       {kOldClock, ms(99), ms(130), ms(90)},
       arrivesLate,
       kStandbyClock,
       false,
       SplicePoint{ms(99), ms(115)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StandbyRing standby = standbyOf(c.standby);
    const SpliceInput input = inputFor(c.old, c.standbyClock);
    const std::optional<SplicePoint> point = chooseSplicePoint(input, standby, c.finalAnswer);
    ASSERT_EQ(point.has_value(), c.expected.has_value());
    if (!point) continue;
    EXPECT_EQ(point->oldEnd, c.expected->oldEnd);
    EXPECT_EQ(point->standbyFrom, c.expected->standbyFrom);
  }
}

TEST(SplicePoint, FallsBackOnTheClocksWhereSilenceDoesNotMarkTheChange) {
  const std::vector<Case> cases = {
      {"another player was already on the new output: sound across the change",
       {kOldClock, ms(50), ms(130), ms(104)},
       repeat('S', 200),
       kStandbyClock,
       false,
       SplicePoint{ms(104), ms(100)}},
      {"a player stays on the old output: its sound goes on past the window",
       {kOldClock, ms(50), ms(180), ms(180)},
       repeat('.', 115) + repeat('S', 85),
       kStandbyClock,
       false,
       SplicePoint{ms(100), ms(115)}},
      {"the old output was silent long before the change",
       {kOldClock, ms(50), ms(130), ms(60)},
       repeat('.', 115) + repeat('S', 85),
       kStandbyClock,
       false,
       SplicePoint{ms(100), ms(115)}},
      {"the clocks disagree: each stream's own reading names its point",
       {StreamClock{ms(160), 1'030'000}, ms(50), ms(200), ms(20)},
       repeat('S', 200),
       StreamClock{ms(50), 1'000'000},
       false,
       SplicePoint{ms(130), ms(50)}},
      {"a point beyond what the old stream read is where it ended",
       {StreamClock{ms(100), 900'000}, ms(50), ms(150), ms(20), true},
       repeat('S', 300),
       kStandbyClock,
       false,
       SplicePoint{ms(150), ms(100)}},
      {"a standby that began after the change: the old stream covers the time until then",
       {kOldClock, ms(50), ms(130), ms(104)},
       repeat('S', 200),
       StreamClock{0, 1'020'000},
       false,
       SplicePoint{ms(120), 0}},
      {"one that began after the change with silence was there before the players: no cover",
       {kOldClock, ms(50), ms(130), ms(104)},
       repeat('.', 21) + repeat('S', 179),
       StreamClock{0, 1'020'000},
       false,
       SplicePoint{ms(104), ms(21)}},
      {"a standby that began after all the old stream read: the old stream is kept whole",
       {kOldClock, ms(50), ms(130), ms(104)},
       repeat('S', 200),
       StreamClock{0, 1'100'000},
       false,
       SplicePoint{ms(130), 0}},
      {"a point from a reading between frames is a whole frame",
       {StreamClock{ms(100) + 1, 1'000'000}, ms(50), ms(130), ms(20)},
       repeat('S', 200),
       StreamClock{ms(100) + 1, 1'000'000},
       false,
       SplicePoint{ms(100), ms(100)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StandbyRing standby = standbyOf(c.standby);
    const SpliceInput input = inputFor(c.old, c.standbyClock);
    const std::optional<SplicePoint> point = chooseSplicePoint(input, standby, c.finalAnswer);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->oldEnd, c.expected->oldEnd);
    EXPECT_EQ(point->standbyFrom, c.expected->standbyFrom);
  }
}

TEST(SplicePoint, WaitsForTheStandbysSoundAndTheOldStreamsWindow) {
  // The standby's sound may be in its next fragment while it has brought only silence, and
  // the old stream's sound may go on in its next fragment when it has not read one window past
  // its point; unless the old stream has ended, or the answer cannot wait.
  const std::string silentShort = repeat('.', 105);
  const std::string withSound = repeat('.', 104) + "S";
  struct Wait {
    const char* what;
    std::string standby;
    OldStream old;
    bool finalAnswer;
    std::optional<std::uint64_t> standbyFrom;
  };
  const OldStream old{kOldClock, ms(50), ms(130), ms(104)};
  const std::vector<Wait> cases = {
      {"standby: silence short of the window's end", silentShort, old, false, std::nullopt},
      {"standby: silence short of the window's end, final", silentShort, old, true, ms(100)},
      {"standby: silence through the window's end", repeat('.', 125), old, false, std::nullopt},
      {"standby: silence through the window's end, final", repeat('.', 125), old, true, ms(100)},
      {"standby: sound found before the window's end", withSound, old, false, ms(104)},
      {"standby: the clock's point beyond what arrived, final", repeat('.', 90), old, true, ms(90)},
      {"old stream short of the window",
       withSound,
       {kOldClock, ms(50), ms(110), ms(104)},
       false,
       std::nullopt},
      {"old stream short of the window, final",
       withSound,
       {kOldClock, ms(50), ms(110), ms(104)},
       true,
       ms(104)},
      {"old stream short of the window, ended",
       withSound,
       {kOldClock, ms(50), ms(110), ms(104), true},
       false,
       ms(104)},
      {"old stream without a reading has ended",
       withSound,
       {std::nullopt, ms(50), ms(110), ms(104)},
       false,
       ms(104)},
  };
  for (const Wait& c : cases) {
    SCOPED_TRACE(c.what);
    const StandbyRing standby = standbyOf(c.standby);
    const std::optional<SplicePoint> point =
        chooseSplicePoint(inputFor(c.old, kStandbyClock), standby, c.finalAnswer);
    ASSERT_EQ(point.has_value(), c.standbyFrom.has_value());
    if (point) {
      EXPECT_EQ(point->standbyFrom, *c.standbyFrom);
    }
  }
}

TEST(SplicePoint, TellsWhereTheOldAudioEndsOnceSilenceHasSettledItAndSplicesAfterTheWindow) {
  // 10 ms of silence past both the old stream's last sound and its clock's point (ms(100))
  // settle where its audio ends, short of the window (ms(120)); the splice still waits for the
  // window.
  struct Settle {
    const char* what;
    OldStream old;
    std::size_t settleBytes;
    std::optional<std::uint64_t> told;
  };
  const std::vector<Settle> cases = {
      {"silence settled past the sound", {kOldClock, ms(50), ms(114), ms(104)}, ms(10), ms(104)},
      {"too little silence after the sound",
       {kOldClock, ms(50), ms(113), ms(104)},
       ms(10),
       std::nullopt},
      {"sound to the end of what was read",
       {kOldClock, ms(50), ms(115), ms(115)},
       ms(10),
       std::nullopt},
      {"silence since long before the point, read past it",
       {kOldClock, ms(50), ms(110), ms(60)},
       ms(10),
       ms(100)},
      {"silence since long before the point, not yet past it",
       {kOldClock, ms(50), ms(109), ms(60)},
       ms(10),
       std::nullopt},
      {"no settling asked: the window alone",
       {kOldClock, ms(50), ms(115), ms(104)},
       0,
       std::nullopt},
      {"the window reached: sound after the point ended",
       {kOldClock, ms(50), ms(120), ms(119)},
       ms(10),
       ms(119)},
      {"the window reached with sound going on: the clock's point, sound after it",
       {kOldClock, ms(50), ms(125), ms(125)},
       ms(10),
       ms(100)},
  };
  const StandbyRing standby = standbyOf(repeat('.', 104) + repeat('S', 96));
  for (const Settle& c : cases) {
    SCOPED_TRACE(c.what);
    SpliceInput input = inputFor(c.old, kStandbyClock);
    input.settleBytes = c.settleBytes;
    const std::optional<std::uint64_t> told = oldSideSettled(input, kFrame, false);
    EXPECT_EQ(told, c.told);
    const bool windowReached = c.old.read >= ms(120);
    EXPECT_EQ(chooseSplicePoint(input, standby, false).has_value(), windowReached);
  }
}

// A fragment is a window long here, 20 ms. The old clock, answered, puts the change at ms(100).
SpliceFacts oldStreamFacts(std::uint64_t received) {
  return {.changedAtUsec = kChangedAt,
          .bytesPerSecond = kBytesPerSecond,
          .fragmentBytes = kWindow,
          .frameBytes = kFrame,
          .oldClock = kOldClock,
          .oldClockAnswered = true,
          .received = received,
          .standbyClock = kStandbyClock};
}

SpliceFacts oldStreamFacts(std::uint64_t received, void (*change)(SpliceFacts&)) {
  SpliceFacts facts = oldStreamFacts(received);
  change(facts);
  return facts;
}

// What a step comes to: for Choose, the input's oldRead, oldSoundEnd and oldEnded; for
// EndsAtMove, where the mute begins; for Join, the point.
struct StepOutcome {
  SpliceStep::Kind kind;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool ended = false;
};

constexpr StepOutcome kWaits{SpliceStep::Kind::Wait};

StepOutcome chooses(std::uint64_t read, std::uint64_t soundEnd, bool ended) {
  return {SpliceStep::Kind::Choose, read, soundEnd, ended};
}

StepOutcome endsAtMove(std::uint64_t mutedFrom) {
  return {SpliceStep::Kind::EndsAtMove, mutedFrom};
}

StepOutcome joins(std::uint64_t oldEnd, std::uint64_t standbyFrom) {
  return {SpliceStep::Kind::Join, oldEnd, standbyFrom};
}

const char* nameOf(SpliceStep::Kind kind) {
  switch (kind) {
    case SpliceStep::Kind::Wait:
      return "Wait";
    case SpliceStep::Kind::Join:
      return "Join";
    case SpliceStep::Kind::EndsAtMove:
      return "EndsAtMove";
    case SpliceStep::Kind::Choose:
      return "Choose";
  }
  return "?";
}

TEST(SplicePoint, TakesTheOldStreamsSideFromWhatItReadAndWhereItsOutputEnded) {
  struct StepCase {
    const char* what;
    SpliceFacts facts;
    bool finalAnswer;
    StepOutcome outcome;
  };
  const auto facts = [](std::uint64_t received, void (*change)(SpliceFacts&)) {
    return oldStreamFacts(received, change);
  };
  const std::vector<StepCase> cases = {
      {"its sound ends where its silent tail begins",
       facts(ms(150), [](SpliceFacts& f) { f.silentTail = ms(30); }), false,
       chooses(ms(150), ms(120), false)},
      {"moved away, it read its output's audio up to the move",
       facts(ms(150),
             [](SpliceFacts& f) {
               f.mutedFrom = ms(130);
               f.silentTail = ms(10);
             }),
       false, chooses(ms(130), ms(130), false)},
      {"never before what went out already",
       facts(ms(150),
             [](SpliceFacts& f) {
               f.mutedFrom = ms(100);
               f.delivered = ms(120);
             }),
       false, chooses(ms(120), ms(120), false)},
      {"ended with its output", facts(ms(150), [](SpliceFacts& f) { f.oldEnded = true; }), false,
       chooses(ms(150), ms(150), true)},

      // The players came back to the old output.
      {"back: its output's audio ends at the silence, on a whole frame",
       facts(ms(150),
             [](SpliceFacts& f) {
               f.cameBack = true;
               f.returnGapAt = ms(105) + 1;
             }),
       false, chooses(ms(106), ms(106), true)},
      {"back, no silence found: as at any change",
       facts(ms(150),
             [](SpliceFacts& f) {
               f.cameBack = true;
               f.silentTail = ms(30);
             }),
       false, chooses(ms(150), ms(120), false)},
      {"back: the silence waits for the old clock's answer",
       facts(ms(150),
             [](SpliceFacts& f) {
               f.cameBack = true;
               f.oldClockAnswered = false;
               f.returnGapAt = ms(105);
             }),
       false, kWaits},
      {"back, the final answer does not wait for the clock",
       facts(ms(150),
             [](SpliceFacts& f) {
               f.cameBack = true;
               f.oldClockAnswered = false;
               f.returnGapAt = ms(105);
             }),
       true, chooses(ms(105), ms(105), true)},
      {"back to a stream that had ended: it ended with its output",
       facts(ms(150),
             [](SpliceFacts& f) {
               f.cameBack = true;
               f.oldEnded = true;
               f.oldClockAnswered = false;
               f.returnGapAt = ms(105);
             }),
       false, chooses(ms(150), ms(150), true)},

      // Moved along onto the new output's monitor, at ms(110).
      {"moved along: its output's audio ends at the gap",
       facts(ms(150),
             [](SpliceFacts& f) {
               f.movedAlongAt = ms(110);
               f.gapAt = ms(105);
             }),
       false, chooses(ms(105), ms(105), true)},
      {"moved along: a gap comes before a join",
       facts(ms(150),
             [](SpliceFacts& f) {
               f.movedAlongAt = ms(110);
               f.gapAt = ms(105);
               f.join = SplicePoint{ms(130), ms(20)};
             }),
       false, chooses(ms(105), ms(105), true)},
      {"moved along, no gap: the join comes before the mute",
       facts(ms(170),
             [](SpliceFacts& f) {
               f.movedAlongAt = ms(110);
               f.join = SplicePoint{ms(130), ms(20)};
             }),
       false, joins(ms(130), ms(20))},
      {"moved along, no gap: a join found at once is not waited on",
       facts(ms(115),
             [](SpliceFacts& f) {
               f.movedAlongAt = ms(110);
               f.join = SplicePoint{ms(112), ms(20)};
             }),
       false, joins(ms(112), ms(20))},
      // Without a join, a fragment more than the moved stream needs, for the standby, which may
      // be a delivery behind it; read before the move, the clock allows for a late server's
      // second fragment.
      {"without the old clock, less than two fragments past the move is too soon",
       facts(ms(149),
             [](SpliceFacts& f) {
               f.oldClock.reset();
               f.movedAlongAt = ms(110);
             }),
       false, kWaits},
      {"without the old clock, two fragments past the move: it ended there",
       facts(ms(150),
             [](SpliceFacts& f) {
               f.oldClock.reset();
               f.movedAlongAt = ms(110);
             }),
       false, endsAtMove(ms(110))},
      {"with the old clock, less than three fragments past the move is too soon",
       facts(ms(169), [](SpliceFacts& f) { f.movedAlongAt = ms(110); }), false, kWaits},
      {"with the old clock, three fragments past the move tell",
       facts(ms(170), [](SpliceFacts& f) { f.movedAlongAt = ms(110); }), false,
       endsAtMove(ms(110))},
      {"the old clock's point after the move is still the old output's",
       facts(ms(170),
             [](SpliceFacts& f) {
               f.oldClock = StreamClock{ms(120), kChangedAt};
               f.movedAlongAt = ms(110);
             }),
       false, endsAtMove(ms(120))},
      {"the final answer does not wait for the gap",
       facts(ms(115), [](SpliceFacts& f) { f.movedAlongAt = ms(110); }), true, endsAtMove(ms(110))},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    const SpliceStep step = spliceStep(c.facts, c.finalAnswer);
    ASSERT_STREQ(nameOf(step.kind), nameOf(c.outcome.kind));
    switch (c.outcome.kind) {
      case SpliceStep::Kind::Wait:
        break;
      case SpliceStep::Kind::Join:
        EXPECT_EQ(step.join.oldEnd, c.outcome.first);
        EXPECT_EQ(step.join.standbyFrom, c.outcome.second);
        break;
      case SpliceStep::Kind::EndsAtMove:
        EXPECT_EQ(step.mutedFrom, c.outcome.first);
        break;
      case SpliceStep::Kind::Choose:
        EXPECT_EQ(step.input.oldRead, c.outcome.first);
        EXPECT_EQ(step.input.oldSoundEnd, c.outcome.second);
        EXPECT_EQ(step.input.oldEnded, c.outcome.ended);
        EXPECT_EQ(step.input.oldDelivered, c.facts.delivered);
        break;
    }
  }
}

TEST(SplicePoint, LooksForTheSilenceThatEndsTheOldOutputsAudioAFragmentBeforeTheChange) {
  struct FromCase {
    const char* what;
    std::uint64_t (*searchFrom)(const SpliceFacts&);
    SpliceFacts facts;
    std::uint64_t from;
  };
  const std::vector<FromCase> cases = {
      {"moved along: the old clock's point", movedAlongGapFrom,
       oldStreamFacts(ms(150), [](SpliceFacts& f) { f.movedAlongAt = ms(110); }), ms(80)},
      {"moved along without a clock: the move", movedAlongGapFrom,
       oldStreamFacts(ms(150),
                      [](SpliceFacts& f) {
                        f.oldClock.reset();
                        f.movedAlongAt = ms(110);
                      }),
       ms(90)},
      {"moved along: not before the stream's beginning", movedAlongGapFrom,
       oldStreamFacts(ms(150),
                      [](SpliceFacts& f) {
                        f.oldClock.reset();
                        f.movedAlongAt = ms(10);
                      }),
       0},
      {"back: the old clock's point", returnGapFrom,
       oldStreamFacts(ms(150), [](SpliceFacts& f) { f.cameBack = true; }), ms(80)},
      {"back without a clock: what it read of its output", returnGapFrom,
       oldStreamFacts(ms(150),
                      [](SpliceFacts& f) {
                        f.cameBack = true;
                        f.oldClock.reset();
                        f.mutedFrom = ms(130);
                      }),
       ms(110)},
      {"the return: never in what it read while they were away", returnGapFrom,
       oldStreamFacts(ms(150),
                      [](SpliceFacts& f) {
                        f.cameBack = true;
                        f.awayFrom = ms(95);
                      }),
       ms(95)},
      {"the return: away long before, the old clock's point", returnGapFrom,
       oldStreamFacts(ms(150),
                      [](SpliceFacts& f) {
                        f.cameBack = true;
                        f.awayFrom = ms(60);
                      }),
       ms(80)},
  };
  for (const FromCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.searchFrom(c.facts), c.from);
  }
}

// The next output plays a moved player from where the old one had played it: what the old
// output had rendered past that comes again, and the standby goes on after the copy. Frames
// here are numbered, so a copy is exact only where it should be; and a steady tone, whose
// every period is a copy of the last, is told apart only by what comes before.
TEST(SplicePoint, SkipsTheNewOutputsReplayOfTheOldOnesLastAudio) {
  // Frames (n, 1), two bytes each.
  const auto frames = [](std::initializer_list<std::uint8_t> numbers) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint8_t n : numbers) bytes.insert(bytes.end(), {n, 1});
    return bytes;
  };
  StandbyRing ring(96, kFrame);
  // Silence, then frames 1, 2, 3, ... 20 from position 8 on; then, from position 48 on, a tone:
  // three frames of the new output's own, then a period of two frames over and over.
  std::vector<std::uint8_t> data(8, 0);
  for (std::uint8_t i = 1; i <= 20; ++i) data.insert(data.end(), {i, 1});
  for (const auto& piece : {frames({7, 8, 9}), frames({1, 2, 1, 2, 1, 2, 1, 2, 1, 2})}) {
    data.insert(data.end(), piece.begin(), piece.end());
  }
  ring.append(data);
  constexpr std::uint64_t kTone = 48;
  constexpr std::uint64_t kSteadyTone = kTone + 6;
  struct ReplayCase {
    const char* what;
    std::vector<std::uint8_t> oldRecent;
    std::size_t tail;
    std::uint64_t from;
    std::size_t search;
    std::uint64_t expected;
  };
  const std::vector<ReplayCase> cases = {
      {"a replay within the search goes", frames({1, 2, 3, 4, 5}), 6, 8, 8, 18},
      {"the old stream's audio before the replay does not matter", frames({40, 1, 2, 3}), 4, 8, 8,
       14},
      {"a copy that begins past the search stays", frames({1, 2, 3, 4, 5}), 6, 8, 2, 8},
      {"no copy: the standby goes on from where it was", {9, 9, 9, 9}, 4, 8, 40, 8},
      {"a silent tail proves nothing", {0, 0, 0, 0}, 4, 0, 40, 0},
      {"a copy cut off by the end of what is held stays", frames({20, 21}), 4, 8, 40, 8},
      {"a copy the old stream has too little before to check stays", frames({3, 4, 5}), 6, 8, 8, 8},
      {"a copy after audio the old stream did not have stays", frames({6, 7, 3, 4, 5}), 6, 8, 8, 8},
      {"a steady tone's replay goes", frames({1, 2, 1, 2}), 4, kSteadyTone, 40, kSteadyTone + 4},
      {"a steady tone is not skipped past the new output's own start",
       frames({1, 2, 1, 2, 1, 2, 1, 2}), 4, kTone, 40, kTone},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(skipReplay(c.oldRecent, c.tail, ring, c.from, c.search), c.expected);
  }
}

// A stream the server moved along onto the standby's monitor: the old output's last audio (frames
// numbered 90 and up), then the new output's, which the standby has too (frames 1 to 20).
TEST(SplicePoint, JoinsAStreamMovedAlongWhereItsAudioIsTheStandbys) {
  const auto frames = [](std::initializer_list<std::uint8_t> numbers) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint8_t n : numbers) bytes.insert(bytes.end(), {n, 1});
    return bytes;
  };
  StandbyRing ring(96, kFrame);
  std::vector<std::uint8_t> data(8, 0);
  for (std::uint8_t i = 1; i <= 20; ++i) data.insert(data.end(), {i, 1});
  ring.append(data);
  StandbyRing tone(96, kFrame);
  tone.append(frames({3, 1, 2, 1, 2, 1, 2, 1, 2}));
  struct JoinCase {
    const char* what;
    std::vector<std::uint8_t> moved;
    const StandbyRing& standby;
    std::optional<MovedAlongJoin> expected;
  };
  const std::vector<JoinCase> cases = {
      {"the old output's audio ends where the two agree from", frames({90, 91, 92, 5, 6, 7, 8}),
       ring, MovedAlongJoin{8, 16}},
      {"agreeing from the first byte at hand", frames({5, 6, 7, 8}), ring, MovedAlongJoin{8, 16}},
      {"the tail is still the old output's", frames({5, 6, 90, 91}), ring, std::nullopt},
      {"the standby has not been sent the tail yet", frames({19, 20, 21, 22}), ring, std::nullopt},
      {"a silent tail proves nothing", {0, 0, 0, 0, 0, 0}, ring, std::nullopt},
      {"less than the tail at hand", frames({8}), ring, std::nullopt},
      {"a steady tone has a copy every period", frames({90, 1, 2}), tone, std::nullopt},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<MovedAlongJoin> join = joinMovedAlong(c.moved, 2 * kFrame, c.standby);
    ASSERT_EQ(join.has_value(), c.expected.has_value());
    if (!join) continue;
    EXPECT_EQ(join->agreeingBytes, c.expected->agreeingBytes);
    EXPECT_EQ(join->standbyFrom, c.expected->standbyFrom);
  }
}

}  // namespace
}  // namespace kavren::pulse
