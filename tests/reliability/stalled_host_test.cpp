// A host that stops reading standard output for half a minute: the recorder must neither
// block its audio nor lose or tear an event line, and must not grow while it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/file_descriptor.h"
#include "support/process_memory.h"
#include "support/recorder_run.h"
#include "support/sound_server.h"
#include "support/tone.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStall = 30s;

bool isFiller(const std::string& line) {
  return line.find_first_not_of('#') == std::string::npos;
}

// Writes whole filler lines ("###...#\n", of every size down to the bare newline) until not
// even one byte fits, so that the recorder's next line finds the pipe full.
std::size_t fillPipe(int fd) {
  std::size_t written = 0;
  for (std::size_t size = 256; size >= 1; size /= 2) {
    const std::string line = std::string(size - 1, '#') + "\n";
    while (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      written += line.size();
    }
    if (errno != EAGAIN) ADD_FAILURE() << "filling the pipe: " << std::strerror(errno);
  }
  return written;
}

TEST(StalledHost, ThirtySecondsWithoutReadingLoseNeitherAudioNorEvents) {
  SoundServer server;
  ASSERT_TRUE(server.running());
  const auto player = server.play(writeTone(server.file("tone.f32"), kToneFrequency, 60));
  const std::string wavPath = server.file("stalled.wav");
  ChildOptions options = server.client();
  options.stdoutPipeBytes = 4096;  // the smallest pipe, one page
  // The filler below is ours, not the recorder's: it stays out of the log of event lines.
  options.isEventLine = [](const std::string& line) { return !isFiller(line); };
  RecorderRun run(kProduct, {wavPath}, options);
  const std::optional<Event> started = run.waitFor("started");
  ASSERT_TRUE(started);
  // From the first level line over the tone on, the file must grow with the wall clock: the
  // line says how much the file held when it was written. Before it, a player slow to start on
  // a busy machine leaves an idle output that renders nothing for a second or two.
  std::optional<Event> toneHeard;
  while ((toneHeard = run.waitFor("level")) && toneHeard->value.value("rms", 0.0) < 0.1) {
  }
  ASSERT_TRUE(toneHeard);

  // A second writer on the recorder's own standard output: the same pipe, opened afresh so
  // that O_NONBLOCK here leaves the recorder's end blocking.
  FileDescriptor extra(::open(("/proc/" + std::to_string(run.child->pid()) + "/fd/1").c_str(),
                              O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(extra.get(), 0) << std::strerror(errno);
  struct stat info {};
  ASSERT_EQ(::fstat(extra.get(), &info), 0);
  ASSERT_TRUE(S_ISFIFO(info.st_mode));
  const std::size_t filler = fillPipe(extra.get());
  ASSERT_GT(filler, 0U);

  const std::size_t hwmBefore = highWaterKiB(run.child->pid());
  const std::size_t ownBefore = privateKiB(run.child->pid());
  const auto fileBefore = std::filesystem::file_size(wavPath);
  std::size_t hwmDuring = hwmBefore;
  std::size_t ownDuring = ownBefore;
  const auto stallEnd = Clock::now() + kStall;
  while (Clock::now() < stallEnd) {
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(run.child->running()) << run.summary();
    hwmDuring = std::max(hwmDuring, highWaterKiB(run.child->pid()));
    ownDuring = std::max(ownDuring, privateKiB(run.child->pid()));
  }
  const auto fileAfter = std::filesystem::file_size(wavPath);
  std::printf(
      "VmHWM %zu kB before the stall, %zu kB at most during it; its own memory %zu kB, "
      "then %zu kB at most\n",
      hwmBefore, hwmDuring, ownBefore, ownDuring);
  RecordProperty("VmHWMBeforeKiB", static_cast<int>(hwmBefore));
  RecordProperty("VmHWMDuringKiB", static_cast<int>(hwmDuring));
  // The audio went on meanwhile, at its own pace.
  EXPECT_NEAR(static_cast<double>(fileAfter - fileBefore) / 32000, seconds(kStall), 0.5);
  // What waits for the host is about sixty short lines; nothing else may grow. A sanitizer's
  // shadow memory grows with every allocation, so it gets more room.
#ifdef KAVREN_SANITIZED
  constexpr std::size_t kGrowthKiB = 16 * 1024;
#else
  constexpr std::size_t kGrowthKiB = 1024;
#endif
  EXPECT_LT(ownDuring - ownBefore, kGrowthKiB) << "kB";

  // The host reads again: the filler, then every line the recorder held back, each whole.
  extra.reset();
  const std::size_t eventsBefore = run.events.size();
  std::size_t fillerLines = 0;
  const auto drainEnd = Clock::now() + 2s;
  while (Clock::now() < drainEnd) {
    const std::optional<std::string> line = run.child->readLine(100ms);
    if (!line) continue;
    // Lines interleave with the filler only whole: a torn line would be neither.
    if (isFiller(*line)) {
      ++fillerLines;
      continue;
    }
    run.record(*line);
  }
  EXPECT_GT(fillerLines, 0U);
  std::vector<double> levelAt;  // seconds of audio converted by each "level"
  std::size_t stats = 0;
  for (std::size_t i = eventsBefore; i < run.events.size(); ++i) {
    if (run.events[i].kind() == "level") {
      levelAt.push_back(run.events[i].value.value("samples", 0.0) / 16000);
    }
    stats += run.events[i].kind() == "stats" ? 1 : 0;
  }
  // One at the first delivery after each half second, as if the host had been reading all
  // along: every 0.6 s, one a fragment, but as far apart as the deliveries when a loaded server
  // sends them late (0.8 s apart, seen under TSan beside a build on two cores). So they are
  // counted against the audio they cover, which is the whole stall.
  ASSERT_GE(levelAt.size(), 2U) << run.summary();
  const double covered = levelAt.back() - levelAt.front();
  EXPECT_GE(covered, seconds(kStall) - 1.0) << run.summary();
  EXPECT_GE(static_cast<double>(levelAt.size()), covered / 1.0) << run.summary();
  EXPECT_LE(static_cast<double>(levelAt.size()), covered / 0.5 + 1) << run.summary();
  EXPECT_GE(stats, 5U) << run.summary();
  EXPECT_LE(stats, 7U) << run.summary();
  // And they come live again.
  const std::optional<Event> live = run.waitFor("level", 2s);
  ASSERT_TRUE(live);

  run.child->write("stop\n");
  const auto stopAt = Clock::now();
  const std::optional<ExitStatus> status = run.finish();
  ASSERT_TRUE(status) << run.summary();
  EXPECT_EQ(describe(*status), "exit status 0") << run.summary();
  const std::vector<Event> stopped = run.all("stopped");
  ASSERT_EQ(stopped.size(), 1U) << run.summary();
  EXPECT_EQ(run.all("error").size(), 0U) << run.summary();

  const WavContents wav = readWav(wavPath);
  ASSERT_EQ(wav.problem, "");
  EXPECT_EQ(static_cast<std::int64_t>(wav.samples.size()),
            stopped[0].value.at("samples").get<std::int64_t>());
  // No gap: as long as it ran since the tone was heard, to within one server fragment.
  const double heldAtTone = toneHeard->value.at("samples").get<double>() / 16000;
  EXPECT_NEAR(static_cast<double>(wav.samples.size()) / 16000 - heldAtTone,
              seconds(stopAt - toneHeard->at), 0.3);
  expectWholeTone(body(wav.samples, true), "the recording across the stall", *player);
}

}  // namespace
}  // namespace kavren::test
