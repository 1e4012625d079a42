// Keeps a record stream on the monitor of whatever output is the default: watches the server
// for a new default and continues the recording on its monitor.
//
// When the default changes, the server moves the players at once, and the new output renders
// what they had buffered (up to their latency) before any stream moved there afterwards could
// hear it. So every other output has a standby stream on its monitor (output_standbys.h); at
// a change the recording keeps the old stream's audio up to where its output's audio ended and
// goes on from where the standby's began (splice_point.h), and the standby becomes the
// recording's stream. Without a running standby there (an output that appeared a moment ago),
// the stream is moved, and the silence the old output rendered ahead for nobody is cut.
//
// The stream records an output's monitor and nothing else. When its output goes away the
// server moves it on its own, possibly onto a microphone: from that moment what it reads
// counts as silence, until it is back on the default output's monitor. With no output left,
// the stream is closed and a loop timer delivers silence at wall-clock pace, so the recording
// keeps its time; when an output appears and becomes the default, a new stream records it.
//
// PipeWire's server may leave this connection's view of the default on an old one for good,
// so there the default is also asked over connections made for the one question, and their
// answer believed when this connection's is stale (default_answers.h).
//
// Threading: confined to the service's threaded main loop, like the stream it serves.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/default_answers.h"
#include "platform/linux/default_probe.h"
#include "platform/linux/follower_decisions.h"
#include "platform/linux/loop_graveyard.h"
#include "platform/linux/loop_timer.h"
#include "platform/linux/monitor_reader.h"
#include "platform/linux/monitor_standby.h"
#include "platform/linux/output_standbys.h"
#include "platform/linux/pending_splice.h"
#include "platform/linux/probe_budget.h"
#include "platform/linux/pulse_handles.h"
#include "platform/linux/record_buffer.h"
#include "platform/linux/recording_source.h"
#include "platform/linux/server_connection.h"
#include "platform/linux/splice_point.h"
#include "platform/system_audio.h"

