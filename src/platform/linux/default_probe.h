// Asks the sound server which output is the default over a connection of its own, made for
// the one question and let go of after it (default_answers.h says why).
//
// A connection costs the server a few milliseconds of CPU, so the follower asks rarely.
//
// Threading: confined to the service's threaded main loop, like the follower that owns it.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

#include "platform/linux/loop_graveyard.h"
#include "platform/linux/pulse_handles.h"

namespace kavren::pulse {

class DefaultProbe {
 public:
  class Listener {
   public:
    // The server named `sink` as the default output (empty: none). On the loop thread, from
    // inside the probe's callbacks.
    virtual void probeAnswered(const std::string& sink) REQUIRES(loopLock) = 0;

   protected:
    ~Listener() = default;
  };

  // The connections done with go to `graveyard`.
  DefaultProbe(pa_mainloop_api* api, Listener& listener, LoopGraveyard& graveyard);
  DefaultProbe(const DefaultProbe&) = delete;
  DefaultProbe& operator=(const DefaultProbe&) = delete;

  // Asks, unless a question is on its way already; then it is asked again after that one's
  // answer. A question unanswered for long (a server that took the connection but never
  // answers) gives way to a new one.
  void ask() REQUIRES(loopLock);
  // Tells nothing more. Safe inside the probe's callbacks.
  void end() REQUIRES(loopLock);

 private:
  static void onState(pa_context* context, void* self);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  // Puts the current connection aside, to be let go of on the loop's next turn: it may be
  // inside its callbacks yet.
  void retire() REQUIRES(loopLock);

  pa_mainloop_api* api_;
  Listener& listener_;
  LoopGraveyard& graveyard_;
  ContextPtr context_ GUARDED_BY(loopLock);  // the question on its way, if any
  pa_usec_t askedAt_ GUARDED_BY(loopLock) = 0;
  bool askAgain_ GUARDED_BY(loopLock) = false;
  bool ended_ GUARDED_BY(loopLock) = false;
};

}  // namespace kavren::pulse
