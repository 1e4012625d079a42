// How much memory a live process has held at most.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <limits>
#include <string>

namespace kavren::test {

// One of its /proc status figures, in KiB; 0 when it cannot be read.
inline std::size_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      std::size_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Its VmHWM: the most it has held resident, the sound server's shared pages it reads included.
inline std::size_t highWaterKiB(pid_t pid) {
  return statusKiB(pid, "VmHWM:");
}

// Its resident memory of its own now (heap and stacks), without the libraries and the pages it
// shares with the sound server, which grow with what the server renders, not with what the
// process holds.
inline std::size_t privateKiB(pid_t pid) {
  return statusKiB(pid, "RssAnon:");
}

}  // namespace kavren::test
