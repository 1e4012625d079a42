// Writes the soak signal to standard output as raw float32 stereo at 48 kHz for pacat: the
// given number of seconds, then two seconds of silence, since pacat drops what it has not yet
// played when it ends.
//
//   soak_play SECONDS | pacat --raw --format=float32le --rate=48000 --channels=2
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "reliability/soak_signal.h"

namespace {

constexpr std::int64_t kRate = 48000;
constexpr std::int64_t kChunkFrames = 4800;

bool writeAll(const std::vector<float>& chunk) {
  const auto* bytes = reinterpret_cast<const char*>(chunk.data());
  std::size_t left = chunk.size() * sizeof(float);
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the player has gone
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const std::int64_t frames = std::atoll(argv[1]) * kRate;
  const std::int64_t total = frames + 2 * kRate;
  std::vector<float> chunk;
  for (std::int64_t start = 0; start < total; start += kChunkFrames) {
    chunk.clear();
    for (std::int64_t n = start; n < std::min(start + kChunkFrames, total); ++n) {
      double value = 0;
      if (n < frames) {
        for (const kavren::soak::Tone& tone : kavren::soak::kTones) {
          value += tone.amplitude * std::sin(kavren::soak::toneAngle(tone, n, kRate));
        }
      }
      chunk.push_back(static_cast<float>(value));
      chunk.push_back(static_cast<float>(value));
    }
    if (!writeAll(chunk)) return 0;
  }
  return 0;
}
