// Outputs that open but cannot be written, or cannot be opened at all, as the process shows
// them: one "io" error, status 1, no crash and nothing else created. (Missing directories,
// directories and paths below a plain file are covered by the shell's process tests.)
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>

#include "support/recorder_run.h"
#include "support/temp_dir.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A directory holding one file, bind-mounted read-only onto itself in a mount namespace of
// this test process's own: a real read-only filesystem that nothing outside the process sees
// and that goes with it, whatever happens.
class ReadOnlyDirectory {
 public:
  ReadOnlyDirectory() {
    std::ofstream(dir_.file("old.wav"), std::ios::binary) << kOldContent;
    static const std::string namespaceProblem = [] {
      if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making mounts private: ") + std::strerror(errno);
      }
      return std::string();
    }();
    problem_ = namespaceProblem;
    const std::string path = dir_.path().string();
    if (problem_.empty() && ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      problem_ = std::string("bind mount: ") + std::strerror(errno);
    }
    if (problem_.empty()) {
      mounted_ = true;
      if (::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        problem_ = std::string("read-only remount: ") + std::strerror(errno);
      }
    }
  }
  ~ReadOnlyDirectory() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
  ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

  // Why no read-only filesystem could be made here, or empty.
  const std::string& problem() const { return problem_; }
  const TempDir& dir() const { return dir_; }

  static constexpr const char* kOldContent = "an older recording";

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string problem_;
};

struct ReadOnlyCase {
  const char* name;
  const char* file;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadOnlyFilesystemTest
    : public ::testing::TestWithParam<std::tuple<std::string, ReadOnlyCase>> {};

TEST_P(ReadOnlyFilesystemTest, IsAnOpenErrorAndChangesNothing) {
  const auto& [binary, c] = GetParam();
  ReadOnlyDirectory readOnly;
  if (!readOnly.problem().empty())
    GTEST_SKIP() << "no read-only mount here: " << readOnly.problem();
  TempDir cwd;
  ChildOptions options;
  options.workingDirectory = cwd.path().string();
  RecorderRun run(binary, {readOnly.dir().file(c.file)}, options);
  const std::optional<ExitStatus> status = run.finish();

  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "exit status 1");
  ASSERT_EQ(run.events.size(), 1U) << run.summary();
  EXPECT_EQ(run.events[0].value,
            json({{"event", "error"},
                  {"code", "io"},
                  {"message", "Cannot open output file"},
                  {"detail", "Read-only file system: " + readOnly.dir().file(c.file)}}));
  EXPECT_EQ(listing(readOnly.dir().path()), std::set<std::string>{"old.wav"});
  const std::vector<std::uint8_t> old = readBytes(readOnly.dir().file("old.wav"));
  EXPECT_EQ(std::string(old.begin(), old.end()), ReadOnlyDirectory::kOldContent);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Binaries, ReadOnlyFilesystemTest,
    ::testing::Combine(::testing::Values(kProduct, kSim),
                       ::testing::Values(ReadOnlyCase{"NewFile", "out.wav"},
                                         ReadOnlyCase{"ExistingFile", "old.wav"})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == kProduct ? "Product" : "Sim") +
             std::get<1>(info.param).name;
    });

TEST(UnwritableOutput, DevFullOpensThenFailsWithTheFirstAudio) {
  TempDir cwd;
  ChildOptions options;
  options.workingDirectory = cwd.path().string();
  RecorderRun run(kSim, {"/dev/full"}, options);
  const std::optional<ExitStatus> status = run.finish();

  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "exit status 1") << run.summary();
  ASSERT_EQ(run.events.size(), 2U) << run.summary();
  EXPECT_EQ(run.events[0].kind(), "started");
  EXPECT_EQ(run.events[1].value, json({{"event", "error"},
                                       {"code", "io"},
                                       {"message", "Cannot write output file"},
                                       {"detail", "No space left on device: /dev/full"}}));
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(UnwritableOutput, ADeviceWithoutAnEndIsStillAnOutput) {
  // Nothing to seek to in /dev/null; a host that wants only the levels can record there.
  RecorderRun run(kSim, {"/dev/null"});
  ASSERT_TRUE(run.waitFor("level"));
  run.child->write("stop\n");
  const std::optional<ExitStatus> status = run.finish();

  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "exit status 0") << run.summary();
  EXPECT_EQ(run.all("stopped").size(), 1U) << run.summary();
  EXPECT_EQ(run.all("error").size(), 0U) << run.summary();
}

}  // namespace
}  // namespace kavren::test
