#include "platform/linux/default_probe.h"

#include <pulse/rtclock.h>

namespace kavren::pulse {
namespace {

// Longer than any answer takes on a loaded machine, short enough that a lost one costs little.
constexpr pa_usec_t kGiveUpAfter = 2 * PA_USEC_PER_SEC;

}  // namespace

DefaultProbe::DefaultProbe(pa_mainloop_api* api, Listener& listener, LoopGraveyard& graveyard)
    : api_(api), listener_(listener), graveyard_(graveyard) {}

void DefaultProbe::ask() {
  if (ended_) return;
  if (context_) {
    if (pa_rtclock_now() - askedAt_ < kGiveUpAfter) {
      askAgain_ = true;
      return;
    }
    retire();
  }
  askAgain_ = false;
  askedAt_ = pa_rtclock_now();
  context_.reset(pa_context_new(api_, "kavren-sysaudio"));
  if (!context_) return;
  pa_context_set_state_callback(context_.get(), onState, this);
  if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) retire();
}

void DefaultProbe::end() {
  ended_ = true;
  askAgain_ = false;
  if (context_) retire();
}

void DefaultProbe::onState(pa_context* context, void* self) {
  onLoopThread();
  auto& probe = *static_cast<DefaultProbe*>(self);
  if (context != probe.context_.get()) return;
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      release(pa_context_get_server_info(context, onServerInfo, self));
      return;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // Refused (a full listen queue) or gone: the next question tries again.
      probe.askAgain_ = false;
      probe.retire();
      return;
    default:
      return;
  }
}

void DefaultProbe::onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  onLoopThread();
  auto& probe = *static_cast<DefaultProbe*>(self);
  // A question given up on may still be answered before its connection goes.
  if (context != probe.context_.get()) return;
  probe.retire();
  if (info != nullptr) {
    probe.listener_.probeAnswered(info->default_sink_name != nullptr ? info->default_sink_name
                                                                     : "");
  }
  if (probe.askAgain_) probe.ask();
}

void DefaultProbe::retire() {
  if (!context_) return;
  pa_context_set_state_callback(context_.get(), nullptr, nullptr);
  graveyard_.bury(std::move(context_));
}

}  // namespace kavren::pulse
