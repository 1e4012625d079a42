#include <unistd.h>

#include "platform/linux/pulse_capture_service.h"

namespace kavren {

std::unique_ptr<CaptureService> makeSystemCaptureService() {
  return std::make_unique<pulse::PulseCaptureService>();
}

void parkMainThread() {
  // Nothing on Linux needs the main thread; the process ends by exit from another thread.
  for (;;) pause();
}

}  // namespace kavren
