// Owners for libpulse objects, so that every path out of a function releases what it made.
//
// All of these must be released on the loop thread or with the loop locked, like every other
// libpulse call on an object attached to a threaded main loop.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>

#include "platform/thread_annotations.h"

namespace kavren::pulse {

struct ThreadedMainloopDeleter {
  // pa_threaded_mainloop_free stops and joins the loop thread first, so it must not run on
  // that thread.
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};
using ThreadedMainloopPtr = std::unique_ptr<pa_threaded_mainloop, ThreadedMainloopDeleter>;

struct ContextDeleter {
  void operator()(pa_context* context) const {
    // A context still calls its callbacks while it disconnects; their owner is going away.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
using ContextPtr = std::unique_ptr<pa_context, ContextDeleter>;

struct StreamDeleter {
  void operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
using StreamPtr = std::unique_ptr<pa_stream, StreamDeleter>;

// Operations are fire-and-forget here: a context that goes away cancels the ones still
// pending without calling them, so only the reference needs dropping.
inline void release(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

// An operation whose answer is still wanted, so that it can be cancelled.
struct OperationDeleter {
  void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

struct TimeEventDeleter {
  pa_mainloop_api* api = nullptr;
  void operator()(pa_time_event* event) const { api->time_free(event); }
};
using TimeEventPtr = std::unique_ptr<pa_time_event, TimeEventDeleter>;

struct DeferEventDeleter {
  pa_mainloop_api* api = nullptr;
  void operator()(pa_defer_event* event) const { api->defer_free(event); }
};
using DeferEventPtr = std::unique_ptr<pa_defer_event, DeferEventDeleter>;

// The threaded main loop's lock as clang's -Wthread-safety sees it: every field of the backend
// is guarded by it and every function that touches one requires it. LoopLock takes it, and a
// callback of the loop (libpulse runs them on its thread with the lock held) says so first with
// onLoopThread(). One name stands for every loop's lock: the objects of a service are only ever
// used under their own loop's.
class CAPABILITY("the sound server loop's lock") LoopCapability {};
inline LoopCapability loopLock;
inline void onLoopThread() ASSERT_CAPABILITY(loopLock) {}

// Holds the loop lock for a scope. On the loop thread the lock is already held (callbacks run
// with it) and taking it again is forbidden, so there it does nothing; that lets a completion
// running on the loop thread call straight back into the service.
class SCOPED_CAPABILITY LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) ACQUIRE(loopLock)
      : loop_(pa_threaded_mainloop_in_thread(loop) != 0 ? nullptr : loop) {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() RELEASE() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace kavren::pulse
