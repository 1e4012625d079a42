// The Linux capture service: system audio is the monitor of the sound server's default output
// device, reached through libpulse (PulseAudio, or PipeWire's PulseAudio server).
//
// One threaded main loop serves the service and all its streams; each request and each stream
// has its own connection, so a failed listing leaves nothing behind for the recording and a
// dying recording takes nothing else with it.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/loop_graveyard.h"
#include "platform/linux/pulse_handles.h"
#include "platform/linux/pulse_stream.h"
#include "platform/linux/server_connection.h"
#include "platform/system_audio.h"

namespace kavren::pulse {

// The "noaudio" texts for a Linux desktop: the output device by name, what usually causes the
// situation there, and the commands and settings that show it.
std::string noAudioAdvice(NoAudio situation, const CaptureTarget& target);

class PulseCaptureService final : public CaptureService {
 public:
  explicit PulseCaptureService(StreamSettings settings = {});
  // Releases every connection, then stops the loop thread. Streams must be gone by now.
  ~PulseCaptureService() override;
  PulseCaptureService(const PulseCaptureService&) = delete;
  PulseCaptureService& operator=(const PulseCaptureService&) = delete;

  // Lists the server's output devices, the default one first (id: the sink name, name: its
  // description; defaultId: the server's default, when it is among them). Completion runs
  // once, on the loop thread. A stream made for the first one that follows the default records
  // the default output, whichever that is when it starts, and follows it.
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<ShareableContent>)> completion) override;
  std::shared_ptr<Stream> makeStream(const CaptureTarget& target,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override;
  std::string noTargetDescription() const override { return "No audio output found"; }
  std::string unknownTargetDescription(const std::string& id) const override {
    return "No audio output with the id \"" + id + "\" (--list-devices lists them)";
  }
  // A stream made for the empty target records silence until an output becomes the default.
  bool startsWithoutTarget() const override { return true; }
  std::string noAudioMessage(NoAudio situation, const CaptureTarget& target) const override {
    return noAudioAdvice(situation, target);
  }
  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& input,
                                                const AudioFormat& output) override;

 private:
  struct Listing;

  static void onListingServerInfo(pa_context* context, const pa_server_info* info,
                                  void* rawListing);
  static void onListingSink(pa_context* context, const pa_sink_info* info, int eol,
                            void* rawListing);
  void finish(Listing& listing, Result<ShareableContent> result) REQUIRES(loopLock);

  StreamSettings settings_;
  ThreadedMainloopPtr loop_;
  pa_mainloop_api* api_ = nullptr;
  bool running_ = false;
  std::list<std::unique_ptr<Listing>> listings_ GUARDED_BY(loopLock);
  // The sink the latest listing put first, the default; under the loop's lock.
  std::string listedDefault_ GUARDED_BY(loopLock);
  // PipeWire's server takes another fragment; its recordings poll for a change of default.
  ServerKind server_ GUARDED_BY(loopLock);
  // Where a finished listing goes, since it finishes inside its connection's callbacks.
  std::optional<LoopGraveyard> graveyard_ GUARDED_BY(loopLock);
};

}  // namespace kavren::pulse
