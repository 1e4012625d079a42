#include "capture/capture.h"
#include "capture/completion_wait.h"

namespace kavren {

void Capture::drainWithin(bool flushLoss) {
  // The tail that the converter's filter still holds is audio played before the stop; it goes
  // into the file before the header is final. The queue is waited on for a bounded time only.
  CompletionWait<bool> drained;
  audioQueue_.async([this, flushLoss, done = drained.completion()] {
    drainConverter();
    if (flushLoss && !closed_) reportLoss();
    closed_ = true;
    done(true);
  });
  drained.waitFor(timings_.drainWait);
}

void Capture::stop() {
  std::shared_ptr<Stream> stream;
  std::unique_ptr<RepeatingTimer> timer;
  {
    const MutexLock lock(lifecycle_);
    stopRequested_ = true;
    stream = std::move(stream_);
    timer = std::move(heartbeatTimer_);
  }
  if (timer) timer->cancel();
  if (stream) {
    CompletionWait<std::optional<Error>> stopped;
    stream->stopCapture(stopped.completion());
    // A failing stop is ignored, a stop that never completes costs the bound and no more.
    stopped.waitFor(timings_.streamStopWait);
    const MutexLock lock(lifecycle_);
    retiredStreams_.push_back(std::move(stream));
  }
  drainWithin(true);
  wav_->finish();
  endDeviceEvents();
  hooks_.emit(
      {{"event", "stopped"}, {"samples", static_cast<std::int64_t>(wav_->dataBytes() / 2)}});
}

void Capture::didStopWithError(Stream& /*stream*/, const Error& error) {
  endDeviceEvents();
  hooks_.emit({{"event", "error"}, {"code", "capture"}, {"message", error.description}});
  // Keeps every sample that reached us, the converter's tail included.
  drainWithin(false);
  wav_->finish();
  hooks_.exit(3);
}

const char* const kUserStoppedMessage =
    "The recording was stopped with the system's screen sharing control.";

void Capture::didStopByUser(Stream& /*stream*/) {
  {
    const MutexLock lock(lifecycle_);
    if (stopRequested_) return;  // the host's own stop is already under way
  }
  // Told first, so that the host can say why the recording ended before "stopped" comes.
  hooks_.emit({{"event", "warning"}, {"code", "userstopped"}, {"message", kUserStoppedMessage}});
  if (hooks_.requestStop) hooks_.requestStop();
}

}  // namespace kavren
