#include "platform/linux/monitor_stream.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <unistd.h>

#include <pulse/rtclock.h>

namespace kavren::pulse {
namespace {

struct ProplistDeleter {
  void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistDeleter>;

// WirePlumber makes a stream that links to the default output's monitor follow the default
// from then on, and moves it at the next change, which costs the stream the graph cycle it
// is moved in. The recorder changes over itself, without a gap, so its streams must stay
// where they were put. A link group of its own exempts a stream from following the default;
// when its output goes away it is still moved (not killed, as node.dont-reconnect would have
// it, which drops what the server held back). PulseAudio keeps the key as an unknown one.
std::string ownLinkGroup() {
  static std::atomic<unsigned> streams{0};
  return "kavren-sysaudio-" + std::to_string(getpid()) + "-" + std::to_string(++streams);
}

}  // namespace

StreamPtr connectMonitor(pa_context* context, const MonitorFormat& format,
                         const std::string& monitorName, pa_stream_flags_t flags) {
  ProplistPtr properties(pa_proplist_new());
  if (!properties) return nullptr;
  pa_proplist_sets(properties.get(), "node.link-group", ownLinkGroup().c_str());
  StreamPtr stream(pa_stream_new_with_proplist(context, "System audio", &format.sampleSpec,
                                               &format.channelMap, properties.get()));
  if (!stream) return nullptr;
  pa_buffer_attr attributes{};
  // The largest queue the server allows: a slow disk stalls the output, and the backlog must
  // wait in the buffer rather than be dropped.
  attributes.maxlength = std::numeric_limits<std::uint32_t>::max();
  attributes.tlength = std::numeric_limits<std::uint32_t>::max();
  attributes.prebuf = std::numeric_limits<std::uint32_t>::max();
  attributes.minreq = std::numeric_limits<std::uint32_t>::max();
  attributes.fragsize = static_cast<std::uint32_t>(format.fragmentBytes);
  // No timing flags: nothing here reads a stream's clock but a change of output and the stop,
  // which ask when they need it.
  if (pa_stream_connect_record(stream.get(), monitorName.c_str(), &attributes, flags) < 0) {
    return nullptr;
  }
  return stream;
}

CaptureTarget outputOf(const pa_sink_info& info) {
  return CaptureTarget{info.name != nullptr ? info.name : "",
                       info.description != nullptr ? info.description : ""};
}

std::optional<StreamClock> readClock(pa_stream* stream, std::uint64_t readPosition,
                                     const pa_sample_spec& sampleSpec) {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) != 0) return std::nullopt;
  const std::uint64_t bytes = pa_usec_to_bytes(latency, &sampleSpec);
  std::uint64_t position = readPosition + bytes;
  if (negative != 0) position = readPosition > bytes ? readPosition - bytes : 0;
  return StreamClock{position, static_cast<std::int64_t>(pa_rtclock_now())};
}

}  // namespace kavren::pulse
