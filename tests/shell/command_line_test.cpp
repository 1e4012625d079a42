// The command line as a person at a terminal and a host both use it: the exact option words
// print and exit without touching a file or the sound server, and everything else in the first
// place is the output path, however much it looks like an option.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wav_reader.h"

namespace kavren::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kProduct = KAVREN_BINARY;
const std::string kSim = KAVREN_SIM_BINARY;
const std::string kVersionLine = std::string("kavren-sysaudio ") + KAVREN_VERSION + "\n";

struct Printed {
  std::string out;
  std::string err;
  std::string status;
  bool cwdEmpty = false;
};

// Runs the product in an empty directory with a sound server that does not exist, so that a
// capture it started would fail loudly (status 2) instead of passing unnoticed. Standard input
// stays open: an option must not wait for it.
Printed runProduct(const std::vector<std::string>& args) {
  TempDir cwd;
  ChildOptions options;
  options.workingDirectory = cwd.path().string();
  options.environment = {"PULSE_SERVER=unix:" + cwd.file("no-server")};
  options.isEventLine = [](const std::string&) { return false; };
  ChildProcess child(kProduct, args, options);
  Printed printed;
  for (const std::string& line : child.readRemainingLines(5s)) printed.out += line + "\n";
  const std::optional<ExitStatus> status = child.wait(2s);
  printed.status = status ? describe(*status) : "still running";
  printed.err = child.stderrText();
  printed.cwdEmpty = std::filesystem::is_empty(cwd.path());
  return printed;
}

struct OptionCase {
  std::vector<std::string> args;
  bool help;  // otherwise the version
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << "'" << a << "' ";
}

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, PrintsToStandardOutputAndExitsWithoutRecording) {
  const Printed printed = runProduct(GetParam().args);
  EXPECT_EQ(printed.status, "exit status 0");
  EXPECT_EQ(printed.err, "");
  EXPECT_TRUE(printed.cwdEmpty);
  if (GetParam().help) {
    EXPECT_EQ(printed.out.rfind("usage: kavren-sysaudio <output.wav>\n", 0), 0U) << printed.out;
    EXPECT_EQ(printed.out, runProduct({"--help"}).out);
  } else {
    EXPECT_EQ(printed.out, kVersionLine);
  }
}

INSTANTIATE_TEST_SUITE_P(Words, OptionTest,
                         ::testing::Values(OptionCase{{"--help"}, true}, OptionCase{{"-h"}, true},
                                           OptionCase{{"--version"}, false},
                                           // Only the first argument is looked at.
                                           OptionCase{{"--help", "out.wav"}, true},
                                           OptionCase{{"--version", "--help"}, false}));

// What a reader of the help needs to drive the recorder without the manual at hand.
TEST(Help, NamesEveryEventEveryStatusAndTheDocumentation) {
  const std::string out = runProduct({"--help"}).out;
  for (const char* word :
       {"stop", "started", "level", "stats", "warning", "device", "stopped", "error", "noaudio",
        "overflow", "usage", "io", "permission", "capture", "man kavren-sysaudio", "README"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word << " missing from:\n" << out;
  }
  for (int status = 0; status <= 3; ++status) {
    EXPECT_NE(out.find("\n  " + std::to_string(status) + "  "), std::string::npos)
        << "status " << status << " missing from:\n"
        << out;
  }
}

// A host may pass any path; one that merely resembles an option still records, under exactly
// that name.
class PathLikeAnOptionTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PathLikeAnOptionTest, Records) {
  TempDir cwd;
  ChildOptions options;
  options.workingDirectory = cwd.path().string();
  ChildProcess child(kSim, {GetParam()}, options);
  bool started = false;
  while (const std::optional<std::string> line = child.readLine(5s)) {
    const json event = json::parse(*line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "started") {
      started = true;
      break;
    }
  }
  ASSERT_TRUE(started) << child.stderrText();
  child.write("stop\n");
  child.readRemainingLines(5s);
  const std::optional<ExitStatus> status = child.wait(2s);
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "exit status 0");
  EXPECT_EQ(readWav(cwd.file(GetParam())).problem, "");
}

INSTANTIATE_TEST_SUITE_P(FirstArguments, PathLikeAnOptionTest,
                         ::testing::Values("--HELP", "-help", "--help=1", "--version2", "-V", "-",
                                           "--", "-h.wav", " --help"),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace kavren::test
