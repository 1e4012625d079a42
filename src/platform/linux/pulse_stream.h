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

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/default_output_follower.h"
#include "platform/linux/follower_decisions.h"
#include "platform/linux/loop_graveyard.h"
#include "platform/linux/loop_timer.h"
#include "platform/linux/monitor_reader.h"
#include "platform/linux/overflow_watch.h"
#include "platform/linux/pulse_handles.h"
#include "platform/linux/record_buffer.h"
#include "platform/linux/recording_source.h"
#include "platform/linux/requested_output.h"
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
  // after the last, so deliveries every 600 ms give one each, every 0.6 s, with 100 ms to spare
  // for a late wake-up. 300 ms gave the same cadence, one level every second delivery, but
  // twice the renders of every output the recording is on: with a player at a desktop's usual
  // 2 s, that doubled the server's cost and ours.
  std::chrono::milliseconds fragment{600};
  // PipeWire's server sends at most 16384 frames at a time (341 ms at 48 kHz) whatever the
  // fragment asked, so 600 ms would come in deliveries 341 ms apart and a level every 0.68 s.
  // There it is this, with a level every second delivery.
  std::chrono::milliseconds pipeWireFragment{300};
  // How far past what the server had taken from the source when it answered the stop's query
  // the stop reads on. PulseAudio's answer is the player's own position; PipeWire's trails it
  // by a graph cycle (up to 2048 frames, 43 ms), whose audio comes only with the next blocks.
  std::chrono::milliseconds stopReadsPast{0};
  std::chrono::milliseconds pipeWireStopReadsPast{50};
  // The stop gives up on the server after this and disconnects anyway: past the fragment in
  // flight and a late wake-up.
  std::chrono::milliseconds stopDeadline{1000};
};

