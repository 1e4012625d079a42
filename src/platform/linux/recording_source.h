// What a recording reads from: the default output, followed as it changes
// (default_output_follower.h), or one output asked for by name (requested_output.h). The source
// owns the record stream it reads (a MonitorReader whose listener and sink are the recording's),
// which the recording asks it for whenever it reads, and tells the recording two things only:
// that it took over a reader running already, and which device the audio is from, from which
// byte on.
//
// Threading: confined to the service's threaded main loop, like the recording.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/monitor_reader.h"
#include "platform/system_audio.h"

namespace kavren::pulse {

class RecordingSource {
 public:
  // The recording, told by its source. On the loop thread with the lock held.
  class Host {
   public:
    // The source's reader is now `reader`, which runs already (a standby's, taken over at a
    // change): a reader the source opens tells its own start, as readerReady.
    virtual void adopted(const MonitorReader& reader) REQUIRES(loopLock) = 0;
    // The audio is `device`'s (empty: no device's) from byte `position` on, as the recording's
    // buffer counts what it received.
    virtual void deviceChanged(const CaptureTarget& device, std::uint64_t position)
        REQUIRES(loopLock) = 0;

   protected:
    ~Host() = default;
  };

  virtual ~RecordingSource() = default;

  // Opens the recording's first record stream on `output`'s monitor; false if that could not
  // even be asked for.
  virtual bool open(pa_context* context, const pa_sink_info& output) REQUIRES(loopLock) = 0;
  // The current reader is running: the recording is under way.
  virtual void readerReady(MonitorReader& reader) REQUIRES(loopLock) = 0;
  // The server put the reader on another source, while the recording runs.
  virtual void readerMoved(MonitorReader& reader) REQUIRES(loopLock) = 0;
  // The reader ended while the recording runs, for `paErrno`: true if the source goes on
  // without it (its output went away), false if the recording has failed.
  virtual bool readerEnded(MonitorReader& reader, int paErrno) REQUIRES(loopLock) = 0;
  // The reader read what the server sent.
  virtual void readerRead() REQUIRES(loopLock) = 0;
  // The recording is stopping: whatever is being decided is decided with what has come.
  virtual void settle() REQUIRES(loopLock) = 0;
  // Nothing more is followed or reported; the reader stays, for the stop to read to its end.
  virtual void end() REQUIRES(loopLock) = 0;
  // Closes the reader: the recording is over.
  virtual void closeReader() REQUIRES(loopLock) = 0;
  // The reader the recording reads from now; null: none, silence stands in. A read may make
  // the source take another, so it is asked again after each.
  virtual MonitorReader* reader() const REQUIRES(loopLock) = 0;
};

// Makes a record stream on `monitorName` for a recording, whose `listener` and `sink` it tells;
// null if it could not even be asked for. ADJUST_LATENCY makes the source itself run at the
// fragment size, so the server wakes once per fragment instead of at whatever rate the device
// would pick, unless a player asks its output to render more often: PulseAudio sends every
// render on at once.
std::unique_ptr<MonitorReader> openRecordingReader(pa_context* context, const MonitorFormat& format,
                                                   const std::string& monitorName,
                                                   MonitorReader::Listener& listener,
                                                   MonitorReader::Sink& sink) REQUIRES(loopLock);

}  // namespace kavren::pulse
