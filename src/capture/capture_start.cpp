#include <algorithm>
#include <cctype>

#include "capture/capture.h"
#include "capture/completion_wait.h"

namespace kavren {

std::string classifyStartFailure(const Error& error) {
  switch (error.kind) {
    case ErrorKind::PermissionDenied:
      return "permission";
    case ErrorKind::NothingToCapture:
      return "capture";
    case ErrorKind::Other:
      break;
  }
  std::string lower = error.description;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A backend that cannot tell a refusal from its code still has the platform's words, which
  // say "declined" or "permission"; the host shows those users the way to grant it instead of
  // a generic failure.
  if (lower.find("declin") != std::string::npos) return "permission";
  if (lower.find("permi") != std::string::npos) return "permission";
  return "capture";
}

std::optional<Error> Capture::start() {
  CompletionWait<Result<ShareableContent>> content;
  // Only displays are wanted: listing every off-screen window has been seen to take seconds.
  service_.getShareableContent(true, true, content.completion());
  Result<ShareableContent> shareable = content.wait();
  if (!shareable) return shareable.error();
  Result<CaptureTarget> chosen = chooseTarget(shareable.value());
  if (!chosen) return chosen.error();
  const CaptureTarget target = std::move(chosen.value());
  {
    // Before the stream exists: a change it reports while starting then wins over this.
    std::lock_guard lock(deviceMutex_);
    device_ = target;
  }

  StreamConfiguration configuration;
  configuration.followsDefault = deviceId_.empty();
  std::shared_ptr<Stream> stream = service_.makeStream(target, configuration, *this);
  if (!stream) return Error{"kavren", 2, "Cannot create the capture stream"};
  if (std::optional<Error> error = stream->addStreamOutput(*this, OutputType::Audio, audioQueue_)) {
    return error;
  }

  CompletionWait<std::optional<Error>> started;
  stream->startCapture(started.completion());
  if (std::optional<Error> error = started.wait()) return error;

  const MutexLock lock(lifecycle_);
  if (stopRequested_) {
    // The stop ran while the platform was starting and has finished the file without this
    // stream. Stopping it keeps it from delivering, or failing, after the recording ended.
    stream->stopCapture([](const std::optional<Error>&) {});
    retiredStreams_.push_back(std::move(stream));
    return std::nullopt;
  }
  stream_ = std::move(stream);
  std::weak_ptr<Capture> weak = weak_from_this();
  heartbeatTimer_ = std::make_unique<RepeatingTimer>(
      audioQueue_, timings_.heartbeatFirst, timings_.heartbeatInterval, [weak] {
        if (std::shared_ptr<Capture> capture = weak.lock()) capture->heartbeat();
      });
  // Under the lock, so that "started" never follows "stopped"; under the device's, so that
  // it names what is recorded now and every later change comes after it.
  std::lock_guard deviceLock(deviceMutex_);
  deviceEvents_ = DeviceEvents::Live;
  hooks_.emit({{"event", "started"}, {"device", device_.name}, {"id", device_.id}});
  return std::nullopt;
}

Result<CaptureTarget> Capture::chooseTarget(const ShareableContent& content) const {
  const std::vector<CaptureTarget>& listed = content.displays;
  if (!deviceId_.empty()) {
    const auto chosen = std::find_if(listed.begin(), listed.end(),
                                     [&](const CaptureTarget& t) { return t.id == deviceId_; });
    // Not a usage error: the list is the system's of this moment (a headset unplugged between
    // the host's listing and this start), and the host hears of it as of any failed start.
    if (chosen == listed.end()) {
      return Error{"kavren", 3, service_.unknownTargetDescription(deviceId_),
                   ErrorKind::NothingToCapture};
    }
    return *chosen;
  }
  if (!listed.empty()) return listed.front();
  // A meeting may begin before the headset is plugged in: where the platform can wait for an
  // output, the recording starts on none and takes up the first that appears.
  if (service_.startsWithoutTarget()) return CaptureTarget{};
  return Error{"kavren", 1, service_.noTargetDescription(), ErrorKind::NothingToCapture};
}

void Capture::runStart() {
  const std::optional<Error> error = start();
  if (!error) return;
  const std::string code = classifyStartFailure(*error);
  {
    const MutexLock lock(lifecycle_);
    // A stop that already finished the file owns the ending.
    if (stopRequested_) return;
    hooks_.emit({{"event", "error"}, {"code", code}, {"message", error->description}});
  }
  wav_->finish();
  hooks_.exit(2);
}

}  // namespace kavren
