// What the command line asks for. Only the first argument can be an option, and only when it
// is one of the exact words below: a host passes whatever path it likes, including one that
// starts with "-", and that path must still record.
#pragma once

#include <string>
#include <string_view>

namespace kavren {

struct CommandLine {
  enum class Action { usageError, help, version, record };
  Action action = Action::usageError;
  std::string outputPath;  // set for record only
};

CommandLine parseCommandLine(int argc, const char* const* argv);

// The text `--help` prints: synopsis, protocol, events, exit statuses, where to read more.
std::string_view helpText();
// "kavren-sysaudio <version>", without a newline.
std::string versionText();

}  // namespace kavren
