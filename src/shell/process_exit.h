// The one way this process ends.
#pragma once

namespace kavren {

// Flushes the event lines (waiting a little for a slow host), then ends the process with
// `status` without running static destructors: other threads are still working, and tearing
// objects down under them could turn a clean exit into a crash or change the status. The
// first caller wins; a second caller waits for the end.
[[noreturn]] void exitProcess(int status);

}  // namespace kavren
