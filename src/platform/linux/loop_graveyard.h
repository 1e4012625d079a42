// Where the backend's libpulse objects go when they are let go of inside their own callbacks.
//
// libpulse still touches a stream or a context when the callback that closed it returns, so
// the owner cannot free it there. Whatever is buried here is released on the loop's next turn,
// oldest first, and what was asked to run after it then runs: one way to let go later, for
// every object of a recording.
//
// Threading: confined to the service's threaded main loop (its thread, or the lock held).
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/linux/pulse_handles.h"

namespace kavren::pulse {

class LoopGraveyard {
 public:
  explicit LoopGraveyard(pa_mainloop_api* api);
  // As close(), which the owner calls first with the loop locked.
  ~LoopGraveyard() { close(); }
  LoopGraveyard(const LoopGraveyard&) = delete;
  LoopGraveyard& operator=(const LoopGraveyard&) = delete;

  // Takes `owner` (a unique_ptr or any other owner that tests false when empty) and releases it
  // on the loop's next turn.
  template <class Owner>
  void bury(Owner owner) REQUIRES(loopLock) {
    if (!owner) return;
    graves_.push_back(std::make_unique<Grave<Owner>>(std::move(owner)));
    wake();
  }
  // Runs `then` on the loop's next turn, once what is buried by then has been released.
  void thenRun(std::function<void()> then) REQUIRES(loopLock);
  // Releases what is buried now, forgets what was to run after it and lets go of its loop
  // event: the owner is going. Not from inside the buried objects' callbacks.
  void close() REQUIRES(loopLock);

 private:
  struct Tomb {
    virtual ~Tomb() = default;
  };
  template <class Owner>
  struct Grave final : Tomb {
    explicit Grave(Owner held) : owner(std::move(held)) {}
    Owner owner;
  };

  static void onTurn(pa_mainloop_api* api, pa_defer_event* event, void* self);
  void wake() REQUIRES(loopLock);

  pa_mainloop_api* api_;
  DeferEventPtr turn_ GUARDED_BY(loopLock);
  std::vector<std::unique_ptr<Tomb>> graves_ GUARDED_BY(loopLock);
  std::vector<std::function<void()>> then_ GUARDED_BY(loopLock);
};

}  // namespace kavren::pulse
