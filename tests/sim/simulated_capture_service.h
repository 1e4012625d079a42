// A capture service that behaves like a device without needing one: each stream has its own
// service thread that delivers scripted buffers at wall-clock pace through the output's
// queue, answers start and stop through completions on that thread, and can die on its own.
// Conversion goes through the build's real converter unless the script says otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_audio.h"
#include "sim/sim_script.h"

namespace kavren::sim {

// What the service and its streams and converters have been asked and have done.
struct SimStats {
  int contentRequests = 0;
  bool excludingDesktopWindows = true;
  bool onScreenWindowsOnly = true;
  int streamsMade = 0;
  std::string targetId;
  std::optional<StreamConfiguration> configuration;
  int addOutputCalls = 0;
  std::optional<OutputType> outputType;
  std::string queueLabel;
  int startCalls = 0;
  int stopCalls = 0;
  bool running = false;
  // Every buffer handed to the output, flawed ones included.
  std::int64_t buffersDelivered = 0;
  bool segmentsExhausted = false;
  int stopsCompleted = 0;
  int failuresReported = 0;
  int converterRequests = 0;
  int convertersRefused = 0;
  std::int64_t convertCalls = 0;
  std::int64_t drainCalls = 0;
  // Frames the converters returned, convert and drain together.
  std::int64_t framesConverted = 0;
};

class SimStream;

class SimulatedCaptureService final : public CaptureService {
 public:
  explicit SimulatedCaptureService(Script script);
  ~SimulatedCaptureService() override;
  SimulatedCaptureService(const SimulatedCaptureService&) = delete;
  SimulatedCaptureService& operator=(const SimulatedCaptureService&) = delete;

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<ShareableContent>)> completion) override;
  std::shared_ptr<Stream> makeStream(const CaptureTarget& target,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override;
  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& input,
                                                const AudioFormat& output) override;
  // The texts of the ScreenCaptureKit backend, whatever the target.
  std::string noAudioMessage(NoAudio situation, const CaptureTarget& target) const override;

  // Ends every stream's service thread for good. A test calls it before destroying the objects
  // a still-delivering stream calls into (the process never tears down, so it has no need).
  void haltStreams();

  SimStats stats() const;
  // Waits until `done` holds for the stats, or `timeout` passed; returns whether it held.
  bool waitFor(const std::function<bool(const SimStats&)>& done,
               std::chrono::milliseconds timeout) const;

  // Shared with the streams and converters, which may outlive the service's callers.
  struct Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    SimStats stats;

    template <class F>
    void update(F&& change) {
      {
        std::lock_guard lock(mutex);
        change(stats);
      }
      changed.notify_all();
    }
  };

 private:
  const Script script_;
  std::shared_ptr<Shared> shared_;
  std::mutex streamsMutex_;
  std::vector<std::weak_ptr<SimStream>> streams_;

  // Content answers come from threads of their own, like a platform's; joined on destruction.
  std::mutex threadsMutex_;
  std::condition_variable_any cancel_;
  std::vector<std::jthread> answerThreads_;
};

}  // namespace kavren::sim
