#include "platform/linux/pulse_capture_service.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/pulse_errors.h"
#include "platform/linux/soxr_converter.h"

namespace kavren::pulse {

struct PulseCaptureService::Listing final : ServerConnection::Client {
  Listing(PulseCaptureService& owner, std::function<void(Result<ShareableContent>)> done)
      : service(owner),
        completion(std::move(done)),
        connection(owner.api_, *owner.graveyard_, *this) {}

  void onConnected(pa_context* context) override REQUIRES(loopLock) {
    release(pa_context_get_server_info(context, onListingServerInfo, this));
  }
  void onConnectionEnded(int paErrno) override REQUIRES(loopLock) {
    service.finish(*this, connectionError(paErrno));
  }

  PulseCaptureService& service;
  std::function<void(Result<ShareableContent>)> completion;
  ServerConnection connection;
  std::string defaultSink;
  std::vector<CaptureTarget> sinks;
  bool done = false;
};

namespace {

Error loopMissing() {
  return pulseError(PA_ERR_INTERNAL, "Cannot start the sound server connection thread");
}

}  // namespace

std::string noAudioAdvice(NoAudio situation, const CaptureTarget& target) {
  if (target.name.empty() && situation != NoAudio::NoneConverted) {
    // The stream stands in silence while no output exists; its buffers are no clue.
    return "There is no audio output device to record, so only silence has been recorded. "
           "Connect or enable an output (see \"pactl list short sinks\" and the sound settings); "
           "the recording moves to the default output as soon as there is one.";
  }
  const std::string device =
      target.name.empty() ? std::string("the default output") : "\"" + target.name + "\"";
  switch (situation) {
    case NoAudio::NoBuffers:
      // A suspended sink's monitor delivers nothing at all, unlike an idle one.
      return "No audio is arriving from the output device " + device +
             ": the sound server delivers nothing from it, as it does while an output is "
             "suspended. Play something on it, check its state with \"pactl list short sinks\" "
             "(SUSPENDED means it is asleep), or choose another output in the sound settings.";
    case NoAudio::NoneConverted:
      return "Audio is arriving from the output device " + device +
             " but none of it could be converted: the sound server delivers a sample format "
             "this recorder cannot read. Report the output's sample format and rate (\"pactl list "
             "sinks\") and the sound server in use (\"pactl info\").";
    case NoAudio::OnlySilence:
      return "The output device " + device +
             " has played only silence so far. Either nothing is playing, the playing "
             "application sends its sound to another output, or it is muted. Check which "
             "output each application plays to and whether it is muted with \"pactl list "
             "sink-inputs\", and make the output you listen to the default in the sound "
             "settings: the recording follows the default output.";
  }
  return {};
}

PulseCaptureService::PulseCaptureService(StreamSettings settings)
    : settings_(settings), loop_(pa_threaded_mainloop_new()) {
  if (!loop_) return;
  api_ = pa_threaded_mainloop_get_api(loop_.get());
  graveyard_.emplace(api_);
  pa_threaded_mainloop_set_name(loop_.get(), "kavren.pulse");
  running_ = pa_threaded_mainloop_start(loop_.get()) == 0;
}

PulseCaptureService::~PulseCaptureService() {
  if (!loop_) return;
  {
    LoopLock lock(loop_.get());
    listings_.clear();
    graveyard_.reset();
  }
  pa_threaded_mainloop_stop(loop_.get());
}

void PulseCaptureService::getShareableContent(
    bool, bool, std::function<void(Result<ShareableContent>)> completion) {
  if (!running_) {
    completion(loopMissing());
    return;
  }
  LoopLock lock(loop_.get());
  listings_.push_back(std::make_unique<Listing>(*this, std::move(completion)));
  listings_.back()->connection.open();
}

void PulseCaptureService::onListingServerInfo(pa_context* context, const pa_server_info* info,
                                              void* rawListing) {
  onLoopThread();
  auto& listing = *static_cast<Listing*>(rawListing);
  if (info == nullptr) {
    listing.service.finish(
        listing, runtimeError("Cannot query the sound server", pa_context_errno(context)));
    return;
  }
  if (info->default_sink_name != nullptr) listing.defaultSink = info->default_sink_name;
  listing.service.server_.answered(*info);
  release(pa_context_get_sink_info_list(context, onListingSink, rawListing));
}

void PulseCaptureService::onListingSink(pa_context* context, const pa_sink_info* info, int eol,
                                        void* rawListing) {
  onLoopThread();
  auto& listing = *static_cast<Listing*>(rawListing);
  if (eol < 0) {
    listing.service.finish(
        listing, runtimeError("Cannot list the audio outputs", pa_context_errno(context)));
    return;
  }
  if (eol == 0 && info != nullptr) {
    CaptureTarget target = outputOf(*info);
    if (target.id == listing.defaultSink) {
      listing.sinks.insert(listing.sinks.begin(), std::move(target));
    } else {
      listing.sinks.push_back(std::move(target));
    }
    return;
  }
  PulseCaptureService& service = listing.service;
  // Also when the server named no default among them (PipeWire's session manager may not have
  // settled on one yet): the first is then simply where a recording of the default begins.
  service.listedDefault_ = listing.sinks.empty() ? std::string() : listing.sinks.front().id;
  std::string namedDefault;
  if (!listing.sinks.empty() && listing.sinks.front().id == listing.defaultSink) {
    namedDefault = listing.defaultSink;
  }
  service.finish(listing, ShareableContent{std::move(listing.sinks), std::move(namedDefault)});
}

void PulseCaptureService::finish(Listing& listing, Result<ShareableContent> result) {
  if (listing.done) return;
  listing.done = true;
  listing.connection.close();
  // Released on the loop's next turn: this usually runs inside the context's own callbacks.
  const auto found = std::find_if(listings_.begin(), listings_.end(),
                                  [&](const auto& held) { return held.get() == &listing; });
  if (found != listings_.end()) {
    graveyard_->bury(std::move(*found));
    listings_.erase(found);
  }
  auto completion = std::move(listing.completion);
  completion(std::move(result));
}

std::shared_ptr<Stream> PulseCaptureService::makeStream(const CaptureTarget& target,
                                                        const StreamConfiguration& configuration,
                                                        StreamDelegate& delegate) {
  if (!running_) return nullptr;
  StreamSettings settings = settings_;
  LoopLock lock(loop_.get());
  if (server_.pipeWire().value_or(false)) {
    settings.fragment = settings.pipeWireFragment;
    settings.stopReadsPast = settings.pipeWireStopReadsPast;
  }
  return std::make_shared<PulseStream>(loop_.get(), target.id, listedDefault_, server_,
                                       configuration, delegate, settings);
}

std::unique_ptr<AudioConverter> PulseCaptureService::makeConverter(const AudioFormat& input,
                                                                   const AudioFormat& output) {
  return makeSoxrConverter(input, output);
}

}  // namespace kavren::pulse
