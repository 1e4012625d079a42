// Waiting for a platform completion that may come on any thread, late, or never. The state is
// shared with the completion, so one that arrives after the waiter gave up is harmless.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavren {

template <class T>
class CompletionWait {
 public:
  CompletionWait() : state_(std::make_shared<State>()) {}

  // The callable to hand to the platform.
  auto completion() {
    return [state = state_](T value) {
      std::lock_guard lock(state->mutex);
      if (state->value) return;  // only the first completion counts
      state->value.emplace(std::move(value));
      state->ready.notify_all();
    };
  }

  T wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->value.has_value(); });
    return std::move(*state_->value);
  }

  // Nothing when the completion did not come within `timeout`.
  std::optional<T> waitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout, [&] { return state_->value.has_value(); })) {
      return std::nullopt;
    }
    return std::move(*state_->value);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kavren
