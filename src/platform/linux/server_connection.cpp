#include "platform/linux/server_connection.h"

#include <cstring>

#include <unistd.h>

#include <cstdint>

namespace kavren::pulse {

ServerConnection::ServerConnection(pa_mainloop_api* api, LoopGraveyard& graveyard, Client& client,
                                   std::span<const std::chrono::milliseconds> retryWaits)
    : api_(api),
      graveyard_(graveyard),
      client_(client),
      retryWaits_(retryWaits),
      // Different in every process, which is all the spreading needs.
      jitter_(static_cast<std::uint_fast32_t>(getpid()) ^
              static_cast<std::uint_fast32_t>(
                  std::chrono::steady_clock::now().time_since_epoch().count())),
      retry_(api, [this] {
        onLoopThread();
        if (!closed_) attempt();
      }) {}

void ServerConnection::open() {
  if (closed_ || context_ || retry_.armed()) return;
  attempt();
}

void ServerConnection::close() {
  closed_ = true;
  retry_.cancel();
  if (context_) {
    pa_context_set_state_callback(context_.get(), nullptr, nullptr);
    pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
  }
}

void ServerConnection::attempt() {
  context_.reset(pa_context_new(api_, "kavren-sysaudio"));
  if (!context_) {
    end(PA_ERR_INTERNAL);
    return;
  }
  pa_context* context = context_.get();
  pa_context_set_state_callback(context, onState, this);
  // No autospawn: a recorder should report a missing server, not start one of its own. A
  // refusal found at once (a missing socket, a full listen queue) has been told to onState
  // inside the call already, and is not counted a second time.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 &&
      pa_context_get_state(context) != PA_CONTEXT_FAILED) {
    failed(pa_context_errno(context));
  }
}

void ServerConnection::onState(pa_context* context, void* self) {
  onLoopThread();
  auto& connection = *static_cast<ServerConnection*>(self);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      connection.connected_ = true;
      connection.client_.onConnected(context);
      return;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      connection.failed(pa_context_errno(context));
      return;
    default:
      return;
  }
}

void ServerConnection::failed(int paErrno) {
  if (closed_) return;
  if (connected_ || paErrno != PA_ERR_CONNECTIONREFUSED || retries_ == retryWaits_.size()) {
    end(paErrno);
    return;
  }
  // This usually runs inside the failed context's callbacks, which still touch it when they
  // return: the loop's next turn lets go of it.
  pa_context_set_state_callback(context_.get(), nullptr, nullptr);
  graveyard_.bury(std::move(context_));
  const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(retryWaits_[retries_++]);
  std::uniform_int_distribution<std::int64_t> spread(wait.count() / 2, wait.count());
  retry_.armIn(static_cast<pa_usec_t>(spread(jitter_)));
  if (!retry_.armed()) end(paErrno);
}

void ServerConnection::end(int paErrno) {
  if (closed_) return;
  closed_ = true;
  if (context_) pa_context_set_state_callback(context_.get(), nullptr, nullptr);
  client_.onConnectionEnded(paErrno);
}

bool servedByPipeWire(const pa_server_info& info) {
  return info.server_name != nullptr && std::strstr(info.server_name, "PipeWire") != nullptr;
}

CaptureTarget outputOf(const pa_sink_info& info) {
  const char* name = info.name != nullptr ? info.name : "";
  // An output without a description goes by its name.
  return CaptureTarget{name, info.description != nullptr ? info.description : name};
}

}  // namespace kavren::pulse
