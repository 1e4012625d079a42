// How exactly a host can place the recording on its own clock: it notes when each "level"
// line arrives, and the line's "samples" says how long the file was then. A click played at a
// time the host knows (the playback stream's own latency added to the moment it is queued)
// lands at some position P of the file; for each line i, arriving at A_i with S_i samples,
//
//   spread_i = A_i + (P - S_i) / 16000 - click time
//
// is how late the line arrives after the last of its samples played. The host's mapping of a
// file position is off by exactly this spread, so its spread over lines and runs is how exact
// that mapping is.
//
//   line_clock RECORDER [RUNS [silence|tone]]   (the server is PULSE_SERVER's; 8 runs)
//
// Around the click the player plays silence, or a quiet 400 Hz tone as speech would keep the
// output busy: the stream holds trailing silence back (up to a fragment) so that it can still
// cut it at a change of output, which delays lines over silence and not over sound.
// Prints every run's figures and then min / median / max over all lines, in milliseconds;
// KAVREN_LINE_CLOCK_LINES set prints every line too; KAVREN_LINE_CLOCK_PLAYER_MS sets the
// player's target latency (default 10 ms), which must not change the figures if the server
// reports the player's latency truly.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/wav_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPlayRate = 48000;
constexpr double kFileRate = 16000;
constexpr float kClick = 0.8F;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Played {
  Clock::time_point from;   // the first chunk was due to play
  Clock::time_point click;  // the click was due to play
  Clock::time_point until;  // the last chunk had played
};

// Plays silence (or the tone), a 2 ms step of +kClick `before` in, then silence for `after`;
// nothing when the server refused the stream.
std::optional<Played> playClick(std::chrono::milliseconds before, std::chrono::milliseconds after,
                                bool tone) {
  const pa_sample_spec playFormat{PA_SAMPLE_FLOAT32LE, kPlayRate, 2};
  // A small target length, as a call application asks for: what it writes plays soon after.
  const std::uint32_t chunkFrames = kPlayRate / 200;  // 5 ms
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  const char* playerMs = std::getenv("KAVREN_LINE_CLOCK_PLAYER_MS");
  const std::uint32_t targetFrames =
      playerMs != nullptr ? static_cast<std::uint32_t>(std::atoi(playerMs) * kPlayRate / 1000)
                          : 2 * chunkFrames;
  attr.tlength = static_cast<std::uint32_t>(std::size_t{targetFrames} * 2 * sizeof(float));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* player = pa_simple_new(nullptr, "line_clock", PA_STREAM_PLAYBACK, nullptr, "click",
                                    &playFormat, nullptr, &attr, &error);
  if (player == nullptr) {
    std::fprintf(stderr, "line_clock: cannot play: %s\n", pa_strerror(error));
    return std::nullopt;
  }
  // 400 Hz: two whole periods a chunk, so the chunks join without a step.
  std::vector<float> silence(std::size_t{chunkFrames} * 2, 0.0F);
  if (tone) {
    for (std::size_t f = 0; f < chunkFrames; ++f) {
      const double t = static_cast<double>(f) / kPlayRate;
      const auto x = static_cast<float>(0.05 * std::sin(2 * std::numbers::pi * 400.0 * t));
      silence[2 * f] = silence[2 * f + 1] = x;
    }
  }
  std::vector<float> click = silence;
  for (std::size_t i = 0; i < std::size_t{kPlayRate / 500} * 2; ++i) click[i] = kClick;

  // Everything written so far plays before the next chunk: the stream's latency is its wait.
  const auto dueNext = [&] {
    const Clock::time_point now = Clock::now();
    return now + std::chrono::microseconds(pa_simple_get_latency(player, &error));
  };
  const auto chunks = [&](std::chrono::milliseconds d) { return d.count() / 5; };
  Played played{};
  played.from = Clock::now();
  for (auto i = 0 * chunks(before); i < chunks(before); ++i) {
    pa_simple_write(player, silence.data(), silence.size() * sizeof(float), &error);
  }
  played.click = dueNext();
  pa_simple_write(player, click.data(), click.size() * sizeof(float), &error);
  for (auto i = 0 * chunks(after); i < chunks(after); ++i) {
    pa_simple_write(player, silence.data(), silence.size() * sizeof(float), &error);
  }
  played.until = dueNext();
  pa_simple_drain(player, &error);
  pa_simple_free(player);
  return played;
}

