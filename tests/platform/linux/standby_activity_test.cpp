#include "platform/linux/standby_activity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavren::pulse {
namespace {

constexpr std::uint64_t kMs = 1000;
constexpr std::uint64_t kHold = 1000 * kMs;
// Two outputs with standbys.
constexpr std::uint32_t kHeadset = 3;
constexpr std::uint32_t kSpeakers = 4;

struct Step {
  enum Kind { Wake, List, Look } kind;
  std::uint64_t at;
  std::vector<std::uint32_t> players;  // List: each player's output
  bool headsetReads;
  bool speakersReads;
  std::optional<std::uint64_t> holdEnds;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(StandbyActivityTest, ReadsWhereThePlayersAreAndEverywhereForAWhileAfterASign) {
  const std::vector<Case> cases = {
      {"before the first list every standby reads",
       {{Step::Look, 0, {}, true, true, std::nullopt}}},
      {"an output without players is corked, one with a player reads",
       {{Step::List, 0, {kHeadset, 9}, true, false, std::nullopt}}},
      {"two players on one output, one of them leaving, keep it read",
       {{Step::List, 0, {kHeadset, kHeadset}, true, false, std::nullopt},
        {Step::List, 10 * kMs, {kHeadset}, true, false, std::nullopt}}},
      {"the last player moved to another output leaves the first corked",
       {{Step::List, 0, {kHeadset}, true, false, std::nullopt},
        {Step::List, 10 * kMs, {kSpeakers}, false, true, std::nullopt}}},
      // A change of default: the sign wakes every standby before the players move, and a
      // list answered before the moves does not cork the output they are moving to.
      {"a sign keeps every standby reading for the hold, whatever the list says",
       {{Step::List, 0, {}, false, false, std::nullopt},
        {Step::Wake, 100 * kMs, {}, true, true, 1100 * kMs},
        {Step::List, 120 * kMs, {}, true, true, 1100 * kMs},
        {Step::Look, 1099 * kMs, {}, true, true, 1100 * kMs},
        {Step::Look, 1100 * kMs, {}, false, false, std::nullopt}}},
      {"the moved players keep their new output read past the hold",
       {{Step::List, 0, {kHeadset}, true, false, std::nullopt},
        {Step::Wake, 100 * kMs, {}, true, true, 1100 * kMs},
        {Step::List, 150 * kMs, {kSpeakers}, true, true, 1100 * kMs},
        {Step::Look, 1100 * kMs, {}, false, true, std::nullopt}}},
      {"a later sign extends the hold, an earlier one does not shorten it",
       {{Step::List, 0, {}, false, false, std::nullopt},
        {Step::Wake, 500 * kMs, {}, true, true, 1500 * kMs},
        {Step::Wake, 900 * kMs, {}, true, true, 1900 * kMs},
        {Step::Wake, 200 * kMs, {}, true, true, 1900 * kMs},
        {Step::Look, 1600 * kMs, {}, true, true, 1900 * kMs},
        {Step::Look, 1900 * kMs, {}, false, false, std::nullopt}}},
  };
  for (const Case& c : cases) {
    StandbyActivity activity(kHold);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.kind == Step::Wake) activity.wake(step.at);
      if (step.kind == Step::List) activity.playersListed(step.players);
      EXPECT_EQ(activity.reads(kHeadset, step.at), step.headsetReads) << c.name << ", step " << i;
      EXPECT_EQ(activity.reads(kSpeakers, step.at), step.speakersReads) << c.name << ", step " << i;
      EXPECT_EQ(activity.holdEnds(step.at), step.holdEnds) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace kavren::pulse
