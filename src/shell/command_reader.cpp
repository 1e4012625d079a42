#include "shell/command_reader.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace kavren {

bool StopLineMatcher::feed(std::span<const char> bytes) {
  static constexpr char kWord[] = "stop";
  for (const char raw : bytes) {  // NOLINT(readability-use-anyofallof): it keeps state
    if (raw == '\n') {
      if (lineHasStop_) return true;
      matched_ = 0;
      continue;
    }
    if (lineHasStop_) continue;
    // ASCII only: the command is English and the host's locale must not change its meaning.
    const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if (c == kWord[matched_]) {
      if (++matched_ == 4) lineHasStop_ = true;
    } else {
      // No letter of "stop" repeats, so a mismatch can only restart the word here.
      matched_ = c == 's' ? 1 : 0;
    }
  }
  return false;
}

void runCommandReader(int fd, const std::function<void()>& onStop) {
  StopLineMatcher matcher;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, or a read error, which counts as one
    if (matcher.feed(std::span<const char>(chunk.data(), static_cast<std::size_t>(n)))) break;
  }
  onStop();
}

}  // namespace kavren
