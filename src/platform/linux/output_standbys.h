// A standby stream (monitor_standby.h) on the monitor of every output but the one the
// recording follows: opened when an output appears or stops being followed, closed when it
// goes away or becomes the followed one.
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
#include "platform/linux/monitor_standby.h"

namespace kavren::pulse {

class OutputStandbys {
 public:
  // `followedMonitor` says which monitor the recording is on, whose output needs no standby;
  // asked on the loop thread.
  OutputStandbys(const MonitorFormat& format, std::size_t ringBytes,
                 MonitorStandby::Listener& listener, LoopGraveyard& graveyard,
                 std::function<std::string()> followedMonitor);
  OutputStandbys(const OutputStandbys&) = delete;
  OutputStandbys& operator=(const OutputStandbys&) = delete;

  // The recording is on another monitor now: from now on every output but that one has a
  // standby.
  void follow(pa_context* context) REQUIRES(loopLock);
  // An output appeared or went away (a change of the server's list of sinks).
  void sinkEvent(pa_subscription_event_type_t kind, std::uint32_t index) REQUIRES(loopLock);
  // The running standby on `sinkName`, if there is one.
  MonitorStandby* ready(const std::string& sinkName) REQUIRES(loopLock);
  // Adds a standby on `output` that goes on from `reader`, the recording's stream there until
  // now (MonitorStandby::resume).
  MonitorStandby& resume(std::uint32_t sinkIndex, const CaptureTarget& output,
                         std::unique_ptr<MonitorReader> reader, std::uint64_t from,
                         std::span<const std::uint8_t> read) REQUIRES(loopLock);
  // Whether the standby on `sinkName` has been opened and is not running yet.
  bool connecting(const std::string& sinkName) REQUIRES(loopLock);
  // Takes `standby` out of the set, for the recording to continue from.
  std::unique_ptr<MonitorStandby> take(const MonitorStandby& standby) REQUIRES(loopLock);
  // Closes a standby that was taken; it is let go of on the loop's next turn.
  void discard(std::unique_ptr<MonitorStandby> standby) REQUIRES(loopLock);
  // Closes every standby; none opens again until follow().
  void end() REQUIRES(loopLock);

 private:
  static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
  void retire(std::size_t at) REQUIRES(loopLock);

  MonitorFormat format_;
  std::size_t ringBytes_;
  MonitorStandby::Listener& listener_;
  LoopGraveyard& graveyard_;
  std::function<std::string()> followedMonitor_;
  pa_context* context_ GUARDED_BY(loopLock) = nullptr;
  bool active_ GUARDED_BY(loopLock) = false;
  std::vector<std::unique_ptr<MonitorStandby>> standbys_ GUARDED_BY(loopLock);
};

}  // namespace kavren::pulse