class PulseStream final : public Stream,
                          public std::enable_shared_from_this<PulseStream>,
                          private ServerConnection::Client,
                          private MonitorReader::Listener,
                          private MonitorReader::Sink,
                          private RecordBuffer::Sink,
                          private RecordingSource::Host {
 public:
  // `sinkName` is the output device to record; empty, the listing's `listedDefault`, or the
  // server's default at start, means the default device, followed whenever the default
  // changes, unless the configuration says the host chose it. `server`, the service's, must
  // outlive the stream. Made with the loop's lock held: its members make the loop's events as
  // they are built, while the loop thread runs.
  PulseStream(pa_threaded_mainloop* loop, std::string sinkName, std::string listedDefault,
              ServerKind& server, const StreamConfiguration& configuration,
              StreamDelegate& delegate, StreamSettings settings) REQUIRES(loopLock);
  ~PulseStream() override;
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  std::optional<Error> addStreamOutput(StreamOutput& output, OutputType type,
                                       SerialQueue& queue) override;
  void startCapture(Completion completion) override;
  void stopCapture(Completion completion) override;

  // The source the stream records from now, for tests and diagnostics; empty when not running.
  std::string sourceName() const;
  // The server's index of the record stream, for tests; PA_INVALID_INDEX when not running.
  std::uint32_t streamIndex() const;

 private:
  // Idle -> Starting -> Running -> Stopping -> Ended; a failure goes straight to Ended from
  // any of them. Only a failure while Running is reported to the delegate: one in Starting is
  // the start's answer, and one after stopCapture is nobody's business.
  enum class Phase : std::uint8_t { Idle, Starting, Running, Stopping, Ended };

  // Starting.
  void onConnected(pa_context* context) override REQUIRES(loopLock);
  static void onStartServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onStartSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
  void startWithoutOutput() REQUIRES(loopLock);
  void readerReady(MonitorReader& reader) override REQUIRES(loopLock);
  // Running.
  void adopted(const MonitorReader& reader) override REQUIRES(loopLock);
  // The source's reader, asked afresh after anything that may read: a read can make the
  // follower take another one and bury this one (drainReadable -> readerRead -> a splice).
  MonitorReader* currentReader() const REQUIRES(loopLock);
  void readerMoved(MonitorReader& reader) override REQUIRES(loopLock);
  void readerEnded(MonitorReader& reader, int paErrno) override REQUIRES(loopLock);
  void add(const void* data, std::size_t bytes) override REQUIRES(loopLock);
  void readerRead(MonitorReader& reader, std::size_t bytes) override REQUIRES(loopLock);
  std::size_t drainReadable() REQUIRES(loopLock);
  void watchForOverflow(const MonitorReader& reader) REQUIRES(loopLock);
  void checkOverflow() REQUIRES(loopLock);
  void deviceChanged(const CaptureTarget& device, std::uint64_t position) override
      REQUIRES(loopLock);
  // Tells the host of each change whose place has been received (`all`: of every one, at the
  // end of what was read at the latest).
  void tellDeviceChanges(bool all) REQUIRES(loopLock);
  void deliver(std::span<const std::uint8_t> bytes) override REQUIRES(loopLock);
  void handOn(std::span<const std::uint8_t> bytes) REQUIRES(loopLock);
  // Stopping.
  void handoverSynced(bool answered) REQUIRES(loopLock);
  void armTimer(std::chrono::milliseconds after) REQUIRES(loopLock);
  void finishStop() REQUIRES(loopLock);
  // Failure and teardown.
  void onConnectionEnded(int paErrno) override REQUIRES(loopLock);
  void fail(const Error& error) REQUIRES(loopLock);
  void endDelivery() REQUIRES(loopLock);
  void tornDown() REQUIRES(loopLock);

  pa_threaded_mainloop* loop_;
  pa_mainloop_api* api_;
  // What the recording was made to record; its start decides whether that follows the default.
  const RecordingRequest request_;
  StreamDelegate& delegate_;
  StreamSettings settings_;
  pa_sample_spec sampleSpec_;
  pa_channel_map channelMap_;
  AudioFormat format_;

  Phase phase_ GUARDED_BY(loopLock) = Phase::Idle;
  // What is let go of inside its own callbacks waits here for the loop's next turn. Before
  // everything that buries anything in it.
  LoopGraveyard graveyard_ GUARDED_BY(loopLock);
  RecordBuffer buffer_ GUARDED_BY(loopLock){static_cast<RecordBuffer::Sink&>(*this)};
  // Before the connection: the context's pending answers name it, so it must outlive them.
  DefaultOutputFollower follower_ GUARDED_BY(loopLock);
  // Made at the start when the output asked for is not the default.
  std::optional<RequestedOutput> requested_ GUARDED_BY(loopLock);
  // What the recording reads from: the follower or the output asked for; null until the start
  // has chosen.
  RecordingSource* source_ GUARDED_BY(loopLock) = nullptr;
  std::unique_ptr<ServerConnection> connection_ GUARDED_BY(loopLock);
  // The device changes still to be told, each once the recording has received up to its place.
  struct DeviceChange {
    CaptureTarget device;
    std::uint64_t position;
  };
  std::deque<DeviceChange> deviceChanges_ GUARDED_BY(loopLock);
  LoopTimer timer_ GUARDED_BY(loopLock);

  // How far the stop's handover must read: past what the server had taken from the source
  // when it answered the stop's query, and the settings' stopReadsPast beyond. Until then, the
  // stop waits for that fragment.
  std::uint64_t handoverAt_ GUARDED_BY(loopLock) = 0;
  bool awaitingFragment_ GUARDED_BY(loopLock) = false;
  OverflowWatch overflow_ GUARDED_BY(loopLock);
  LoopTimer overflowCheck_ GUARDED_BY(loopLock);

  StreamOutput* output_ GUARDED_BY(loopLock) = nullptr;
  SerialQueue* queue_ GUARDED_BY(loopLock) = nullptr;

  Completion startCompletion_ GUARDED_BY(loopLock);
  std::vector<Completion> stopCompletions_ GUARDED_BY(loopLock);
};

}  // namespace kavren::pulse