// The first sample at half the click's height: a step's midpoint survives the resampler's
// linear-phase filter where it was.
std::optional<std::size_t> clickPosition(const std::vector<std::int16_t>& samples) {
  const auto threshold = static_cast<int>(kClick * 32767 / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] > threshold) return i;
  }
  return std::nullopt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void printFigures(const char* what, std::vector<double> spreads) {
  if (spreads.empty()) {
    std::printf("%s: no lines\n", what);
    return;
  }
  const auto [lo, hi] = std::minmax_element(spreads.begin(), spreads.end());
  std::printf("%s: %zu lines, spread min %.1f ms, median %.1f ms, max %.1f ms\n", what,
              spreads.size(), *lo * 1000, median(spreads) * 1000, *hi * 1000);
}

struct Line {
  Clock::time_point at;
  std::int64_t samples;
};

// One recording with one click; the spreads of its level lines.
std::vector<double> measureOnce(const std::string& recorder, const std::string& wav, bool tone) {
  kavren::test::ChildProcess child(recorder, {wav});
  std::vector<Line> levels;
  bool flowing = false;
  const auto deadline = Clock::now() + 5s;
  while (!flowing && Clock::now() < deadline) {
    const std::optional<std::string> line = child.readLine(100ms);
    if (!line) continue;
    flowing = nlohmann::json::parse(*line, nullptr, false).value("event", "") == "level";
  }
  if (!flowing) {
    std::fprintf(stderr, "line_clock: the recorder delivers no audio\n");
    return {};
  }

  std::optional<Played> played;
  std::atomic<bool> done{false};
  std::thread player([&] {
    played = playClick(1500ms, 1500ms, tone);
    done = true;
  });
  // Lines are read as they come, so that their arrival times are the host's.
  std::optional<Clock::time_point> playedAt;
  while (!playedAt || Clock::now() < *playedAt + 1s) {
    if (done && !playedAt) playedAt = Clock::now();
    const std::optional<std::string> line = child.readLine(20ms);
    if (!line) continue;
    const Clock::time_point at = Clock::now();
    const nlohmann::json event = nlohmann::json::parse(*line, nullptr, false);
    if (event.value("event", "") == "level") levels.push_back({at, event.at("samples")});
  }
  player.join();
  child.write("stop\n");
  child.readRemainingLines(3s);
  child.wait(3s);

  const kavren::test::WavContents file = kavren::test::readWav(wav);
  const std::optional<std::size_t> position = clickPosition(file.samples);
  if (!played || !position) {
    std::fprintf(stderr, "line_clock: the click is not in the recording\n");
    return {};
  }
  const Clock::time_point clickAt = played->click;
  std::vector<double> spreads;
  for (const Line& l : levels) {
    // Only lines about what the player played, once it had filled its first fragment.
    if (l.at < played->from + 500ms || l.at > played->until) continue;
    if (std::getenv("KAVREN_LINE_CLOCK_LINES") != nullptr) {
      std::printf(
          "  line at %+.3f s from the click, %lld samples, spread %.1f ms\n",
          seconds(l.at - clickAt), static_cast<long long>(l.samples),
          1000 * (seconds(l.at - clickAt) +
                  (static_cast<double>(*position) - static_cast<double>(l.samples)) / kFileRate));
    }
    spreads.push_back(seconds(l.at - clickAt) +
                      (static_cast<double>(*position) - static_cast<double>(l.samples)) /
                          kFileRate);
  }
  return spreads;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: line_clock RECORDER [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 8;
  const bool tone = argc > 3 && std::string(argv[3]) == "tone";
  char dir[] = "/tmp/kavren-line-clock.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::vector<double> all;
  for (int run = 1; run <= runs; ++run) {
    const std::vector<double> spreads = measureOnce(argv[1], std::string(dir) + "/run.wav", tone);
    const std::string name = "run " + std::to_string(run);
    printFigures(name.c_str(), spreads);
    all.insert(all.end(), spreads.begin(), spreads.end());
  }
  printFigures(tone ? "all runs, over a tone" : "all runs, over silence", all);
  std::filesystem::remove_all(dir);
  return all.empty() ? 1 : 0;
}
