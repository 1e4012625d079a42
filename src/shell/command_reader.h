// Reading the host's commands from standard input: a line containing "stop", in any case, or
// the end of input, stops the recording. Nothing else is a command.
#pragma once

#include <functional>
#include <span>

namespace kavren {

// Finds a line that contains "stop" in a byte stream of any length, holding a few bytes of
// state: a host (or noise) that never sends a newline cannot make it grow, and a stop that
// follows any amount of garbage is still found.
class StopLineMatcher {
 public:
  // True once a whole line (ended by '\n') containing "stop" has gone through.
  bool feed(std::span<const char> bytes);

 private:
  int matched_ = 0;  // how much of "stop" the current line ends with
  bool lineHasStop_ = false;
};

// Reads `fd` until a stop line, the end of input or a read error, then calls `onStop` once.
void runCommandReader(int fd, const std::function<void()>& onStop);

}  // namespace kavren
