// A capture service that behaves like a device without needing one: each stream has its own
// service thread that delivers scripted buffers at wall-clock pace through the output's
// queue, answers start and stop through completions on that thread, and can die on its own.
// Conversion goes through the build's real converter unless the script says otherwise. It
// stands in for the ScreenCaptureKit backend: its streams run inside the same restarting stream,
// its errors carry ScreenCaptureKit's domain and codes where the script gives them, and those
// are read with that backend's own rules.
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

#include "platform/restarting_stream.h"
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
  // How often the recording began to hold the machine awake, and let it go.
  int recordingStarts = 0;
  int recordingEnds = 0;
  // The format of the last buffer delivered.
  std::optional<AudioFormat> lastFormat;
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
  bool startsWithoutTarget() const override { return script_.startsWithoutTarget; }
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

    // Where the script stands. Every stream of the service goes on from here, so a stream made
    // after another ended takes up the script where that one left it.
    std::size_t segment = 0;
    std::int64_t buffersIntoSegment = 0;
    std::optional<std::chrono::steady_clock::time_point> pauseEndsAt;
    // A source that went away: new streams fail to start until then, with this error.
    std::optional<std::chrono::steady_clock::time_point> goneUntil;
    Error goneWith;
    int mainDisplay = 1;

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
  std::vector<std::weak_ptr<RestartingStream>> recordings_;

  // Content answers come from threads of their own, like a platform's; joined on destruction.
  std::mutex threadsMutex_;
  std::condition_variable_any cancel_;
  std::vector<std::jthread> answerThreads_;
};

}  // namespace kavren::sim
