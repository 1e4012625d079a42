/*
 * Builds a reader around the caller's listener and sink and starts connecting it to the named
 * monitor, handing ownership over only if that succeeds.
 */
#include "platform/linux/recording_source.h"

namespace kavren::pulse {

std::unique_ptr<MonitorReader> openRecordingReader(pa_context* context, const MonitorFormat& format,
                                                   const std::string& monitorName,
                                                   MonitorReader::Listener& listener,
                                                   MonitorReader::Sink& sink) {
  auto reader = std::make_unique<MonitorReader>(listener, sink);
  // A failed connect destroys the reader on return, so listener and sink must outlive this call
  // even then.
  if (!reader->connect(context, format, monitorName, PA_STREAM_ADJUST_LATENCY)) return nullptr;
  return reader;
}

}  // namespace kavren::pulse
