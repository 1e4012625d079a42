#include "platform/linux/switch_cut.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kavren::pulse {
namespace {

constexpr std::size_t kFrame = 4;
constexpr std::size_t kFragment = 400;

struct Case {
  std::string name;
  SwitchCutInput in;
  std::size_t cut;
};

SwitchCutInput input(std::int64_t ahead, std::uint64_t readSince, std::uint64_t untilMove,
                     std::size_t alreadyCut = 0, std::size_t silentTail = 1000) {
  return {ahead, readSince, untilMove, alreadyCut, silentTail, kFragment, kFrame};
}

TEST(SwitchCutTest, CutsWhatWasReadAheadOfTheOldOutput) {
  const std::vector<Case> cases = {
      // The old output's silence had come before its clock was read: all of it is ahead.
      {"silence before the timing answer", input(320, 0, 40), 280},
      // It came between the clock's answer and the server's answer to the move: at the move's
      // request nothing is ahead yet, at its answer what arrived since is.
      {"silence after the timing answer, at the request", input(0, 0, 40), 0},
      {"silence after the timing answer, at the move's answer", input(0, 320, 40), 280},
      // Cut in two steps; the second cuts only the rest.
      {"part of it cut at the request", input(200, 120, 40, 160), 120},
      {"all of it cut at the request", input(320, 0, 40, 280), 0},
      // Back on an output it had only just reached (a -> b -> a): the stream lags b's clock,
      // and nothing it read is b's silence.
      {"a quick return lags the clock", input(-80, 40, 10), 0},
      {"behind the clock by more than arrived since", input(-200, 100, 0), 0},
      // The time until the move is the new output's: the old output's silence for it stays.
      {"the move asked late", input(320, 0, 400), 0},
      {"at most a fragment", input(1000, 0, 0), kFragment},
      {"at most a fragment in all", input(1000, 0, 0, kFragment), 0},
      {"only silence", input(320, 0, 0, 0, 100), 100},
      {"whole frames", input(322, 0, 0), 320},
      {"whole frames of the silent tail", input(320, 0, 0, 0, 99), 96},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(switchCut(c.in), c.cut) << c.name;
  }
}

}  // namespace
}  // namespace kavren::pulse
