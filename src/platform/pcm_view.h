// Checking borrowed audio against the format it claims, before any converter reads it.
#pragma once

#include <optional>

#include "platform/system_audio.h"

namespace kavren {

// A view when `buffers` hold whole frames of `format` (one interleaved buffer, or one buffer
// per channel of equal size); nothing otherwise.
std::optional<PcmView> makePcmView(const AudioFormat& format, AudioBufferList buffers);

}  // namespace kavren
