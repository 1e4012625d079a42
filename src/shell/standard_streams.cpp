#include "shell/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace kavren {
namespace {

bool isClosed(int fd) {
  return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A pipe with its other end closed behaves as /dev/null does where it counts: reading gives the
// end of input, writing fails (EPIPE, SIGPIPE being ignored). For a system without /dev/null,
// such as a bare chroot.
int deadPipeEnd(bool forReading) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  const int kept = forReading ? ends[0] : ends[1];
  ::close(forReading ? ends[1] : ends[0]);
  return kept;
}

}  // namespace

void secureStandardStreams() {
  // Not close-on-exec: these are standard streams, for whatever we start, as for us.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (!isClosed(fd)) continue;
    const bool forReading = fd == STDIN_FILENO;
    int opened = ::open("/dev/null", forReading ? O_RDONLY : O_WRONLY);
    if (opened < 0) opened = deadPipeEnd(forReading);
    if (opened < 0) continue;
    // The lower descriptors are valid by now, so the new one is normally `fd` itself.
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace kavren
