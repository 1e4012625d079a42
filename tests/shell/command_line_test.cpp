// The command line as a person at a terminal and a host both use it: the exact option words
// print and exit without touching a file or the sound server, any other first argument that
// begins with "-" is a usage error, and "--" makes the next argument the path whatever it is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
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

// The words that open the entries of a list of options: in the help, the lines indented by two
// spaces after "Options"; in the manual page, the lines after each ".TP" of OPTIONS, where
// every dash is escaped.
std::set<std::string> optionWords(const std::string& text, const std::string& listStart,
                                  bool manPage) {
  std::set<std::string> words;
  std::istringstream in(text.substr(std::min(text.find(listStart), text.size())));
  std::string line;
  std::getline(in, line);
  bool entry = false;
  while (std::getline(in, line) && !(manPage ? line.starts_with(".SH") : line.empty())) {
    const bool head = manPage ? entry : line.starts_with("  -");
    entry = line == ".TP";
    if (!head) continue;
    if (!manPage) line = line.substr(0, line.find("   ", 2));  // the words, not what they do
    std::istringstream tokens(std::regex_replace(line, std::regex(R"([",]|\\f[BIRP])"), " "));
    for (std::string word; tokens >> word;) {
      word = std::regex_replace(word, std::regex(R"(\\-)"), "-");
      if (word.starts_with("-")) words.insert(word);
    }
  }
  return words;
}

// Everything the command line takes, in --help and in the manual page, so that a person finds
// every option wherever they look.
TEST(Help, AndTheManualPageListEveryOption) {
  const std::set<std::string> options = {"-h",       "--help",         "--version",
                                         "--device", "--list-devices", "--"};
  EXPECT_EQ(optionWords(runProduct({"--help"}).out, "Options", false), options);
  std::ifstream page(KAVREN_MAN_PAGE);
  ASSERT_TRUE(page) << KAVREN_MAN_PAGE;
  const std::string man((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  EXPECT_EQ(optionWords(man, ".SH OPTIONS", true), options);
}

// A misspelt or unknown option, or anything else that begins with "-", is refused: recording
// into a file named "--device" would hide the mistake behind a recording that seems to work.
class UnknownOptionTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UnknownOptionTest, IsAUsageErrorAndRecordsNothing) {
  const Printed printed = runProduct(GetParam());
  EXPECT_EQ(printed.status, "exit status 1");
  EXPECT_TRUE(printed.cwdEmpty);
  EXPECT_EQ(json::parse(printed.out, nullptr, false),
            json({{"event", "error"},
                  {"code", "usage"},
                  {"message", "usage: kavren-sysaudio <output.wav>"}}))
      << printed.out;
  EXPECT_NE(printed.err.find("unknown option '" + GetParam()[0] + "'"), std::string::npos)
      << printed.err;
  EXPECT_NE(printed.err.find("\nusage: kavren-sysaudio <output.wav>\n"), std::string::npos)
      << printed.err;
}

INSTANTIATE_TEST_SUITE_P(
    FirstArguments, UnknownOptionTest,
    ::testing::Values(std::vector<std::string>{"--devices", "hd_b", "out.wav"},
                      std::vector<std::string>{"--device=hd_b", "out.wav"},
                      std::vector<std::string>{"-V"}, std::vector<std::string>{"--helP"},
                      std::vector<std::string>{"--HELP"}, std::vector<std::string>{"-help"},
                      std::vector<std::string>{"--help=1"}, std::vector<std::string>{"--version2"},
                      std::vector<std::string>{"-x.wav"}, std::vector<std::string>{"-"},
                      std::vector<std::string>{"---"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Usage, NoPathAfterTheEndOfOptionsIsAUsageError) {
  const Printed printed = runProduct({"--"});
  EXPECT_EQ(printed.status, "exit status 1");
  EXPECT_TRUE(printed.cwdEmpty);
  EXPECT_EQ(json::parse(printed.out, nullptr, false).value("code", ""), "usage") << printed.out;
  EXPECT_EQ(printed.err, "usage: kavren-sysaudio <output.wav>\n");
}

// "--device" needs an id and a path after it, and the path follows the same rule as a first
// argument: one that begins with "-" goes after "--".
class DeviceUsageTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DeviceUsageTest, IsAUsageErrorAndRecordsNothing) {
  const Printed printed = runProduct(GetParam());
  EXPECT_EQ(printed.status, "exit status 1");
  EXPECT_TRUE(printed.cwdEmpty);
  EXPECT_EQ(json::parse(printed.out, nullptr, false).value("code", ""), "usage") << printed.out;
  EXPECT_NE(printed.err.find("usage: kavren-sysaudio <output.wav>\n"), std::string::npos)
      << printed.err;
}

INSTANTIATE_TEST_SUITE_P(Arguments, DeviceUsageTest,
                         ::testing::Values(std::vector<std::string>{"--device"},
                                           std::vector<std::string>{"--device", "hd_b"},
                                           std::vector<std::string>{"--device", "", "out.wav"},
                                           std::vector<std::string>{"--device", "hd_b", "--"},
                                           std::vector<std::string>{"--device", "hd_b", "-x.wav"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

struct PathCase {
  std::vector<std::string> args;
  std::string file;  // what is recorded into, in the working directory
};

void PrintTo(const PathCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << "'" << a << "' ";
}

// Any path records under exactly its name: after "--" even one that begins with "-".
class PathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathTest, Records) {
  TempDir cwd;
  ChildOptions options;
  options.workingDirectory = cwd.path().string();
  ChildProcess child(kSim, GetParam().args, options);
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
  EXPECT_EQ(child.stderrText(), "");
  EXPECT_EQ(readWav(cwd.file(GetParam().file)).problem, "");
}

INSTANTIATE_TEST_SUITE_P(
    FirstArguments, PathTest,
    ::testing::Values(PathCase{{"--", "-x.wav"}, "-x.wav"}, PathCase{{"--", "--help"}, "--help"},
                      PathCase{{"--", "-"}, "-"}, PathCase{{"--", "--", "x.wav"}, "--"},
                      PathCase{{"--", "out.wav", "--help"}, "out.wav"},
                      PathCase{{"./-x.wav"}, "-x.wav"}, PathCase{{" --help"}, " --help"},
                      PathCase{{"out.wav", "--device", "hd_b"}, "out.wav"},
                      PathCase{{"--device", "display-1", "out.wav"}, "out.wav"},
                      PathCase{{"--device", "display-1", "--", "-x.wav"}, "-x.wav"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace kavren::test
