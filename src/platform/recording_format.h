// What this program records: 16 kHz mono signed 16-bit PCM. The capture core asks the
// converters for it and the WAV writer describes it in its header, so it is named here once.
#pragma once

#include "platform/audio_format.h"

namespace kavren {

// The output sample rate, in Hz, of everything this program writes.
inline constexpr double SAMPLE_RATE = 16000.0;

inline constexpr AudioFormat kRecordingFormat{SAMPLE_RATE, 1, SampleType::Int16, true};

}  // namespace kavren
