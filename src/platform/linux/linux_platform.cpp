#include <unistd.h>

#include "platform/linux/pulse_capture_service.h"
#include "platform/linux/soxr_converter.h"

namespace kavren {

std::unique_ptr<CaptureService> makeSystemCaptureService() {
  return std::make_unique<pulse::PulseCaptureService>();
}

std::unique_ptr<AudioConverter> makeSystemConverter(const AudioFormat& input,
                                                    const AudioFormat& output) {
  return makeSoxrConverter(input, output);
}

void parkMainThread() {
  // Nothing on Linux needs the main thread; the process ends by exit from another thread.
  for (;;) pause();
}

}  // namespace kavren
