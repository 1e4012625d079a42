#include <cstdio>

#include "capture/capture.h"

namespace kavren {

namespace {

// Reports of lost audio that come this close together are one incident for the host.
constexpr std::chrono::seconds kLossWindow{1};

}  // namespace

std::optional<NoAudio> diagnoseNoAudio(std::int64_t buffersIn, std::int64_t samplesOut,
                                       std::int32_t maxAbs) {
  if (buffersIn == 0) return NoAudio::NoBuffers;
  if (samplesOut == 0) return NoAudio::NoneConverted;
  if (maxAbs == 0) return NoAudio::OnlySilence;
  return std::nullopt;
}

std::string describeLoss(std::chrono::nanoseconds lost) {
  const double seconds = std::chrono::duration<double>(lost).count();
  // Two decimals hide a loss of a few milliseconds; the host should still see it was there.
  char amount[32];
  std::snprintf(amount, sizeof amount, seconds < 0.01 ? "%.3f" : "%.2f", seconds);
  return std::string("The recorder could not keep up and ") + amount +
         " s of audio were lost; silence of the same length stands in their place.";
}

std::string describeInterruption(std::chrono::nanoseconds lasted, const Error& why) {
  char amount[32];
  std::snprintf(amount, sizeof amount, "%.1f", std::chrono::duration<double>(lasted).count());
  return std::string("The system audio was interrupted for ") + amount + " s (" + why.description +
         "); silence of the same length stands in its place.";
}

void Capture::heartbeat() {
  reportLossIfDue();
  hooks_.emit({{"event", "stats"},
               {"in", buffersIn_},
               {"converted", buffersConverted_},
               {"samples", samplesOut_},
               {"maxAbs", std::int64_t{meter_.maxAbs()}}});
  if (warnedNoAudio_) return;
  const std::chrono::duration<double> sinceStart = hooks_.now() - startedAt_;
  if (sinceStart.count() <= 6.0) return;
  const std::optional<NoAudio> situation =
      diagnoseNoAudio(buffersIn_, samplesOut_, meter_.maxAbs());
  if (!situation) return;
  warnedNoAudio_ = true;
  CaptureTarget device;
  {
    std::lock_guard lock(deviceMutex_);
    device = device_;
  }
  hooks_.emit({{"event", "warning"},
               {"code", "noaudio"},
               {"message", service_.noAudioMessage(*situation, device)}});
}

void Capture::didLoseAudio(Stream& /*stream*/, std::chrono::nanoseconds lost) {
  // The silence standing in for the loss is already on the audio queue, ahead of this job.
  audioQueue_.async([this, lost] { noteLoss(lost); });
}

void Capture::noteLoss(std::chrono::nanoseconds lost) {
  if (closed_ || lost <= std::chrono::nanoseconds::zero()) return;
  reportLossIfDue();
  if (!lossOpenedAt_) lossOpenedAt_ = hooks_.now();
  lossPending_ += lost;
}

void Capture::reportLossIfDue() {
  if (lossOpenedAt_ && hooks_.now() - *lossOpenedAt_ >= kLossWindow) reportLoss();
}

void Capture::reportLoss() {
  if (!lossOpenedAt_) return;
  const std::chrono::nanoseconds lost = lossPending_;
  lossOpenedAt_.reset();
  lossPending_ = std::chrono::nanoseconds::zero();
  hooks_.emit({{"event", "warning"}, {"code", "overflow"}, {"message", describeLoss(lost)}});
}

void Capture::didInterrupt(Stream& /*stream*/, std::chrono::nanoseconds lasted, const Error& why) {
  audioQueue_.async([this, lasted, why] {
    if (closed_) return;
    hooks_.emit({{"event", "warning"},
                 {"code", "interrupted"},
                 {"message", describeInterruption(lasted, why)}});
  });
}

void Capture::didChangeDevice(Stream& /*stream*/, const CaptureTarget& device,
                              std::uint64_t framesAhead) {
  {
    std::lock_guard lock(deviceMutex_);
    device_ = device;
    // Before "started" the new name simply goes out with it; after the end nobody listens.
    if (deviceEvents_ != DeviceEvents::Live) return;
  }
  // The old device's audio handed over so far is on the queue ahead of this job, so the job
  // sees exactly where the change falls in the file: that, and the frames still to come.
  audioQueue_.async([this, device, framesAhead] { announceDevice(device, framesAhead); });
}

void Capture::announceDevice(const CaptureTarget& device, std::uint64_t framesAhead) {
  const std::int64_t samples = receivedEnd(framesAhead);
  std::lock_guard lock(deviceMutex_);
  if (deviceEvents_ != DeviceEvents::Live) return;
  hooks_.emit(
      {{"event", "device"}, {"device", device.name}, {"id", device.id}, {"samples", samples}});
}

void Capture::endDeviceEvents() {
  std::lock_guard lock(deviceMutex_);
  deviceEvents_ = DeviceEvents::Ended;
}

}  // namespace kavren
