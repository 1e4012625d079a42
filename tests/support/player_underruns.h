// How often a verbose pacat (-v) ran dry, its end included. Its silence reaches every recording
// of the output as a gap that is no fault of the recorder's, so a test that finds a gap says
// whether the player had one.
#pragma once

#include <cstddef>
#include <string>

#include "support/child_process.h"

namespace kavren::test {

inline std::size_t playerUnderruns(ChildProcess& player) {
  const std::string text = player.stderrText();
  std::size_t count = 0;
  for (std::size_t at = text.find("underrun"); at != std::string::npos;
       at = text.find("underrun", at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace kavren::test
