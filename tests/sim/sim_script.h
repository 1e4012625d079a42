// What the simulated capture service does: a script of content, start, stop and failure
// behaviour, and the buffers it delivers once running. Built in code by unit tests, or read
// from JSON by the simulator binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/system_audio.h"

namespace kavren::sim {

using Millis = std::chrono::milliseconds;

enum class Signal : std::uint8_t {
  Sine,
  Silence,
  Square,     // +amplitude / -amplitude, amplitude 1 is full scale
  RightSine,  // the sine in the last channel only, silence in the others
};

// Buffers a real platform can hand over and the core must cope with.
enum class Flaw : std::uint8_t {
  None,
  Invalid,       // isValid() false
  NoFormat,      // no format description
  NoBorrow,      // the audio cannot be borrowed
  ScreenOutput,  // delivered as OutputType::Screen
  BadLayout,     // the borrowed bytes do not hold whole frames of the declared format
};

enum class Pacing : std::uint8_t { RealTime, Fast };

// How a running stream dies on its own, as ScreenCaptureKit reports it.
struct StreamEnding {
  std::string domain = "SCStreamErrorDomain";
  long code = -3815;
  std::string description = "The stream stopped";
  // For this long after the end, new streams fail to start with the same error: the source
  // is still away.
  Millis gone{0};
  // The display listed first from then on (numbered from 1), when it changes.
  std::optional<int> mainDisplay;
};

struct Segment {
  AudioFormat format{48000, 2, SampleType::Float32, true};
  std::uint32_t framesPerBuffer = 1024;
  // Buffers in this segment; nothing means until the stream stops.
  std::optional<std::int64_t> count;
  Signal signal = Signal::Sine;
  double frequency = 440;
  double amplitude = 0.5;
  Pacing pacing = Pacing::RealTime;
  Flaw flaw = Flaw::None;
  // When set, the segment is a pause of this length in which nothing is delivered, as a
  // platform that sends nothing while nothing plays; the stream's clock runs on. A new stream
  // made during the pause waits for its end too.
  std::optional<Millis> pause;
  // When set, the segment delivers nothing and tells the delegate that the stream now records
  // the device of this name (empty: none is left), between the buffers before and after it.
  std::optional<std::string> device;
  // That device's id; its name when not set.
  std::optional<std::string> deviceId;
  // Told this many frames ahead of the new device's audio, as a backend that knows where the
  // change falls before it has delivered the old device's last audio: the next segments' first
  // this many frames are still the old device's.
  std::uint64_t framesAhead = 0;
  // When set, the platform dropped this much audio: the segment delivers silence of that
  // length in its format at once, as a backend catching up does, then tells the delegate.
  std::optional<Millis> lost;
  // When set, the stream that gets here dies with this error; a new stream goes on with the
  // next segment.
  std::optional<StreamEnding> end;
  // When set, the stream that gets here freezes for this long: nothing is delivered and its
  // clock runs on. A new stream goes on with the next segment at once. With `stallStopError`,
  // stopping the frozen stream fails with that description, as a dead stream's stop does.
  std::optional<Millis> stall;
  std::optional<std::string> stallStopError;
  // When set, the stream's clock jumps this far ahead without delay: the next buffer's
  // timestamp says that this much audio is missing.
  std::optional<Millis> skip;
};

enum class StopMode : std::uint8_t { Immediate, Delayed, Never };

// Fields left empty match any format.
struct FormatPattern {
  std::optional<double> sampleRate;
  std::optional<std::uint32_t> channelCount;
  std::optional<SampleType> sampleType;
  std::optional<bool> interleaved;

  bool matches(const AudioFormat& format) const;
};

struct Script {
  // Shareable content: an error, or this many displays, answered after the delay.
  std::optional<std::string> contentError;
  int displays = 1;
  Millis contentDelay{0};
  // Whether the content names its first display as the default.
  bool namesDefault = true;
  // Whether a recording starts with nothing listed, as the Linux backend's does: silence until
  // something to record appears.
  bool startsWithoutTarget = false;

  std::optional<std::string> addOutputError;

  std::optional<std::string> startError;
  Millis startDelay{0};

  StopMode stopMode = StopMode::Immediate;
  Millis stopDelay{0};
  // Buffers keep coming after stopCapture until the stop completes (or for good, if it never
  // does), as a platform that drains its own queues does.
  bool deliverDuringStop = false;

  std::vector<Segment> segments;

  // makeConverter refuses inputs matching any of these.
  std::vector<FormatPattern> refuse;
  // Converters that accept input but never produce a frame.
  bool zeroFrameConversions = false;

  // The running stream dies on its own this long after it started, unless it was stopped.
  std::optional<Millis> failAfter;
  std::string failDescription = "The stream stopped unexpectedly";

  // Not the service's but the recorder's: its heartbeat's first delay and interval, shortened
  // for a test of the heartbeat's timing.
  std::optional<Millis> heartbeat;
};

// One display, and 48 kHz stereo float 1024-frame buffers of a 440 Hz sine until stopped.
Script defaultScript();

// Throws nlohmann::json::exception or std::invalid_argument on a malformed script; unknown keys
// are errors, so that a misspelt option does not silently test the default.
Script parseScript(const nlohmann::json& json);
Script loadScript(const std::string& path);

}  // namespace kavren::sim
