#include "platform/linux/loop_graveyard.h"

namespace kavren::pulse {

LoopGraveyard::LoopGraveyard(pa_mainloop_api* api)
    : api_(api), turn_(api->defer_new(api, onTurn, this), DeferEventDeleter{api}) {
  if (turn_) api_->defer_enable(turn_.get(), 0);
}

void LoopGraveyard::thenRun(std::function<void()> then) {
  then_.push_back(std::move(then));
  wake();
}

void LoopGraveyard::close() {
  then_.clear();
  // A released object may bury another as it goes.
  while (!graves_.empty()) {
    std::vector<std::unique_ptr<Tomb>> released = std::move(graves_);
    graves_.clear();
  }
  turn_.reset();
}

void LoopGraveyard::wake() {
  if (turn_) api_->defer_enable(turn_.get(), 1);
}

void LoopGraveyard::onTurn(pa_mainloop_api* api, pa_defer_event* event, void* self) {
  onLoopThread();
  api->defer_enable(event, 0);
  auto& graveyard = *static_cast<LoopGraveyard*>(self);
  std::vector<std::unique_ptr<Tomb>> released = std::move(graveyard.graves_);
  graveyard.graves_.clear();
  released.clear();
  // What runs now may bury more, or ask to run again: that waits for the next turn. It may also
  // let go of the graveyard's owner, and with it the graveyard: nothing here is touched after.
  std::vector<std::function<void()>> then = std::move(graveyard.then_);
  graveyard.then_.clear();
  for (std::function<void()>& run : then) run();
}

}  // namespace kavren::pulse
