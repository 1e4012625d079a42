// A recording of one output device's monitor, over a connection of its own to the sound
// server.
//
// Threading: every libpulse call and every field below is confined to the service's threaded
// main loop (its thread, or another thread holding its lock). Buffers reach the output through
// SerialQueue::sync from the loop thread with the lock held, so an output must never call into
// this stream or wait on anything that does. The failure report runs on the loop thread too,
// with the lock held.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pulse_handles.h"
#include "platform/linux/server_connection.h"
#include "platform/system_audio.h"

namespace kavren::pulse {

struct StreamSettings {
  // The fragment asked of the server: how often an output renders for us when nothing asks
  // for less (a low-latency player makes PulseAudio send every few milliseconds, whatever this
  // says). Deliveries to the output come about once a fragment, or every block when the server
  // sends blocks of more than half of one. Longer costs less CPU on both sides (each wake-up is
  // a context switch into the server and one into us) but stretches the stop, which waits for
  // the fragment in flight. The recorder reports a level at the first delivery more than 0.5 s
  // after the last, so deliveries every 170 or 300 ms give one every 0.51 to 0.6 s.
  std::chrono::milliseconds fragment{300};
  // The stop gives up on the server after this and disconnects anyway.
  std::chrono::milliseconds stopDeadline{600};
};

class PulseStream final : public Stream,
                          public std::enable_shared_from_this<PulseStream>,
                          private ServerConnection::Client {
 public:
  // `sinkName` is the output device to record; empty, or the server's default at start, means
  // the default device, followed whenever the default changes.
  PulseStream(pa_threaded_mainloop* loop, std::string sinkName,
              const StreamConfiguration& configuration, StreamDelegate& delegate,
              StreamSettings settings);
  ~PulseStream() override;
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  std::optional<Error> addStreamOutput(StreamOutput& output, OutputType type,
                                       SerialQueue& queue) override;
  void startCapture(Completion completion) override;
  void stopCapture(Completion completion) override;

  // The source the stream records from now, for tests and diagnostics; empty when not running.
  std::string sourceName() const;

 private:
  enum class Phase : std::uint8_t { Idle, Starting, Running, Stopping, Ended };

  static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* self);
  static void onStartServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onStartSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
  static void onFollowServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onFollowSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
  static void onStreamState(pa_stream* raw, void* self);
  static void onStreamMoved(pa_stream* raw, void* self);
  static void onReadable(pa_stream* stream, std::size_t bytes, void* self);
  static void onSwitchTimed(pa_stream* raw, int success, void* self);
  static void onMoveDone(pa_context* context, int success, void* self);
  static void onHandoverSynced(pa_stream* raw, int success, void* self);
  static void onHandoverTimeout(pa_mainloop_api* api, pa_time_event* event,
                                const struct timeval* tv, void* self);
  static void onTeardown(pa_mainloop_api* api, pa_defer_event* event, void* self);

  void onConnected(pa_context* context) override;
  void onConnectionEnded(int paErrno) override;
  StreamPtr openStream(const std::string& monitorName);
  void followDefault();
  void cutAhead();
  std::size_t drainReadable();
  std::size_t drain(pa_stream* stream);
  void gather(const void* data, std::size_t bytes);
  // Delivers all but the newest `keep` bytes.
  void deliverGathered(std::size_t keep = 0);
  std::size_t heldBack() const;
  void finishStop();
  void fail(const Error& error);
  void endDelivery();
  void armTimer(std::chrono::milliseconds after);

  pa_threaded_mainloop* loop_;
  pa_mainloop_api* api_;
  std::string requestedSink_;
  bool followsDefault_ = false;
  StreamDelegate& delegate_;
  StreamSettings settings_;
  pa_sample_spec sampleSpec_;
  pa_channel_map channelMap_;
  AudioFormat format_;

  Phase phase_ = Phase::Idle;
  std::unique_ptr<ServerConnection> connection_;
  StreamPtr stream_;
  TimeEventPtr timer_;
  DeferEventPtr teardown_;
  // The monitor last asked for. Change events, their queries and moves are answered in order,
  // so comparing against the latest request (not where the stream is now) keeps a quick
  // a -> b -> a switch from ending on b.
  std::string wantedMonitor_;
  // Once the players leave an output, it renders a fragment of silence at once, all of it time
  // that the new output will cover again, so it is cut. It may arrive before the server
  // announces the new default or only after the query that follows (the server renders it on
  // a thread of its own), so the old output's clock is read once, when the default changes,
  // and what was read beyond it is counted on up to the server's answer to the move. The
  // server sends nothing from the new output before that answer, and in every switch measured
  // the old output's silence had come by then.
  struct OldClock {
    std::int64_t aheadBytes;  // how far the stream had read beyond the clock; negative: behind
    std::uint64_t readBytes;  // what it had read by then
    pa_usec_t at;
  };
  struct PendingCut {
    OldClock clock;
    pa_usec_t movedAt;  // when the move was asked for: the new output covers the time from here
    std::size_t cutBytes;
  };
  std::optional<OldClock> oldClock_;
  std::optional<PendingCut> pendingCut_;
  bool awaitingFragment_ = false;
  // Everything read so far, and how far the stop's handover must read: past what the server
  // had taken from the source when it answered the stop's query.
  std::uint64_t readBytes_ = 0;
  std::uint64_t handoverAt_ = 0;
  bool failureScheduled_ = false;
  std::optional<Error> startFailure_;

  StreamOutput* output_ = nullptr;
  SerialQueue* queue_ = nullptr;
  // What has been read but not yet delivered, so that the several blocks one wake-up brings
  // (the server splits its buffer into tiles, and a low-latency player makes it send every
  // few milliseconds) reach the output as one buffer: one hop onto its queue, one conversion,
  // one write. Sized once, before the stream runs, so that no delivery allocates.
  std::vector<std::uint8_t> gathered_;
  std::size_t gatheredBytes_ = 0;
  std::size_t fragmentBytes_ = 0;
  // The size of the last block the server sent, for guessing whether one more would overshoot
  // the fragment.
  std::size_t lastBlockBytes_ = 0;
  // How much of what has been gathered, counted from its end, is digital silence. While the
  // stream follows the default, up to a fragment of it stays undelivered: the silence the old
  // output renders ahead when the players leave it may arrive before the server announces the
  // new default, and it must still be here to be cut then. Sound is never held back.
  std::size_t silentTail_ = 0;

  Completion startCompletion_;
  std::vector<Completion> stopCompletions_;

  // Set once stopCapture has been called or a failure has been reported, whichever comes
  // first; the boundary allows one report and none after a stop.
  enum class Gate : std::uint8_t { Open, Stopped, Reported };
  std::atomic<Gate> gate_{Gate::Open};
};

}  // namespace kavren::pulse
