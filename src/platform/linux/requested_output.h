// An output asked for by name, not the default: recorded from its own monitor and nothing else.
// The server moves the stream when the output goes away, onto whatever it picks, possibly a
// microphone: away from the output, what it reads is silence of its length, and the output's
// audio counts again once the stream is back on its monitor. An output of that name that appears
// again (a headset plugged back in) is where the stream is moved back to: the server would leave
// it where it put it.
//
// Threading: confined to the service's threaded main loop, like the recording.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/loop_graveyard.h"
#include "platform/linux/monitor_reader.h"
#include "platform/linux/record_buffer.h"
#include "platform/linux/recording_source.h"

namespace kavren::pulse {

class RequestedOutput final : public RecordingSource {
 public:
  // The readers it opens tell `listener` and read into `sink`.
  RequestedOutput(const MonitorFormat& format, RecordBuffer& buffer, LoopGraveyard& graveyard,
                  MonitorReader::Listener& listener, MonitorReader::Sink& sink, Host& host)
      : format_(format),
        buffer_(buffer),
        graveyard_(graveyard),
        listener_(listener),
        sink_(sink),
        host_(host) {}
  RequestedOutput(const RequestedOutput&) = delete;
  RequestedOutput& operator=(const RequestedOutput&) = delete;

  bool open(pa_context* context, const pa_sink_info& output) override REQUIRES(loopLock);
  void readerReady(MonitorReader&) override REQUIRES(loopLock) {}
  void readerMoved(MonitorReader& reader) override REQUIRES(loopLock);
  bool readerEnded(MonitorReader&, int) override REQUIRES(loopLock) { return false; }
  void readerRead() override REQUIRES(loopLock) {}
  void settle() override REQUIRES(loopLock) {}
  void end() override REQUIRES(loopLock) {}
  void closeReader() override REQUIRES(loopLock);
  MonitorReader* reader() const override REQUIRES(loopLock) { return reader_.get(); }

 private:
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* self);
  static void onAppearedSink(pa_context* context, const pa_sink_info* info, int eol, void* self);

  MonitorFormat format_;
  RecordBuffer& buffer_;
  LoopGraveyard& graveyard_;
  MonitorReader::Listener& listener_;
  MonitorReader::Sink& sink_;
  Host& host_;
  CaptureTarget output_ GUARDED_BY(loopLock);
  std::string monitorName_ GUARDED_BY(loopLock);
  std::unique_ptr<MonitorReader> reader_ GUARDED_BY(loopLock);
  bool away_ GUARDED_BY(loopLock) = false;
};

}  // namespace kavren::pulse
