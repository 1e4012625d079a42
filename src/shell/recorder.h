// The program: start-up in order, then the threads and queues drive it until one of its exits.
#pragma once

#include <functional>
#include <memory>

#include "capture/capture.h"
#include "platform/system_audio.h"

namespace kavren {

// Runs `kavren-sysaudio [--device ID] <output.wav>` (or --list-devices, --help, --version) with the
// capture service `makeService` builds. Never returns: the process ends with status 0 (stopped), 1
// (usage or output file), 2 (start failed) or 3 (stream failed). `timings` are the capture object's
// (tests shorten them).
[[noreturn]] void runRecorder(int argc, char** argv,
                              const std::function<std::unique_ptr<CaptureService>()>& makeService,
                              const CaptureTimings& timings = {});

}  // namespace kavren
