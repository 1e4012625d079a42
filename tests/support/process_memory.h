// How much memory a live process has held at most.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <limits>
#include <string>

namespace kavren::test {

// Its VmHWM, in KiB; 0 when it cannot be read.
inline std::size_t highWaterKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::size_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace kavren::test
