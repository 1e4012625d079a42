#include "shell/command_line.h"

#include "shell/version.h"

namespace kavren {

CommandLine parseCommandLine(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return {};
  const std::string_view first = argv[1];
  if (first == "-h" || first == "--help") return {CommandLine::Action::help, {}, {}};
  if (first == "--version") return {CommandLine::Action::version, {}, {}};
  if (first == "--") {
    if (argc < 3 || argv[2] == nullptr) return {};
    return {CommandLine::Action::record, argv[2], {}};
  }
  if (first.starts_with("-")) return {CommandLine::Action::usageError, {}, std::string(first)};
  return {CommandLine::Action::record, std::string(first), {}};
}

std::string_view usageText() {
  return "usage: kavren-sysaudio <output.wav>";
}

std::string usageErrorText(const CommandLine& commandLine) {
  std::string text;
  if (!commandLine.unknownOption.empty()) {
    text = "kavren-sysaudio: unknown option '" + commandLine.unknownOption +
           "'; a path that begins with \"-\" goes after \"--\"\n";
  }
  return text + std::string(usageText()) + "\n";
}

std::string_view helpText() {
  return R"(usage: kavren-sysaudio <output.wav>
       kavren-sysaudio -- <output.wav>
       kavren-sysaudio -h | --help | --version

Records the system audio (everything the machine plays) into <output.wav> as 16 kHz mono
16-bit PCM until told to stop. Only the first argument is read (after "--", the second);
further ones are ignored.

Options (first argument only):
  -h, --help   print this text and exit
  --version    print the version and exit
  --           the next argument is the output path, even one that begins with "-"
Any other first argument that begins with "-" is a usage error (exit status 1).

Standard input:  a line containing "stop" (any case) or the end of input stops the recording;
                 other lines are ignored. SIGINT, SIGTERM and SIGHUP stop it too. A host must
                 keep standard input open on a pipe: closed or ignored, it stops at once.
Standard output: one JSON object per line, its kind in "event":
  started   {device}                       capture runs
  level     {rms, samples}                 with the first audio after each 0.5 s (every
                                           0.6 s on Linux); rms is linear, 0 to 1
  stats     {in, converted, samples, maxAbs}  every 5 s
  warning   {code, message}                "noaudio": nothing audible at the first heartbeat
                                           after 6 s (10 s after the start; once);
                                           "overflow": the system dropped audio
  device    {device}                       the recording moved to another output
                                           ("" while no output is left)
  stopped   {samples}                      the file is finished (exit status 0)
  error     {code, message}                just before a non-zero exit status; code "io"
                                           adds "detail": the system's reason and path

Exit status:
  0  a requested stop completed and the file is finished
  1  a usage error, or the output file cannot be opened or written (code "usage" or "io")
  2  capture failed to start (code "permission" or "capture")
  3  the running capture stream failed (code "capture")

Full documentation: man kavren-sysaudio. For host developers, share/doc/kavren-sysaudio
under the installation prefix holds a README.md, the events as a JSON Schema and as
TypeScript declarations (docs/events.schema.json, docs/events.d.ts) and a Node.js host
(examples/node-host).
)";
}

std::string versionText() {
  return std::string("kavren-sysaudio ") + kVersion;
}

}  // namespace kavren
