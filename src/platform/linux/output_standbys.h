// A standby stream (monitor_standby.h) on the monitor of every output but the one the
// recording follows: opened when an output appears or stops being followed, closed when it
// goes away or becomes the followed one. Where the server keeps an output awake for any stream
// on its monitor (PipeWire), a standby is corked while its output has no players
// (standby_activity.h), so that an idle output can suspend.
//
// Threading: confined to the service's threaded main loop. Pending answers of the context name
// this object, so it must outlive the context.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/loop_graveyard.h"
#include "platform/linux/loop_timer.h"
#include "platform/linux/monitor_standby.h"
#include "platform/linux/standby_activity.h"

namespace kavren::pulse {

class OutputStandbys {
 public:
  // `followedMonitor` says which monitor the recording is on, whose output needs no standby;
  // asked on the loop thread.
  OutputStandbys(pa_mainloop_api* api, const MonitorFormat& format, std::size_t ringBytes,
                 MonitorStandby::Listener& listener, LoopGraveyard& graveyard,
                 std::function<std::string()> followedMonitor);
  OutputStandbys(const OutputStandbys&) = delete;
  OutputStandbys& operator=(const OutputStandbys&) = delete;

  // The recording is on another monitor now: from now on every output but that one has a
  // standby.
  void follow(pa_context* context) REQUIRES(loopLock);
  // An output appeared or went away (a change of the server's list of sinks).
  void sinkEvent(pa_subscription_event_type_t kind, std::uint32_t index) REQUIRES(loopLock);
  // From now on a standby reads only while its output may play something. The caller passes
  // on the players' events (playerEvent) and the server's changes (defaultMayChange).
  void corkIdle() REQUIRES(loopLock);
  // A player appeared, changed (moved to another output) or went away.
  void playerEvent(pa_subscription_event_type_t kind) REQUIRES(loopLock);
  // The server's default may have changed, and its players with it.
  void defaultMayChange() REQUIRES(loopLock);
  // The running standby on `sinkName`, if there is one.
  MonitorStandby* ready(const std::string& sinkName) REQUIRES(loopLock);
  // Adds a standby on `output` that goes on from `reader`, the recording's stream there until
  // now (MonitorStandby::resume).
  MonitorStandby& resume(std::uint32_t sinkIndex, const CaptureTarget& output,
                         std::unique_ptr<MonitorReader> reader, std::uint64_t from,
                         std::span<const std::uint8_t> read) REQUIRES(loopLock);
  // Whether the standby on `sinkName` has been opened and is not running yet.
  bool connecting(const std::string& sinkName) REQUIRES(loopLock);
  // Takes `standby` out of the set, for the recording to continue from; it reads from now on.
  std::unique_ptr<MonitorStandby> take(const MonitorStandby& standby) REQUIRES(loopLock);
  // Closes a standby that was taken; it is let go of on the loop's next turn.
  void discard(std::unique_ptr<MonitorStandby> standby) REQUIRES(loopLock);
  // Closes every standby; none opens again until follow().
  void end() REQUIRES(loopLock);

 private:
  static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
  static void onPlayerInfo(pa_context* context, const pa_sink_input_info* info, int eol,
                           void* self);
  void retire(std::size_t at) REQUIRES(loopLock);
  bool reads(std::uint32_t sinkIndex) const REQUIRES(loopLock);
  // Corks or wakes every standby by what is known now.
  void applyActivity() REQUIRES(loopLock);

  MonitorFormat format_;
  std::size_t ringBytes_;
  MonitorStandby::Listener& listener_;
  LoopGraveyard& graveyard_;
  std::function<std::string()> followedMonitor_;
  pa_context* context_ GUARDED_BY(loopLock) = nullptr;
  bool active_ GUARDED_BY(loopLock) = false;
  std::vector<std::unique_ptr<MonitorStandby>> standbys_ GUARDED_BY(loopLock);
  bool corksIdle_ GUARDED_BY(loopLock) = false;
  StandbyActivity activity_ GUARDED_BY(loopLock);
  // The players' list being answered: each player's output.
  std::vector<std::uint32_t> listing_ GUARDED_BY(loopLock);
  // Corks again the standbys woken only by a sign of a change.
  LoopTimer holdEnds_ GUARDED_BY(loopLock);
};

}  // namespace kavren::pulse
