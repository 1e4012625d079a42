// Known noise, and a recording of it mapped back onto it: which stretches of the noise the
// recording skipped and how much time it holds that the noise never had (silence put in,
// content repeated). A tone can say that something broke; noise says where and by how much,
// because every few milliseconds of it are unlike any other.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavren::test {

// Noise at 16 kHz whose content lies below 6 kHz, so that every resampler between a player and
// the recording passes it unchanged; `amplitude` is its RMS as a fraction of full scale.
std::vector<float> makeNoise(std::uint32_t seed, double seconds, double amplitude = 0.2);
// The same noise at 48 kHz, interleaved stereo float32, as a player sends it.
std::vector<float> upsampleForPlayer(std::span<const float> noise16k);
// Writes upsampleForPlayer(makeNoise(...)) as raw float32 for `pacat --format=float32le
// --rate=48000 --channels=2`; returns `path`.
std::string writeNoiseForPlayer(const std::string& path, std::uint32_t seed, double seconds,
                                double amplitude = 0.2);

struct NoiseBreak {
  double at = 0;        // seconds into the recording where the mapping changes
  double offset = 0;    // seconds into the noise where the recording left it there
  double skipped = 0;   // seconds of the noise missing there
  double inserted = 0;  // seconds of the recording there that are not the noise's next content
};

// A stretch of the recording that is the noise without a break: from `at` seconds into the
// recording on, the noise's seconds `from` to `to`.
struct NoiseSpan {
  double at = 0;
  double from = 0;
  double to = 0;
};

struct NoiseMapping {
  bool found = false;      // some of the recording is the noise at all
  double firstAt = 0;      // where in the recording the noise is first heard, in seconds
  double firstOffset = 0;  // which second of the noise that is
  double lastAt = 0;       // where it is last heard, in seconds of the recording
  double lastOffset = 0;   // which second of the noise that is
  double skipped = 0;      // total, seconds
  double inserted = 0;     // total, seconds, between the first and the last noise heard
  std::vector<NoiseBreak> breaks;
  std::vector<NoiseSpan> spans;  // in the order heard

  // Which second of the noise was heard `at` seconds into the recording (the end of the span
  // before it, in a gap); nothing before the noise is first heard.
  std::optional<double> offsetAt(double at) const;

  std::string describe() const;
};

// Seconds of the noise between `from` and `to` that some span of `heard` holds and no span of
// `held` does: what one recording lacks of what others had.
double heardButNotHeld(std::span<const NoiseSpan> heard, std::span<const NoiseSpan> held,
                       double from, double to);

// Maps a 16 kHz recording onto the noise it recorded, to within about 2 ms per break.
NoiseMapping mapOntoNoise(std::span<const std::int16_t> recording, std::span<const float> noise);

}  // namespace kavren::test
