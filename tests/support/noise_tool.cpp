// Known noise from the command line, for measuring a recording by hand or from a script:
//
//   noise_tool write FILE SEED SECONDS   raw float32 48 kHz stereo, for pacat
//   noise_tool map WAV SEED SECONDS      where the noise is in a 16 kHz recording of it
//   noise_tool map-raw RAW SEED SECONDS  the same for raw s16le 16 kHz mono (pacat --record --raw)
//
// `map` prints one line (noise_map.h's description) and exits 0 when the noise was found.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/noise_map.h"
#include "support/wav_reader.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: noise_tool write FILE SEED SECONDS | map WAV SEED SECONDS\n");
    return 2;
  }
  const std::string verb = argv[1];
  const auto seed = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const double seconds = std::strtod(argv[4], nullptr);
  if (verb == "write") {
    kavren::test::writeNoiseForPlayer(argv[2], seed, seconds);
    return 0;
  }
  std::vector<std::int16_t> samples;
  if (verb == "map") {
    kavren::test::WavContents wav = kavren::test::readWav(argv[2]);
    if (!wav.problem.empty()) {
      std::fprintf(stderr, "noise_tool: %s: %s\n", argv[2], wav.problem.c_str());
      return 2;
    }
    samples = std::move(wav.samples);
  } else if (verb == "map-raw") {
    const std::vector<std::uint8_t> bytes = kavren::test::readBytes(argv[2]);
    samples.resize(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  } else {
    return 2;
  }
  const kavren::test::NoiseMapping mapping =
      kavren::test::mapOntoNoise(samples, kavren::test::makeNoise(seed, seconds));
  std::printf("%s\n", mapping.describe().c_str());
  return mapping.found ? 0 : 1;
}
