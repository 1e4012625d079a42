// The layout of linear PCM audio, shared by the boundary, the converters and the recording
// format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavren {

enum class SampleType : std::uint8_t { Int16, Int32, Float32, Float64 };

constexpr std::size_t bytesPerSample(SampleType type) {
  switch (type) {
    case SampleType::Int16:
      return 2;
    case SampleType::Int32:
    case SampleType::Float32:
      return 4;
    case SampleType::Float64:
      return 8;
  }
  return 0;
}

// The layout of a stream of linear PCM audio. Equality decides whether the cached converter
// can be reused for the next buffer, so every field that changes how bytes are read is here.
struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  SampleType sampleType = SampleType::Float32;
  bool interleaved = true;

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace kavren
