// Keeps a record stream on the monitor of whatever output is the default: watches the server
// for a new default, finds its monitor, moves the stream there, and cuts the silence the old
// output rendered ahead for nobody.
//
// Threading: confined to the service's threaded main loop, like the stream it serves.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/linux/record_buffer.h"
#include "platform/system_audio.h"

namespace kavren::pulse {

class DefaultOutputFollower {
 public:
  // The stream being followed. Called on the loop thread with the lock held.
  class Client {
   public:
    // Reads what the server has sent so far into the record buffer, delivering nothing.
    virtual void readSent() = 0;
    // The stream now records `output`'s monitor.
    virtual void didMoveTo(const CaptureTarget& output) = 0;

   protected:
    ~Client() = default;
  };

  DefaultOutputFollower(const pa_sample_spec& sampleSpec, RecordBuffer& buffer, Client& client);
  DefaultOutputFollower(const DefaultOutputFollower&) = delete;
  DefaultOutputFollower& operator=(const DefaultOutputFollower&) = delete;

  // Asks `context` for the server's changes. Nothing is followed before begin().
  void watch(pa_context* context);
  // Follows from now on, with `stream` recording `monitorName`.
  void begin(pa_stream* stream, const std::string& monitorName);
  // Answers nothing more. The context's pending answers still name this object, so it must
  // outlive the context.
  void end();

 private:
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* self);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
  static void onStreamMoved(pa_stream* raw, void* self);
  static void onClockRead(pa_stream* raw, int success, void* self);
  static void onMoveDone(pa_context* context, int success, void* self);

  void askForDefault();
  void cutAhead();

  pa_sample_spec sampleSpec_;
  RecordBuffer& buffer_;
  Client& client_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool following_ = false;

  // The monitor last asked for. Change events, their queries and moves are answered in order,
  // so comparing against the latest request (not where the stream is now) keeps a quick
  // a -> b -> a switch from ending on b.
  std::string wantedMonitor_;
  // The outputs of the moves not yet answered, oldest first.
  std::deque<CaptureTarget> movesInFlight_;

  // The old output's rendered-ahead silence may arrive before the server announces the new
  // default or only after the query that follows (the server renders it on a thread of its
  // own), so the old output's clock is read once, when the default changes, and what was read
  // beyond it is counted on up to the server's answer to the move. The server sends nothing
  // from the new output before that answer, and in every switch measured the old output's
  // silence had come by then.
  struct OldClock {
    std::int64_t aheadBytes;  // how far the stream had read beyond the clock; negative: behind
    std::uint64_t received;   // what it had read by then
    pa_usec_t at;
  };
  struct PendingCut {
    OldClock clock;
    pa_usec_t movedAt;  // when the move was asked for: the new output covers the time from here
    std::size_t cutBytes;
  };
  std::optional<OldClock> oldClock_;
  std::optional<PendingCut> pendingCut_;
};

}  // namespace kavren::pulse
