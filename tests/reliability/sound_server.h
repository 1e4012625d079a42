// What the end-to-end tests share: a private sound server per test, a tone played into it,
// and the checks that a recording holds that tone whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kavren::test {

// Started in a directory of its own and stopped when the object goes, so tests run in
// parallel without hearing each other.
class SoundServer {
 public:
  SoundServer();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool running() const { return !address_.empty(); }
  // For the environment of a client: "PULSE_SERVER=...".
  std::string environment() const { return "PULSE_SERVER=" + address_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Plays a raw float32 stereo 48 kHz file into the default output and returns once the
  // server renders it at the player's pace.
  std::unique_ptr<ChildProcess> play(const std::string& rawPath);

 private:
  int pactl(const std::string& arguments) const;

  TempDir dir_;
  std::string address_;
};

// A sine of `frequency` at half of full scale on both channels for `seconds`, then half a
// second of silence (a player that ends drops what it has not played). Returns the path.
std::string writeTone(const std::string& path, double frequency, double seconds);

inline constexpr double kToneFrequency = 440;
// RMS of a sine at half of full scale.
inline constexpr double kToneRms = 0.35355;

// The recording is the tone and nothing else: its pitch and level, and no sample lost,
// repeated or zeroed. `samples` must exclude the converter's onset and fade. A failure also
// tells whether `player` ran dry, which would put the gap in what was played.
void expectWholeTone(std::span<const std::int16_t> samples, const std::string& what,
                     ChildProcess& player);

// Samples of a recording without the converter's onset at the start and, for a recording that
// was stopped, its fade at the end.
std::span<const std::int16_t> body(std::span<const std::int16_t> samples, bool stopped);

std::size_t highWaterKiB(pid_t pid);

}  // namespace kavren::test
