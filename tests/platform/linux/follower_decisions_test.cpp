#include "platform/linux/follower_decisions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavren::pulse {
namespace {

// A move of the recording's stream, and what it means. The server moves it at a change onto a
// standby (PipeWire along with the default, or onto a microphone), when its output goes away,
// and when the follower asked it to.
TEST(FollowerDecisionsTest, WhatAMoveOfTheStreamMeans) {
  using enum MoveMeaning;
  struct Case {
    std::string name;
    StreamMoveFacts facts;
    MoveMeaning meaning;
    bool holdBack;
  };
  const std::vector<Case> cases = {
      {"not following yet", {}, Ignore, false},
      {"no output", {.following = true, .mode = FollowerMode::NoOutput}, Ignore, false},
      {"no output: the stream is a new one not yet running",
       {.following = true, .mode = FollowerMode::Opening},
       Ignore,
       false},
      {"where the follower asked it to go", {.following = true, .whereAsked = true}, Ignore, false},
      {"onto the new output's monitor during a change: the old output's audio comes first",
       {.following = true, .mode = FollowerMode::Splicing, .ontoSpliceStandby = true},
       AlongOntoNewOutput,
       false},
      {"elsewhere during a change, even where asked",
       {.following = true, .mode = FollowerMode::Splicing, .whereAsked = true},
       AwayDuringSplice,
       false},
      {"the server's own: what it reads is held back until the answer says whose",
       {.following = true},
       ServersOwn,
       true},
      {"the server's own while muted already: silence anyway",
       {.following = true, .muted = true},
       ServersOwn,
       false},
      {"the server's own again, before the first was settled: held back from the first",
       {.following = true, .mode = FollowerMode::Unsettled},
       ServersOwn,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MoveDecision decision = decideOnMove(c.facts);
    EXPECT_EQ(decision.meaning, c.meaning);
    EXPECT_EQ(decision.holdBack, c.holdBack);
  }
}

// The default changed again before a change onto a standby was decided (the user picked
// another output and at once the first again), and the server said which output it is now.
TEST(FollowerDecisionsTest, WhatASecondChangeDuringASpliceMeans) {
  using enum ChangeDuringSpliceAction;
  struct Case {
    std::string name;
    ChangeDuringSpliceFacts facts;
    ChangeDuringSpliceAction action;
  };
  const ChangeDuringSpliceFacts back{.following = true,
                                     .mode = FollowerMode::Splicing,
                                     .stillDefault = true,
                                     .ontoOldOutput = true,
                                     .oldStillThere = true};
  auto with = [back](auto change) {
    ChangeDuringSpliceFacts facts = back;
    change(facts);
    return facts;
  };
  const std::vector<Case> cases = {
      {"not following", with([](auto& f) { f.following = false; }), Ignore},
      {"a later change came meanwhile: its own answer decides",
       with([](auto& f) { f.stillDefault = false; }), Ignore},
      {"back to the old output, its stream still on it", back, SpliceBackAfter},
      {"back to the old output, its stream ended or moved off it",
       with([](auto& f) { f.oldStillThere = false; }), EndThenFollow},
      {"on to a third output", with([](auto& f) { f.ontoOldOutput = false; }), EndThenFollow},
      {"the first change decided while the server answered",
       with([](auto& f) { f.mode = FollowerMode::Steady; }), Follow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decideOnChangeDuringSplice(c.facts), c.action);
  }
}

// The server's answer naming the default output (after a change event, a recheck or a probe),
// and what the follower does about it.
TEST(FollowerDecisionsTest, WhatAnAnswerAboutTheDefaultOutputMeans) {
  using enum SinkAnswerAction;
  struct Case {
    std::string name;
    SinkAnswerFacts facts;
    SinkAnswerAction action;
    bool settleAsSilence;
    bool silenceFromAnswer = false;
  };
  const SinkAnswerFacts on{.following = true, .found = true};
  auto with = [on](auto change) {
    SinkAnswerFacts facts = on;
    change(facts);
    return facts;
  };
  const std::vector<Case> cases = {
      {"not following", {.found = true}, Ignore, false},
      {"a change onto a standby decides instead",
       with([](auto& f) { f.mode = FollowerMode::Splicing; }), Ignore, false},
      {"the output went meanwhile, the stream still on it", {.following = true}, Ignore, false},
      {"the output went meanwhile, the stream moved off it: no output left",
       {.following = true, .muted = true},
       GoOutputless,
       false},
      {"no output listed at all, the stream not moved off the gone one",
       {.following = true, .noOutputListed = true},
       GoOutputless,
       false},
      {"a new default with a standby", with([](auto& f) { f.standbyReady = true; }), Splice, false},
      {"a standby on the monitor the stream is on already: nothing to splice",
       with([](auto& f) { f.standbyReady = f.standbyOnWanted = f.onWanted = f.reported = true; }),
       Ignore, false},
      {"the stream came in late where the server moved it: the standby has what it missed",
       with([](auto& f) {
         f.standbyReady = f.standbyOnWanted = f.onWanted = true;
         f.mode = FollowerMode::Unsettled;
       }),
       Splice, false},
      {"a new default without a standby", on, Move, false},
      {"a new default after a move of the server's: what was held back is silence",
       with([](auto& f) { f.mode = FollowerMode::Unsettled; }), Move, true},
      {"an output appears while there is none",
       with([](auto& f) { f.mode = FollowerMode::NoOutput; }), Open, false},
      {"no standby is taken while there is no output", with([](auto& f) {
         f.mode = FollowerMode::NoOutput;
         f.standbyReady = true;
       }),
       Open, false},
      {"another answer while the new stream opens",
       with([](auto& f) { f.mode = FollowerMode::Opening; }), Ignore, false},
      {"the server's move ended on the default's monitor", with([](auto& f) {
         f.onWanted = true;
         f.mode = FollowerMode::Unsettled;
       }),
       Unmute, true},
      {"back on the default's monitor after a stretch of silence", with([](auto& f) {
         f.onWanted = true;
         f.muted = true;
       }),
       Unmute, false},
      {"there already, as told", with([](auto& f) { f.onWanted = f.reported = true; }), Ignore,
       false},
      {"there already, and a move there is on its way to tell it",
       with([](auto& f) { f.onWanted = f.moveInFlightThere = true; }), Ignore, false},
      {"there by a way nobody told", with([](auto& f) { f.onWanted = true; }), Report, false},
      // An output unloaded and loaded again under its name: the server moved the stream onto
      // the new one's monitor itself, seconds behind what that output renders for the players.
      {"the server moved it onto an output that is back, its standby still connecting",
       with([](auto& f) { f.onWanted = f.muted = f.standbyConnecting = true; }), AwaitStandby,
       false},
      {"the same before the move was settled: silence from what it read by the answer on",
       with([](auto& f) {
         f.onWanted = f.standbyConnecting = true;
         f.mode = FollowerMode::Unsettled;
       }),
       AwaitStandby, true, true},
      {"a ready standby is not waited for",
       with([](auto& f) { f.onWanted = f.muted = f.standbyConnecting = f.standbyReady = true; }),
       Splice, false},
      {"a new default whose standby is still connecting, the stream on its old output",
       with([](auto& f) { f.standbyConnecting = true; }), Move, false},
      {"the same where a move costs a cycle: the standby is waited for",
       with([](auto& f) { f.standbyConnecting = f.moveLosesACycle = true; }), AwaitStandby, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SinkAnswerDecision decision = decideOnSinkAnswer(c.facts);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.settleAsSilence, c.settleAsSilence);
    EXPECT_EQ(decision.silenceFromAnswer, c.silenceFromAnswer);
  }
}

// The check a while after a change: twice after each change of default, and on a server that
// may leave a change unannounced, for as long as the recording runs, with a probe when one is
// due. The first check tells which server this is.
TEST(FollowerDecisionsTest, WhenToCheckAndProbeAgain) {
  struct Case {
    std::string name;
    RecheckFacts facts;
    RecheckDecision decision;
  };
  const std::vector<Case> cases = {
      {"the first check, server not known yet", {1, std::nullopt}, {true, 0, false, true}},
      {"the first of two after a change", {2, false}, {true, 1, false, true}},
      {"the last after a change, on PulseAudio: no more", {1, false}, {true, 0, false, false}},
      {"nothing left on PulseAudio", {0, false}, {false, 0, false, false}},
      {"on PipeWire the checks go on, with a probe when due", {0, true}, {false, 0, true, true}},
      {"on PipeWire after a change", {2, true}, {true, 1, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecheckDecision decision = decideOnRecheck(c.facts);
    EXPECT_EQ(decision.askAgain, c.decision.askAgain);
    EXPECT_EQ(decision.rechecksLeft, c.decision.rechecksLeft);
    EXPECT_EQ(decision.probeIfDue, c.decision.probeIfDue);
    EXPECT_EQ(decision.rearm, c.decision.rearm);
  }
}

// With no output, silence stands in for the time at wall-clock pace: whole frames, counted
// from the start of the stretch, so that many small steps give what one long one does.
// A listing put "a" first; the default may have moved on to "b" by the start.
TEST(FollowerDecisionsTest, WhetherARecordingFollowsTheDefault) {
  struct Case {
    std::string name;
    RecordingRequest request;
    std::string defaultNow;
    bool follows;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"the listing's first, still the default", {true, "a", "a"}, "a", true, ""},
      {"the listing's first stands for the default that came since",
       {true, "a", "a"},
       "b",
       true,
       ""},
      {"none named", {true, "", "a"}, "b", true, ""},
      {"another output that is the default now", {true, "b", "a"}, "b", true, "b"},
      {"another output, not the default", {true, "c", "a"}, "b", false, "c"},
      {"chosen by the host, even as the listing's first and the default",
       {false, "a", "a"},
       "a",
       false,
       "a"},
      {"the host chose none: the default", {false, "", "a"}, "a", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(followsTheDefault(c.request, c.defaultNow), c.follows) << c.name;
    EXPECT_EQ(namedOutput(c.request), c.named) << c.name;
  }
}

TEST(FollowerDecisionsTest, SilenceForTheTimeWithNoOutput) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kFrame = 8;  // float stereo
  struct Case {
    std::string name;
    std::uint64_t elapsedUsec;
    std::uint64_t given;
    std::uint64_t due;
  };
  const std::vector<Case> cases = {
      {"nothing yet", 0, 0, 0},
      {"less than a frame", 20, 0, 0},
      {"one frame", 21, 0, kFrame},
      {"a fragment", 300000, 0, 14400 * kFrame},
      {"what was given is not given again", 300000, 14000 * kFrame, 400 * kFrame},
      {"given up to now already", 300000, 14400 * kFrame, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(silenceStillDue(c.elapsedUsec, kRate, kFrame, c.given), c.due);
  }
  // A millisecond at a time for a second: exactly a second's frames, no rounding piled up.
  std::uint64_t given = 0;
  for (std::uint64_t usec = 1000; usec <= 1000000; usec += 1000) {
    given += silenceStillDue(usec, kRate, kFrame, given);
  }
  EXPECT_EQ(given, kRate * kFrame);
}

// A recording of float stereo at 48 kHz whose last output just went.
namespace last_output_gone {
constexpr std::uint32_t kBytesPerSecond = 48000 * 8;
constexpr std::int64_t kMsec = kBytesPerSecond / 1000;
constexpr std::uint64_t kFragment = 300000;
constexpr std::uint64_t kRead = 524288;
constexpr std::uint64_t kLastRead = 10000000;
constexpr std::uint64_t kNow = kLastRead + 3000;

// The reading of the change, at `atUsec`: what the stream had read lay `behindMsec` behind its
// clock.
std::optional<StreamClock> reading(std::uint64_t atUsec, std::int64_t behindMsec) {
  return clockOf(-behindMsec * kMsec, kRead, static_cast<std::int64_t>(atUsec));
}

ReadAudioEndFacts facts(std::optional<StreamClock> clock, std::uint64_t read = kRead,
                        std::uint64_t lastRead = kLastRead) {
  return ReadAudioEndFacts{kNow, lastRead, clock, read, kBytesPerSecond, kFragment};
}
}  // namespace last_output_gone

TEST(FollowerDecisionsTest, WhereTheSilenceOfNoOutputBegins) {
  using namespace last_output_gone;
  struct Case {
    std::string name;
    ReadAudioEndFacts facts;
    std::uint64_t from;
  };
  const std::vector<Case> cases = {
      {"no reading: the last read", facts(std::nullopt), kLastRead},
      {"nothing ever read: now", facts(std::nullopt, kRead, 0), kNow},
      {"a last read not before now: now", facts(std::nullopt, kRead, kNow + 5), kNow},
      // PipeWire's server, with fragments of 300 ms sent in blocks of 170 ms.
      {"audio the server held back", facts(reading(kNow, 149)), kNow - 149000},
      {"what was read since the reading counts on from it",
       facts(reading(kNow, 149), kRead + 20 * kMsec), kNow - 129000},
      {"read ahead of the clock: the last read", facts(reading(kNow, -50)), kLastRead},
      {"more than a fragment back is not believed", facts(reading(kNow, 2000)),
       kLastRead - kFragment},
      {"a reading from an earlier change", facts(reading(kNow - kFragment - 1, 149)), kLastRead},
      {"a reading of the future", facts(reading(kNow + 1, 149)), kLastRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAudioEndsAt(c.facts), c.from);
  }
}

}  // namespace
}  // namespace kavren::pulse
