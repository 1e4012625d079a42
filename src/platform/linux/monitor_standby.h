// A record stream on the monitor of an output the recording does not follow, keeping its
// newest audio, so that a change of the default output to it can continue from the moment the
// old output's audio ended (splice_point.h) instead of from wherever a stream moved there
// afterwards would start.
//
// Threading: confined to the service's threaded main loop, like every stream of it.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <memory>

#include "platform/linux/monitor_reader.h"
#include "platform/linux/splice_point.h"
#include "platform/linux/standby_ring.h"
#include "platform/system_audio.h"

namespace kavren::pulse {

class MonitorStandby final : private MonitorReader::Listener, private MonitorReader::Sink {
 public:
  // Hears of what a standby read, its clock's answer, and its end. Called on the loop thread
  // with the lock held, inside the stream's callbacks: a standby that ends must not be
  // destroyed there.
  class Listener {
   public:
    virtual void standbyChanged(MonitorStandby& standby) REQUIRES(loopLock) = 0;

   protected:
    ~Listener() = default;
  };

  // `ringBytes`: how much of its newest audio it keeps.
  MonitorStandby(std::uint32_t sinkIndex, CaptureTarget output, std::string monitorName,
                 const MonitorFormat& format, std::size_t ringBytes, Listener& listener);
  MonitorStandby(const MonitorStandby&) = delete;
  MonitorStandby& operator=(const MonitorStandby&) = delete;

  // Connects to the monitor, reading or corked; false if that could not even be asked for.
  bool open(pa_context* context, bool reading) REQUIRES(loopLock);
  // Reads the monitor, or stops the server's sending so that an idle output can suspend.
  // What a corked standby misses is time its output played nothing.
  void setReading(bool reading) REQUIRES(loopLock);
  // Takes over `reader`, running on the monitor already, instead: the recording's stream
  // stands by on its output once the recording went elsewhere. `read` is what it read last,
  // up to here, from position `from` on; its later reads go on from there.
  void resume(std::unique_ptr<MonitorReader> reader, std::uint64_t from,
              std::span<const std::uint8_t> read) REQUIRES(loopLock);
  // Disconnects the stream; nothing more is heard from it. The stream itself goes with this
  // object, which may be inside one of its callbacks now.
  void close() REQUIRES(loopLock);
  ~MonitorStandby() = default;

  std::uint32_t sinkIndex() const { return sinkIndex_; }
  const CaptureTarget& output() const { return output_; }
  const std::string& monitorName() const { return monitorName_; }
  // Running on its output's monitor: a stream the server moved elsewhere (its output went
  // away) has nothing to give.
  bool ready() const REQUIRES(loopLock) { return ready_ && !ended_; }
  // Opened, and not running yet.
  bool connecting() const REQUIRES(loopLock) { return !ready_ && !ended_; }
  bool ended() const REQUIRES(loopLock) { return ended_; }
  const StandbyRing& ring() const REQUIRES(loopLock) { return ring_; }

  // Asks for the stream's clock; the answer comes to the listener as clock().
  void askClock() REQUIRES(loopLock);
  const std::optional<StreamClock>& clock() const REQUIRES(loopLock) { return clock_; }
  // Reads what the server has sent so far into the ring.
  void readSent() REQUIRES(loopLock);

  // Hands the reader over: it becomes the recording's, whose next read goes on from
  // ring().end(), once the new owner attaches to it. Nothing more reaches the ring.
  std::unique_ptr<MonitorReader> handOver() REQUIRES(loopLock);

 private:
  void readerReady(MonitorReader& reader) override REQUIRES(loopLock);
  void readerRead(MonitorReader& reader, std::size_t bytes) override REQUIRES(loopLock);
  void readerMoved(MonitorReader& reader) override REQUIRES(loopLock);
  void readerEnded(MonitorReader& reader, int paErrno) override REQUIRES(loopLock);
  void add(const void* data, std::size_t bytes) override REQUIRES(loopLock);
  void clockAnswered(bool answered) REQUIRES(loopLock);
  void dateFirstAudio() REQUIRES(loopLock);
  void end() REQUIRES(loopLock);
  void applyReading() REQUIRES(loopLock);

  std::uint32_t sinkIndex_;
  CaptureTarget output_;
  std::string monitorName_;
  Listener& listener_;
  MonitorFormat format_;
  StandbyRing ring_ GUARDED_BY(loopLock);
  std::unique_ptr<MonitorReader> reader_ GUARDED_BY(loopLock);
  bool ready_ GUARDED_BY(loopLock) = false;
  bool ended_ GUARDED_BY(loopLock) = false;
  bool reading_ GUARDED_BY(loopLock) = true;
  // What the server was last asked: a stream that is not ready yet cannot be asked.
  bool corked_ GUARDED_BY(loopLock) = false;
  pa_usec_t corkedAt_ GUARDED_BY(loopLock) = 0;
  std::optional<StreamClock> clock_ GUARDED_BY(loopLock);
  // The clock was asked for before any audio came; it is read off the first audio instead.
  bool clockAtFirstAudio_ GUARDED_BY(loopLock) = false;
};

}  // namespace kavren::pulse
