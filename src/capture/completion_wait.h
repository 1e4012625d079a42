// Waiting for a platform completion that may come on any thread, late, or never. The state is
// shared with the completion, so one that arrives after the waiter gave up is harmless.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "platform/thread_annotations.h"

namespace kavren {

template <class T>
class CompletionWait {
 public:
  CompletionWait() : state_(std::make_shared<State>()) {}

  // The callable to hand to the platform.
  auto completion() {
    return [state = state_](T value) {
      const MutexLock lock(state->mutex);
      if (state->value) return;  // only the first completion counts
      state->value.emplace(std::move(value));
      state->ready.notifyAll();
    };
  }

  T wait() {
    State& state = *state_;
    MutexLock lock(state.mutex);
    while (!state.value) state.ready.wait(lock);
    return std::move(*state.value);
  }

  // Nothing when the completion did not come within `timeout`.
  std::optional<T> waitFor(std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    State& state = *state_;
    MutexLock lock(state.mutex);
    while (!state.value) {
      if (!state.ready.waitUntil(lock, deadline)) break;
    }
    if (!state.value) return std::nullopt;
    return std::move(*state.value);
  }

 private:
  struct State {
    Mutex mutex;
    ConditionVariable ready;
    std::optional<T> value GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_;
};

}  // namespace kavren
