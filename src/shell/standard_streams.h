// Descriptors 0, 1 and 2 made valid before the process opens anything of its own.
#pragma once

namespace kavren {

// A host may start us with standard input, output or error closed. The next file opened would
// then take that descriptor, and the events (or a library's warnings) would be written into
// the recording. Each closed one is opened onto /dev/null: a closed input reads as the end of
// input, a closed output or error swallows what is written there. Call it first, while the
// process has one thread.
void secureStandardStreams();

}  // namespace kavren
