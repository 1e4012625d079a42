// How every record stream here is made: on an output's monitor, in the recording's sample
// format, one fragment at a time.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/pulse_handles.h"
#include "platform/linux/splice_point.h"
#include "platform/system_audio.h"

namespace kavren::pulse {

struct MonitorFormat {
  pa_sample_spec sampleSpec{};
  pa_channel_map channelMap{};
  std::size_t fragmentBytes = 0;
};

// A stream asked to connect to `monitorName`; null if it could not even be asked for. Its
// callbacks are the caller's to set, before the loop runs again. `flags` as
// pa_stream_connect_record takes them.
StreamPtr connectMonitor(pa_context* context, const MonitorFormat& format,
                         const std::string& monitorName, pa_stream_flags_t flags);

// The output a sink's answer describes, as the host is told of it.
CaptureTarget outputOf(const pa_sink_info& info);

// The stream's clock as its last timing answer gives it, for a stream that has read
// `readPosition` so far (read everything the server had sent before asking): the position of
// what its source captures now. A monitor's stream can be ahead of that (its output rendered
// ahead) or behind (the server still holds some). Nothing if the answer had no timing.
std::optional<StreamClock> readClock(pa_stream* stream, std::uint64_t readPosition,
                                     const pa_sample_spec& sampleSpec);

}  // namespace kavren::pulse
