#include "platform/linux/monitor_reader.h"

#include <pulse/rtclock.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <memory>
#include <utility>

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

bool isRunningOrStarting(pa_stream_state_t state) {
  return state == PA_STREAM_CREATING || state == PA_STREAM_READY;
}

}  // namespace

bool MonitorReader::connect(pa_context* context, const MonitorFormat& format,
                            const std::string& monitorName, pa_stream_flags_t flags) {
  sampleSpec_ = format.sampleSpec;
  ProplistPtr properties(pa_proplist_new());
  if (!properties) return false;
  pa_proplist_sets(properties.get(), "node.link-group", ownLinkGroup().c_str());
  StreamPtr stream(pa_stream_new_with_proplist(context, "System audio", &format.sampleSpec,
                                               &format.channelMap, properties.get()));
  if (!stream) return false;
  pa_buffer_attr attributes{};
  // The largest queue the server allows: a slow disk stalls the output, and the backlog must
  // wait in the buffer rather than be dropped.
  attributes.maxlength = std::numeric_limits<std::uint32_t>::max();
  attributes.tlength = std::numeric_limits<std::uint32_t>::max();
  attributes.prebuf = std::numeric_limits<std::uint32_t>::max();
  attributes.minreq = std::numeric_limits<std::uint32_t>::max();
  attributes.fragsize = static_cast<std::uint32_t>(format.fragmentBytes);
  pa_stream_set_state_callback(stream.get(), onState, this);
  pa_stream_set_read_callback(stream.get(), onReadable, this);
  pa_stream_set_moved_callback(stream.get(), onMoved, this);
  // No timing flags: nothing here reads a stream's clock but a change of output and the stop,
  // which ask when they need it.
  if (pa_stream_connect_record(stream.get(), monitorName.c_str(), &attributes, flags) < 0) {
    return false;
  }
  stream_ = std::move(stream);
  return true;
}

void MonitorReader::attach(Listener& listener, Sink& sink) {
  listener_ = &listener;
  sink_ = &sink;
  for (PendingTiming& pending : timingAnswers_) pending.answer = nullptr;
}

void MonitorReader::close() {
  cancelTiming();
  if (!stream_) return;
  stopCallbacks();
  if (isRunningOrStarting(pa_stream_get_state(stream_.get()))) pa_stream_disconnect(stream_.get());
}

void MonitorReader::cork(bool corked) {
  if (ready()) release(pa_stream_cork(stream_.get(), corked ? 1 : 0, nullptr, nullptr));
}

void MonitorReader::cancelTiming() {
  for (PendingTiming& pending : timingAnswers_) pa_operation_cancel(pending.operation.get());
  timingAnswers_.clear();
}

void MonitorReader::stopCallbacks() {
  pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
  pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
  pa_stream_set_moved_callback(stream_.get(), nullptr, nullptr);
}

std::size_t MonitorReader::readSent() {
  if (!stream_ || !ready()) return 0;
  std::size_t read = 0;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_.get(), &data, &bytes) < 0 || bytes == 0) break;
    // A hole comes with no data; the sink turns it into silence.
    lastReadAt_ = pa_rtclock_now();
    sink_->add(data, bytes);
    pa_stream_drop(stream_.get());
    read += bytes;
  }
  return read;
}

bool MonitorReader::ready() const {
  return stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY;
}

std::string MonitorReader::deviceName() const {
  if (!ready()) return {};
  const char* name = pa_stream_get_device_name(stream_.get());
  return name != nullptr ? name : "";
}

std::uint32_t MonitorReader::index() const {
  return ready() ? pa_stream_get_index(stream_.get()) : PA_INVALID_INDEX;
}

std::uint32_t MonitorReader::queueBytes() const {
  const pa_buffer_attr* attributes = ready() ? pa_stream_get_buffer_attr(stream_.get()) : nullptr;
  return attributes != nullptr ? attributes->maxlength : 0;
}

bool MonitorReader::askTiming(TimingAnswer answer) {
  if (!ready()) return false;
  OperationPtr operation(pa_stream_update_timing_info(stream_.get(), onTiming, this));
  if (!operation) return false;
  timingAnswers_.push_back(PendingTiming{std::move(operation), std::move(answer)});
  return true;
}

std::optional<StreamClock> MonitorReader::clock(std::uint64_t readPosition) const {
  const std::optional<std::int64_t> ahead = aheadBytes();
  if (!ahead) return std::nullopt;
  return clockOf(*ahead, readPosition, static_cast<std::int64_t>(pa_rtclock_now()));
}

std::optional<std::int64_t> MonitorReader::aheadBytes() const {
  if (!stream_) return std::nullopt;
  // A record stream's latency is negative when what has been read lies ahead of the source's
  // clock.
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_.get(), &latency, &negative) != 0) return std::nullopt;
  const auto bytes = static_cast<std::int64_t>(pa_usec_to_bytes(latency, &sampleSpec_));
  return negative != 0 ? bytes : -bytes;
}

std::size_t MonitorReader::serverHeldBytes() const {
  const pa_timing_info* timing = stream_ ? pa_stream_get_timing_info(stream_.get()) : nullptr;
  if (timing == nullptr || timing->read_index_corrupt || timing->write_index_corrupt ||
      timing->write_index <= timing->read_index) {
    return 0;
  }
  return static_cast<std::size_t>(timing->write_index - timing->read_index);
}

void MonitorReader::onState(pa_stream* raw, void* self) {
  onLoopThread();
  auto& reader = *static_cast<MonitorReader*>(self);
  switch (pa_stream_get_state(raw)) {
    case PA_STREAM_READY:
      reader.listener_->readerReady(reader);
      return;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      reader.cancelTiming();
      reader.stopCallbacks();
      reader.listener_->readerEnded(reader, pa_context_errno(pa_stream_get_context(raw)));
      return;
    default:
      return;
  }
}

void MonitorReader::onReadable(pa_stream*, std::size_t, void* self) {
  onLoopThread();
  auto& reader = *static_cast<MonitorReader*>(self);
  const std::size_t bytes = reader.readSent();
  reader.listener_->readerRead(reader, bytes);
}

void MonitorReader::onMoved(pa_stream*, void* self) {
  onLoopThread();
  auto& reader = *static_cast<MonitorReader*>(self);
  reader.listener_->readerMoved(reader);
}

void MonitorReader::onTiming(pa_stream*, int success, void* self) {
  onLoopThread();
  auto& reader = *static_cast<MonitorReader*>(self);
  if (reader.timingAnswers_.empty()) return;
  TimingAnswer answer = std::move(reader.timingAnswers_.front().answer);
  reader.timingAnswers_.pop_front();
  if (answer) answer(success != 0);
}

}  // namespace kavren::pulse
