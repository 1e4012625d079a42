// kavren-sysaudio with the simulated capture service: the script named by KAVREN_SIM_SCRIPT,
// or one display playing a 440 Hz sine when there is none.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shell/recorder.h"
#include "sim/simulated_capture_service.h"

int main(int argc, char** argv) {
  kavren::sim::Script script;
  try {
    const char* path = std::getenv("KAVREN_SIM_SCRIPT");
    script = path != nullptr && *path != '\0' ? kavren::sim::loadScript(path)
                                              : kavren::sim::defaultScript();
  } catch (const std::exception& e) {
    // Only the test that wrote the script reads this; the program's own output stays clean.
    std::fprintf(stderr, "kavren-sysaudio-sim: bad script: %s\n", e.what());
    return 64;
  }
  kavren::CaptureTimings timings;
  if (script.heartbeat) timings.heartbeatFirst = timings.heartbeatInterval = *script.heartbeat;
  kavren::runRecorder(
      argc, argv,
      [&script] { return std::make_unique<kavren::sim::SimulatedCaptureService>(script); },
      timings);
}
