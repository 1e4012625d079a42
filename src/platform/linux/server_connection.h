// One connection to the sound server, made on the service's threaded main loop.
//
// The server takes new connections through a short listen queue (PulseAudio's holds five), so
// when many clients connect in the same instant, say a host starting several recorders at once,
// some are turned away although the server is up, and libpulse reports that exactly as it
// reports a server that is not there. A refused connection is therefore tried again a few
// times, at growing and slightly random intervals so that the refused ones do not all come
// back together, before it counts as a failure. A missing server is reported that much later
// (under a second), which no recording pays for.
//
// Threading: like every libpulse object, confined to the loop (its thread, or the lock held).
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <optional>
#include <random>
#include <span>

#include "platform/linux/loop_graveyard.h"
#include "platform/linux/loop_timer.h"
#include "platform/linux/pulse_handles.h"
#include "platform/system_audio.h"

namespace kavren::pulse {

class ServerConnection {
 public:
  // Told what became of the connection, on the loop thread with the lock held. A failure may
  // be told from inside open().
  class Client {
   public:
    virtual void onConnected(pa_context* context) REQUIRES(loopLock) = 0;
    // The connection failed (it never came up, retries included) or was lost later. Nothing
    // more is reported after this.
    virtual void onConnectionEnded(int paErrno) REQUIRES(loopLock) = 0;

   protected:
    ~Client() = default;
  };

  // The waits before each new attempt; each one is drawn between half of its value and all of it.
  static constexpr std::chrono::milliseconds kRetryWaits[] = {
      std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100),
      std::chrono::milliseconds(200), std::chrono::milliseconds(400)};

  // A failed attempt's context goes to `graveyard`, which must outlive the connection.
  ServerConnection(pa_mainloop_api* api, LoopGraveyard& graveyard, Client& client,
                   std::span<const std::chrono::milliseconds> retryWaits = kRetryWaits);
  // Releases the context, so it must not run inside this connection's own callbacks.
  ~ServerConnection() = default;
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  void open() REQUIRES(loopLock);
  // The context of the current attempt; null until open(), while a retry waits, and when one
  // could not be made.
  pa_context* context() const REQUIRES(loopLock) { return context_.get(); }
  // Reports nothing more and makes no new attempt. Safe inside the context's callbacks; the
  // context itself goes with the object.
  void close() REQUIRES(loopLock);

 private:
  static void onState(pa_context* context, void* self);
  void attempt() REQUIRES(loopLock);
  // A refusal that may be the server's full queue is tried again while waits remain.
  void failed(int paErrno) REQUIRES(loopLock);
  void end(int paErrno) REQUIRES(loopLock);

  pa_mainloop_api* api_;
  LoopGraveyard& graveyard_;
  Client& client_;
  std::span<const std::chrono::milliseconds> retryWaits_;
  std::size_t retries_ GUARDED_BY(loopLock) = 0;
  bool connected_ GUARDED_BY(loopLock) = false;
  bool closed_ GUARDED_BY(loopLock) = false;
  std::minstd_rand jitter_ GUARDED_BY(loopLock);
  ContextPtr context_ GUARDED_BY(loopLock);
  LoopTimer retry_ GUARDED_BY(loopLock);
};

// PipeWire's PulseAudio server, which differs in how it sends a fragment and announces a change
// of default.
bool servedByPipeWire(const pa_server_info& info);

// Which server the service's connections reach, as the latest answer about it on any of them
// said: a listing's, before a stream is made for what it listed, or a recording's own.
class ServerKind {
 public:
  void answered(const pa_server_info& info) REQUIRES(loopLock) {
    pipeWire_ = servedByPipeWire(info);
  }
  // Whether it is PipeWire's; nothing before any answer.
  std::optional<bool> pipeWire() const REQUIRES(loopLock) { return pipeWire_; }

 private:
  std::optional<bool> pipeWire_ GUARDED_BY(loopLock);
};

// The output a sink's answer describes, as the host is told of it.
CaptureTarget outputOf(const pa_sink_info& info);

}  // namespace kavren::pulse