namespace kavren::pulse {

class DefaultOutputFollower final : public RecordingSource,
                                    private MonitorStandby::Listener,
                                    private DefaultProbe::Listener {
 public:
  // The readers it opens or takes over tell `listener` and read into `sink`, the recording's.
  // `server` says which server this is, and hears this connection's answers about it.
  DefaultOutputFollower(pa_mainloop_api* api, const MonitorFormat& format, ServerKind& server,
                        RecordBuffer& buffer, LoopGraveyard& graveyard,
                        MonitorReader::Listener& listener, MonitorReader::Sink& sink, Host& host);
  DefaultOutputFollower(const DefaultOutputFollower&) = delete;
  DefaultOutputFollower& operator=(const DefaultOutputFollower&) = delete;

  // Asks `context` for the server's changes. Nothing is followed before the first reader runs.
  void watch(pa_context* context) REQUIRES(loopLock);
  // Follows from now on, with no output at all yet: silence stands in until one becomes the
  // default.
  void beginWithoutOutput() REQUIRES(loopLock);

  bool open(pa_context* context, const pa_sink_info& output) override REQUIRES(loopLock);
  void readerReady(MonitorReader& reader) override REQUIRES(loopLock);
  void readerMoved(MonitorReader& reader) override REQUIRES(loopLock);
  bool readerEnded(MonitorReader& reader, int paErrno) override REQUIRES(loopLock);
  // A change in progress may now be able to decide.
  void readerRead() override REQUIRES(loopLock);
  void settle() override REQUIRES(loopLock);
  // Answers nothing more, closes the standbys, and brings the silence of an outputless stretch
  // up to now. The context's pending answers still name this object, so it must outlive the
  // context.
  void end() override REQUIRES(loopLock);
  void closeReader() override REQUIRES(loopLock);
  MonitorReader* reader() const override REQUIRES(loopLock) { return reader_.get(); }

 private:
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* self);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onPolledServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onServerInfoAgain(pa_context* context, const pa_server_info* info, void* self);
  static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
  static void onPlaceholderSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                    void* self);
  static void onOutputOfStream(pa_context* context, const pa_sink_info* info, int eol, void* self);
  static void onMoveDone(pa_context* context, int success, void* self);
  static void onDefaultDuringSplice(pa_context* context, const pa_sink_info* info, int eol,
                                    void* self);
  // The answer about the default output: `info` names it, or null when it went meanwhile.
  // `noOutputListed`: no answer named one, and the server's list of outputs is empty.
  void sinkAnswered(pa_context* context, const pa_sink_info* info, bool noOutputListed = false)
      REQUIRES(loopLock);
  // Asks the server to move the stream to `info`'s monitor.
  void moveTo(pa_context* context, const pa_sink_info& info) REQUIRES(loopLock);
  // The old output's clock answered, asked for at a change that moves the stream or, with
  // `forSplice`, at one onto a standby.
  void clockRead(const MonitorReader* reader, bool answered, bool forSplice) REQUIRES(loopLock);
  void silenceDue() REQUIRES(loopLock);
  void recheck() REQUIRES(loopLock);

  // Follows from now on, with the reader recording `monitorName`.
  void begin(const std::string& monitorName) REQUIRES(loopLock);
  // The reader died under it (the server kills a stream whose source goes away when it has
  // nowhere to move it), or a new one failed to open.
  void streamLost() REQUIRES(loopLock);
  // Opens a new reader on `monitorName`; begin() follows once it runs, streamLost() if it
  // fails first. False if it could not even be asked for.
  bool openReader(const std::string& monitorName) REQUIRES(loopLock);
  // Makes `reader`, running already, the one read from: a standby's, taken over at a change.
  void adopt(std::unique_ptr<MonitorReader> reader) REQUIRES(loopLock);
  // Reads what the server has sent so far into the recording's buffer, delivering nothing.
  void readSent() REQUIRES(loopLock);
  void standbyChanged(MonitorStandby& standby) override REQUIRES(loopLock);
  void probeAnswered(const std::string& sink) override REQUIRES(loopLock);
  // Follows `sink` (empty: no output) as the default output.
  void followDefault(const std::string& sink) REQUIRES(loopLock);
  // Probes when the last probe is long enough ago.
  void probeIfDue() REQUIRES(loopLock);
  // An event that may come with a change of default: probes now if allowed, else once the
  // events pause.
  void probeOnEvent() REQUIRES(loopLock);
  void probe() REQUIRES(loopLock);
  // Starts a change onto the ready standby of `sinkName`'s output, when there is one and the
  // stream is not already recording that output as it should; true if it did.
  bool spliceOntoStandbyOf(const std::string& sinkName) REQUIRES(loopLock);
  // `changedAt`: when the change was seen, if before now.
  void startSplice(MonitorStandby& standby, std::optional<pa_usec_t> changedAt = std::nullopt)
      REQUIRES(loopLock);
  // The old stream's reader, which read up to `oldRead`, goes on as the standby of the output
  // the default came back to, and the recording, on the other output's audio from `awayFrom`
  // on, continues there.
  void spliceBack(std::unique_ptr<MonitorReader> old, std::uint64_t from, std::uint64_t oldRead,
                  const PendingSplice::Return& back, std::uint64_t awayFrom) REQUIRES(loopLock);
  void trySplice(bool finalAnswer) REQUIRES(loopLock);
  // Where a stream the server moved along onto the standby's monitor has come to the same
  // audio as the standby (joinMovedAlong), once it has.
  std::optional<SplicePoint> movedAlongJoin(const MonitorStandby& standby) REQUIRES(loopLock);
  void completeSplice(const SplicePoint& point) REQUIRES(loopLock);
  void abandonSplice() REQUIRES(loopLock);
  // Continues on the standby of `sinkName` once it runs, or, when it does not run in time,
  // follows the default as if it had none.
  void awaitStandby(const std::string& sinkName) REQUIRES(loopLock);
  void standbyNotInTime() REQUIRES(loopLock);
  void stopAwaitingStandby() REQUIRES(loopLock);
  void askForDefault() REQUIRES(loopLock);
  // Adds the players' events to what the server is asked for.
  void watchPlayers() REQUIRES(loopLock);
  // Whether this server may leave a change of default unannounced, so that the default is
  // polled; nothing until this connection's first answer about the default, which the first
  // check after the start asks for.
  std::optional<bool> pollsDefault() const REQUIRES(loopLock);
  void recheckSoon(int times) REQUIRES(loopLock);
  void cutAhead() REQUIRES(loopLock);
  bool isMoveInFlight(const std::string& monitorName) const REQUIRES(loopLock);
  void unmute(const CaptureTarget& output, const std::string& monitorName) REQUIRES(loopLock);
  // Tells the recording its audio is `output`'s from `from` on.
  void reportMove(const CaptureTarget& output, const std::string& monitorName, std::uint64_t from)
      REQUIRES(loopLock);
  // The recording's audio comes from `monitorName` (empty: none) now, so its output needs no
  // standby.
  void recordOn(const std::string& monitorName) REQUIRES(loopLock);
  void goOutputless() REQUIRES(loopLock);
  bool withoutOutput() const REQUIRES(loopLock);

  // The changes of mode, each with the data its new mode keeps.
  // The one place the mode is set: delivery pauses while a change is deciding.
  void setMode(FollowerMode mode) REQUIRES(loopLock);
  // The server moved the stream on its own: what it reads from `from` on is held back.
  void enterUnsettled(std::uint64_t from) REQUIRES(loopLock);
  // Out of Unsettled, what was held back counting as silence.
  void muteUnsettledMove() REQUIRES(loopLock);
  void enterSplicing(PendingSplice splice) REQUIRES(loopLock);
  // Back to Steady; the standby is the caller's to continue on or discard.
  std::unique_ptr<MonitorStandby> leaveSplicing() REQUIRES(loopLock);
  // No output from `from` on: the silence timer runs.
  void startSilence(pa_usec_t from) REQUIRES(loopLock);
  void enterOpening(const CaptureTarget& output) REQUIRES(loopLock);
  // The new stream failed before it ran: back to no output.
  void openingFailed() REQUIRES(loopLock);
  // A stream runs again, after a stretch of no output; returns the output it was opened for.
  CaptureTarget leaveNoOutput() REQUIRES(loopLock);
  void addSilenceUpToNow() REQUIRES(loopLock);

  pa_mainloop_api* api_;
  MonitorFormat format_;
  // PipeWire's pulse server has been seen, on a loaded machine, not to announce a change of
  // default at all: there the default is asked about every check's interval, the standby's
  // ring holding more than that.
  ServerKind& server_;
  pa_sample_spec sampleSpec_;
  RecordBuffer& buffer_;
  LoopGraveyard& graveyard_;
  MonitorReader::Listener& listener_;
  MonitorReader::Sink& sink_;
  Host& host_;
  // The old stream's last audio at a splice, to tell a replay of it by.
  std::vector<std::uint8_t> oldRecent_ GUARDED_BY(loopLock);
  // The recording stream's fragment, which sets how long a change waits for its audio.
  pa_usec_t fragmentUsec_;
  OutputStandbys standbys_ GUARDED_BY(loopLock);
  pa_context* context_ GUARDED_BY(loopLock) = nullptr;
  // The recording's reader: on the followed output, or being opened on one while there was
  // none.
  std::unique_ptr<MonitorReader> reader_ GUARDED_BY(loopLock);
  bool following_ GUARDED_BY(loopLock) = false;

  // The monitor last asked for. Change events, their queries and moves are answered in order,
  // so comparing against the latest request (not where the stream is now) keeps a quick
  // a -> b -> a switch from ending on b.
  std::string wantedMonitor_ GUARDED_BY(loopLock);
  // The moves not yet answered, oldest first.
  struct Move {
    CaptureTarget output;
    std::string monitorName;
  };
  std::deque<Move> movesInFlight_ GUARDED_BY(loopLock);
  // The monitor the host was last told the recording is on: where the recording is, which
  // the standbys leave out. A change that ends on the default's monitor by a way nobody
  // reported (a change onto a standby abandoned after the server had moved the stream there
  // itself) is told when it is found.
  std::string reportedMonitor_ GUARDED_BY(loopLock);
  FollowerMode mode_ GUARDED_BY(loopLock) = FollowerMode::Steady;
  // Unsettled: where the server's move came. What was read from here on is held back
  // undelivered, then muted, or kept as the old output's audio still on its way when the move
  // went onto the new output's monitor.
  std::uint64_t unsettledFrom_ GUARDED_BY(loopLock) = 0;
  // Opening: the output the new stream is being made for.
  CaptureTarget opening_ GUARDED_BY(loopLock);
  // NoOutput and Opening: the silence timer runs, from `silenceFrom_` on.
  pa_usec_t silenceFrom_ GUARDED_BY(loopLock) = 0;
  std::uint64_t silenceGiven_ GUARDED_BY(loopLock) = 0;
  LoopTimer silenceTimer_ GUARDED_BY(loopLock);
  // Asks about the default again a while after a change, in case the answers that came did
  // not bring the stream there (a move the server refused): nothing else would, since the
  // server moves none of these streams on its own at a change of default.
  LoopTimer recheck_ GUARDED_BY(loopLock);
  int rechecksLeft_ GUARDED_BY(loopLock) = 0;
  // There, the own connection's view of the default may stay on an old one: probes tell.
  DefaultAnswers answers_ GUARDED_BY(loopLock);
  DefaultProbe probe_ GUARDED_BY(loopLock);
  pa_usec_t probedAt_ GUARDED_BY(loopLock) = 0;
  ProbeBudget eventProbes_ GUARDED_BY(loopLock);
  // An event's probe the budget refused, sent once the events pause.
  LoopTimer deferredProbe_ GUARDED_BY(loopLock);
  // With no default named, the output whose monitor the stream is on has been found.
  bool placeholderMatched_ GUARDED_BY(loopLock) = false;
  bool outputListed_ GUARDED_BY(loopLock) = false;  // the list so far held an output

  // The old output's clock, read once at a change of default: a move cuts what was read
  // beyond it, a splice finds the change in the old stream by it.
  //
  // The old output's rendered-ahead silence may arrive before the server announces the new
  // default or only after the query that follows (the server renders it on a thread of its
  // own), so at a move what was read beyond the clock is counted on up to the server's answer
  // to the move. The server sends nothing from the new output before that answer, and in every
  // switch measured the old output's silence had come by then.
  struct OldClock {
    std::int64_t aheadBytes;  // how far the stream had read beyond the clock; negative: behind
    std::uint64_t received;   // what it had read by then
    pa_usec_t at;
    StreamClock streamClock() const {
      return clockOf(aheadBytes, received, static_cast<std::int64_t>(at));
    }
  };
  struct PendingCut {
    OldClock clock;
    pa_usec_t movedAt;  // when the move was asked for: the new output covers the time from here
    std::size_t cutBytes;
  };
  std::optional<OldClock> oldClock_ GUARDED_BY(loopLock);
  std::optional<PendingCut> pendingCut_ GUARDED_BY(loopLock);

  // Splicing: the change onto a standby, from the moment it is seen until the splice is chosen.
  PendingSplice splice_ GUARDED_BY(loopLock);
  LoopTimer spliceDeadline_ GUARDED_BY(loopLock);
  // The output whose standby, just opened, the recording waits for, and the one whose standby
  // did not run in time, which is not waited for again.
  std::string awaitedStandby_ GUARDED_BY(loopLock);
  std::string notAwaitedAgain_ GUARDED_BY(loopLock);
  LoopTimer standbyWait_ GUARDED_BY(loopLock);
};

}  // namespace kavren::pulse
