#include "reliability/sound_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numbers>

#include "support/player_underruns.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

const std::string kServerScript = KAVREN_PULSE_SERVER_SCRIPT;

std::string quoted(const std::string& text) {
  std::string q = "'";
  for (const char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) text += chunk;
    ::pclose(pipe);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

SoundServer::SoundServer() {
  address_ = output("sh " + quoted(kServerScript) + " start " + quoted(dir_.file("server")));
  if (address_.rfind("unix:", 0) != 0) {
    ADD_FAILURE() << "the private sound server did not start: " << address_;
    address_.clear();
  }
}

SoundServer::~SoundServer() {
  std::system(("sh " + quoted(kServerScript) + " stop " + quoted(dir_.file("server"))).c_str());
}

int SoundServer::pactl(const std::string& arguments) const {
  return std::system(("PULSE_SERVER=" + quoted(address_) + " pactl " + arguments).c_str());
}

std::unique_ptr<ChildProcess> SoundServer::play(const std::string& rawPath) {
  ChildOptions options;
  options.environment = {environment()};
  // Enough buffer that a loaded machine does not starve the player: asked for in large
  // requests, the server queues 250-450 ms of it beyond the 50 ms the null output renders
  // ahead. Stopped for 200 ms, neither the player nor the server makes it run dry; at 100 ms
  // alone (20-70 ms queued) every stop of 100 ms did, and so once did sixteen sanitized
  // recorders starting together. 500 ms alone would render 230 ms ahead, and every recording
  // would hold that much more than its span between "started" and the stop. Verbose, so that
  // the player reports each underrun.
  auto player = std::make_unique<ChildProcess>(
      "/usr/bin/pacat",
      std::vector<std::string>{"-v", "--playback", "--raw", "--format=float32le", "--rate=48000",
                               "--channels=2", "--latency-msec=500", "--process-time-msec=200",
                               rawPath},
      options);
  // An idle null output sleeps two seconds between renders and keeps that period until it
  // next wakes, even with a player connected; a recorder arriving meanwhile hears nothing
  // until then. Suspending and resuming it starts it again at the player's pace.
  EXPECT_EQ(pactl("suspend-sink kavren_a 1"), 0);
  EXPECT_EQ(pactl("suspend-sink kavren_a 0"), 0);
  return player;
}

std::string writeTone(const std::string& path, double frequency, double seconds) {
  std::ofstream file(path, std::ios::binary);
  constexpr double kRate = 48000;
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> all;
  all.reserve(2 * (frames + 24000));
  for (std::size_t n = 0; n < frames + 24000; ++n) {
    const double t = static_cast<double>(n) / kRate;
    const auto value =
        n < frames ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * t))
                   : 0.0f;
    all.push_back(value);
    all.push_back(value);
  }
  file.write(reinterpret_cast<const char*>(all.data()),
             static_cast<std::streamsize>(all.size() * sizeof(float)));
  return path;
}

std::span<const std::int16_t> body(std::span<const std::int16_t> samples, bool stopped) {
  const std::size_t onset = 800;
  const std::size_t fade = stopped ? 800 : 0;
  if (samples.size() <= onset + fade) return {};
  return samples.subspan(onset, samples.size() - onset - fade);
}

void expectWholeTone(std::span<const std::int16_t> samples, const std::string& what,
                     ChildProcess& player) {
  SCOPED_TRACE(what + "; the player ran dry " + std::to_string(playerUnderruns(player)) + " times");
  ASSERT_GT(samples.size(), 1600U) << "less than a tenth of a second of audio";
  EXPECT_NEAR(dominantFrequency(samples, 16000), kToneFrequency, 5);
  EXPECT_NEAR(zeroCrossingFrequency(samples, 16000), kToneFrequency, 1);
  EXPECT_NEAR(rms(samples), kToneRms, 0.01);
  // One sample missing or repeated moves the next by up to 17% of full scale.
  EXPECT_LT(worstSineGlitch(samples, kToneFrequency, 16000), 0.005);
  // The tone crosses zero at 2800 steps a sample: a run of near-silence is a gap.
  EXPECT_LE(longestQuietRun(samples, 64), 2U);
}

std::size_t highWaterKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::size_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace kavren::test
