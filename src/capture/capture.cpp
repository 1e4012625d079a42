#include "capture/capture.h"

#include <utility>

namespace kavren {

std::shared_ptr<Capture> Capture::create(std::shared_ptr<WavFile> wav, CaptureService& service,
                                         CaptureHooks hooks, CaptureTimings timings,
                                         std::string deviceId) {
  return std::shared_ptr<Capture>(
      new Capture(std::move(wav), service, std::move(hooks), timings, std::move(deviceId)));
}

Capture::Capture(std::shared_ptr<WavFile> wav, CaptureService& service, CaptureHooks hooks,
                 CaptureTimings timings, std::string deviceId)
    : wav_(std::move(wav)),
      service_(service),
      hooks_(std::move(hooks)),
      timings_(timings),
      deviceId_(std::move(deviceId)),
      meter_(hooks_.now()),
      startedAt_(hooks_.now()) {
  // Room for a second of 48 kHz input, so that a live stream never grows it.
  output_.resize(static_cast<std::size_t>(SAMPLE_RATE) + 64);
}

Capture::~Capture() {
  // The timer submits to the audio queue, which is torn down first.
  if (heartbeatTimer_) heartbeatTimer_->cancel();
}

CaptureCounters Capture::counters() {
  CaptureCounters c;
  audioQueue_.sync([&] {
    c = CaptureCounters{buffersIn_,      buffersConverted_, samplesOut_,
                        meter_.maxAbs(), warnedNoAudio_,    converter_ != nullptr};
  });
  return c;
}

}  // namespace kavren
