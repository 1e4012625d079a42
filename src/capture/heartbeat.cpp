#include "capture/capture.h"

namespace kavren {

const char* diagnoseNoAudio(std::int64_t buffersIn, std::int64_t samplesOut, std::int32_t maxAbs) {
  if (buffersIn == 0) {
    return "No system-audio buffers are arriving. The Screen & System Audio Recording permission "
           "is likely granted for the screen only. Re-enable it including system audio, then "
           "quit and reopen Ondalo.";
  }
  if (samplesOut == 0) {
    return "System-audio buffers are arriving but none converted. Unexpected audio format.";
  }
  if (maxAbs == 0) {
    return "System audio is pure silence so far. If sound IS playing right now, the Screen & "
           "System Audio Recording permission may be set to screen-only. Re-enable it including "
           "audio, then quit and reopen Ondalo.";
  }
  return nullptr;
}

void Capture::heartbeat() {
  hooks_.emit({{"event", "stats"},
               {"in", buffersIn_},
               {"converted", buffersConverted_},
               {"samples", samplesOut_},
               {"maxAbs", std::int64_t{meter_.maxAbs()}}});
  if (warnedNoAudio_) return;
  const std::chrono::duration<double> sinceStart = hooks_.now() - startedAt_;
  if (sinceStart.count() <= 6.0) return;
  const char* message = diagnoseNoAudio(buffersIn_, samplesOut_, meter_.maxAbs());
  if (message == nullptr) return;
  warnedNoAudio_ = true;
  hooks_.emit({{"event", "warning"}, {"code", "noaudio"}, {"message", message}});
}

}  // namespace kavren
