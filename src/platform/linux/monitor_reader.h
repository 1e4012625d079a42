// One record stream on one output's monitor: connects, reads what the server sends into a sink
// block by block, tells its owner when it is ready, moved or ended, and reads its clock. The
// recording's stream and every standby are one of these; a standby's reader is handed over
// whole when the recording continues on its output.
//
// Threading: confined to the service's threaded main loop, like every stream of it. The
// listener is called inside the stream's callbacks, where the reader must not be destroyed
// (LoopGraveyard).
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "platform/linux/pulse_handles.h"
#include "platform/linux/splice_point.h"

namespace kavren::pulse {

struct MonitorFormat {
  pa_sample_spec sampleSpec{};
  pa_channel_map channelMap{};
  std::size_t fragmentBytes = 0;
};

class MonitorReader {
 public:
  class Listener {
   public:
    virtual void readerReady(MonitorReader& reader) REQUIRES(loopLock) = 0;
    // The reader read `bytes` into its sink, on the server's word that there was more.
    virtual void readerRead(MonitorReader& reader, std::size_t bytes) REQUIRES(loopLock) = 0;
    // The server put the stream on another source (deviceName() says which).
    virtual void readerMoved(MonitorReader& reader) REQUIRES(loopLock) = 0;
    // The stream failed or the server ended it; `paErrno` says why. Nothing more comes.
    virtual void readerEnded(MonitorReader& reader, int paErrno) REQUIRES(loopLock) = 0;

   protected:
    ~Listener() = default;
  };
  class Sink {
   public:
    // One block as the server sent it; null data is a hole of `bytes`.
    virtual void add(const void* data, std::size_t bytes) REQUIRES(loopLock) = 0;

   protected:
    ~Sink() = default;
  };
  // Called with whether the server answered with a timing (clock(), aheadBytes(),
  // serverHeldBytes() then tell it).
  using TimingAnswer = std::function<void(bool answered)>;

  MonitorReader(Listener& listener, Sink& sink) : listener_(&listener), sink_(&sink) {}
  ~MonitorReader() { close(); }
  MonitorReader(const MonitorReader&) = delete;
  MonitorReader& operator=(const MonitorReader&) = delete;

  // Asks to record `monitorName` in `format`, `flags` as pa_stream_connect_record takes them;
  // false if that could not even be asked for.
  bool connect(pa_context* context, const MonitorFormat& format, const std::string& monitorName,
               pa_stream_flags_t flags) REQUIRES(loopLock);
  // From now on tells `listener` and reads into `sink`; timing answers asked for by the last
  // owner are dropped.
  void attach(Listener& listener, Sink& sink) REQUIRES(loopLock);
  // Disconnects; nothing more is heard from it.
  void close() REQUIRES(loopLock);
  // Stops or resumes the server's sending; a stream connected with PA_STREAM_START_CORKED
  // starts stopped. Nothing happens before it is ready.
  void cork(bool corked) REQUIRES(loopLock);

  // Reads everything the server has sent so far into the sink; returns how much.
  std::size_t readSent() REQUIRES(loopLock);
  bool ready() const REQUIRES(loopLock);
  // The source the stream is on now; empty when it is not connected.
  std::string deviceName() const REQUIRES(loopLock);
  std::uint32_t index() const REQUIRES(loopLock);
  // When it last read a block (pa_rtclock_now); 0 before the first.
  pa_usec_t lastReadAt() const REQUIRES(loopLock) { return lastReadAt_; }
  // What the server queues for the stream at most; 0 before it is ready.
  std::uint32_t queueBytes() const REQUIRES(loopLock);

  // Asks the server for the stream's timing; the answer comes after everything it sent before.
  // False if it could not be asked: no answer comes then.
  bool askTiming(TimingAnswer answer) REQUIRES(loopLock);
  // The position of what the source captures now, for a stream that has read `readPosition`
  // so far (read everything sent before the timing answer): a monitor's stream can be ahead of
  // that (its output rendered ahead) or behind (the server still holds some).
  std::optional<StreamClock> clock(std::uint64_t readPosition) const REQUIRES(loopLock);
  // How far what has been read lies ahead of the source's clock, in bytes; negative: behind.
  std::optional<std::int64_t> aheadBytes() const REQUIRES(loopLock);
  // What the server has taken from the source but not yet sent.
  std::size_t serverHeldBytes() const REQUIRES(loopLock);

 private:
  static void onState(pa_stream* raw, void* self);
  static void onReadable(pa_stream* raw, std::size_t bytes, void* self);
  static void onMoved(pa_stream* raw, void* self);
  static void onTiming(pa_stream* raw, int success, void* self);
  void stopCallbacks() REQUIRES(loopLock);
  void cancelTiming() REQUIRES(loopLock);

  Listener* listener_ GUARDED_BY(loopLock);
  Sink* sink_ GUARDED_BY(loopLock);
  pa_sample_spec sampleSpec_ GUARDED_BY(loopLock){};
  StreamPtr stream_ GUARDED_BY(loopLock);
  pa_usec_t lastReadAt_ GUARDED_BY(loopLock) = 0;
  // The timing answers still to come, oldest first; a dropped one is empty. Cancelled when the
  // reader closes: a disconnecting stream may still be answered, after its reader has gone.
  struct PendingTiming {
    OperationPtr operation;
    TimingAnswer answer;
  };
  std::deque<PendingTiming> timingAnswers_ GUARDED_BY(loopLock);
};

}  // namespace kavren::pulse
