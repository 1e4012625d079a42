// What the command line asks for. Only the first argument can be an option: one of the exact
// words below, or "--", after which the next argument is the output path whatever it looks
// like. "--device ID" is the one option with a value, and the path (or "--" and the path)
// follows it. Any other first argument that begins with "-" is refused rather than taken for a
// path, so that a misspelt or unknown option never records into a file named after it.
#pragma once

#include <string>
#include <string_view>

namespace kavren {

struct CommandLine {
  enum class Action { usageError, help, version, listDevices, record };
  Action action = Action::usageError;
  std::string outputPath;     // set for record only
  std::string deviceId;       // for record: the output asked for by --device; empty: the default
  std::string unknownOption;  // set for a usage error that an unknown option caused
};

CommandLine parseCommandLine(int argc, const char* const* argv);

// The usage line, without a newline: the "usage" error's message, also on standard error.
std::string_view usageText();
// What a usage error writes on standard error for a person: why, then the usage line.
std::string usageErrorText(const CommandLine& commandLine);
// The text `--help` prints: synopsis, protocol, events, exit statuses, where to read more.
std::string_view helpText();
// "kavren-sysaudio <version>", without a newline.
std::string versionText();

}  // namespace kavren
