#include "shell/process_exit.h"

#include <unistd.h>

#include <mutex>

#include "shell/events.h"

namespace kavren {
namespace {

// Enough for a host that is slow to read; not so long that a host which has stopped reading
// for good delays the end of the process by much.
constexpr int kFlushTimeoutMs = 2000;

}  // namespace

void exitProcess(int status) {
  static std::mutex exiting;
  exiting.lock();  // never released: whoever gets here second waits for the end
  flushEvents(kFlushTimeoutMs);
  ::_exit(status);
}

}  // namespace kavren
