#include "platform/linux/default_answers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavren::pulse {
namespace {

// One answer, and what the follower is told to do with it.
struct Step {
  enum Who { Own, OwnAgain, Probe, OwnPolled } who;
  std::string sink;
  std::optional<std::string> follow;
  bool askOwnAgain = false;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  bool staleAtEnd;
};

TEST(DefaultAnswersTest, BelievesTheOwnConnectionUntilAProbeShowsItsViewStale) {
  const std::vector<Case> cases = {
      {"own answers are followed as they come",
       {{Step::Own, "a", "a"}, {Step::Own, "b", "b"}, {Step::Own, "", ""}},
       false},
      {"a probe that agrees changes nothing",
       {{Step::Own, "a", "a"}, {Step::Probe, "a", {}}},
       false},
      {"a probe before the own connection's first answer has nothing to disagree with",
       {{Step::Probe, "b", {}}, {Step::Own, "a", "a"}},
       false},
      // The probe came before the change reached the own connection, which then names it too.
      {"a change on its way to the own connection",
       {{Step::Own, "a", "a"}, {Step::Probe, "b", {}, true}, {Step::OwnAgain, "b", "b"}},
       false},
      {"the change's own answer comes before the second question's",
       {{Step::Own, "a", "a"},
        {Step::Probe, "b", {}, true},
        {Step::Own, "b", "b"},
        {Step::OwnAgain, "b", "b"}},
       false},
      {"a view left on the old default",
       {{Step::Own, "a", "a"}, {Step::Probe, "b", {}, true}, {Step::OwnAgain, "a", "b"}},
       true},
      // Another change after the probe's, which the own connection was told of.
      {"a third default in the second answer",
       {{Step::Own, "a", "a"}, {Step::Probe, "b", {}, true}, {Step::OwnAgain, "c", "c"}},
       false},
      {"one second question at a time",
       {{Step::Own, "a", "a"},
        {Step::Probe, "b", {}, true},
        {Step::Probe, "b", {}},
        {Step::OwnAgain, "a", "b"}},
       true},
      {"a stale view's answers are ignored, probes followed",
       {{Step::Own, "a", "a"},
        {Step::Probe, "b", {}, true},
        {Step::OwnAgain, "a", "b"},
        {Step::Own, "a", {}},
        {Step::Probe, "c", "c"},
        {Step::Own, "a", {}}},
       true},
      {"the own connection agreeing again ends the staleness",
       {{Step::Own, "a", "a"},
        {Step::Probe, "b", {}, true},
        {Step::OwnAgain, "a", "b"},
        {Step::Own, "b", "b"},
        {Step::Own, "c", "c"},
        {Step::Probe, "c", {}}},
       false},
      {"a probe naming the own connection's default ends it too",
       {{Step::Own, "a", "a"},
        {Step::Probe, "b", {}, true},
        {Step::OwnAgain, "a", "b"},
        {Step::Probe, "a", "a"},
        {Step::Own, "d", "d"}},
       false},
      {"a poll follows only a default not followed already",
       {{Step::Own, "a", "a"},
        {Step::OwnPolled, "a", {}},
        {Step::OwnPolled, "b", "b"},
        {Step::OwnPolled, "b", {}},
        {Step::Own, "b", "b"}},
       false},
      // The default followed is the probes' by then, which the poll names too.
      {"a poll that ends a stale view",
       {{Step::Own, "a", "a"},
        {Step::Probe, "b", {}, true},
        {Step::OwnAgain, "a", "b"},
        {Step::OwnPolled, "a", {}},
        {Step::OwnPolled, "b", {}}},
       false},
      // The output went away and the own connection never heard: it still names it.
      {"no default, by a probe",
       {{Step::Own, "a", "a"}, {Step::Probe, "", {}, true}, {Step::OwnAgain, "a", ""}},
       true},
  };
  for (const Case& c : cases) {
    DefaultAnswers answers;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const DefaultAnswers::Verdict verdict =
          step.who == Step::Own         ? answers.ownAnswered(step.sink)
          : step.who == Step::OwnAgain  ? answers.ownAnsweredAgain(step.sink)
          : step.who == Step::OwnPolled ? answers.ownPolled(step.sink)
                                        : answers.probeAnswered(step.sink);
      EXPECT_EQ(verdict.follow, step.follow) << c.name << ", step " << i;
      EXPECT_EQ(verdict.askOwnAgain, step.askOwnAgain) << c.name << ", step " << i;
    }
    EXPECT_EQ(answers.ownStale(), c.staleAtEnd) << c.name;
  }
}

}  // namespace
}  // namespace kavren::pulse
