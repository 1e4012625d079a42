#include "shell/command_line.h"

#include "shell/version.h"

namespace kavren {

namespace {

// The output path from argv[at] on: a plain argument, or "--" and the next one.
CommandLine recordInto(int argc, const char* const* argv, int at, std::string deviceId) {
  if (argc <= at || argv[at] == nullptr) return {};
  std::string_view path = argv[at];
  if (path == "--") {
    if (argc <= at + 1 || argv[at + 1] == nullptr) return {};
    path = argv[at + 1];
  } else if (path.starts_with("-")) {
    CommandLine refused;
    refused.unknownOption = std::string(path);
    return refused;
  }
  CommandLine line;
  line.action = CommandLine::Action::record;
  line.outputPath = std::string(path);
  line.deviceId = std::move(deviceId);
  return line;
}

CommandLine only(CommandLine::Action action) {
  CommandLine line;
  line.action = action;
  return line;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return {};
  const std::string_view first = argv[1];
  if (first == "-h" || first == "--help") return only(CommandLine::Action::help);
  if (first == "--version") return only(CommandLine::Action::version);
  if (first == "--list-devices") return only(CommandLine::Action::listDevices);
  if (first == "--device") {
    // No id is empty; an empty one would quietly mean the default.
    if (argc < 3 || argv[2] == nullptr || *argv[2] == '\0') return {};
    return recordInto(argc, argv, 3, argv[2]);
  }
  return recordInto(argc, argv, 1, {});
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
       kavren-sysaudio --device ID [--] <output.wav>
       kavren-sysaudio --list-devices
       kavren-sysaudio -h | --help | --version

Records the system audio (everything the machine plays) into <output.wav> as 16 kHz mono
16-bit PCM until told to stop. Only the first argument is read (after "--", the second;
after "--device ID", the next); further ones are ignored.

Options (first argument only):
  -h, --help      print this text and exit
  --version       print the version and exit
  --list-devices  print one line per output that can be recorded (on macOS: per display),
                  {"event":"output","id":...,"device":...,"default":true|false}, and exit 0
  --device ID     record the output of that id (from --list-devices) and only it: the
                  recording does not follow the default; while the output is away it records
                  silence. An id not listed is a failed start (code "capture", status 2)
  --              the next argument is the output path, even one that begins with "-"
Any other first argument that begins with "-" is a usage error (exit status 1).

Standard input:  a line containing "stop" (any case) or the end of input stops the recording;
                 other lines are ignored. SIGINT, SIGTERM and SIGHUP stop it too. A host must
                 keep standard input open on a pipe: closed or ignored, it stops at once.
Standard output: one JSON object per line, its kind in "event":
  started   {device, id}                   capture runs; id tells outputs of one name apart
                                           (Linux: the output's name on the server, macOS: the
                                           display's ID; both "" when a Linux recording starts
                                           with no output, recording silence until one comes)
  level     {rms, samples}                 with the first audio after each 0.5 s (every
                                           0.6 s on Linux); rms is linear, 0 to 1
  stats     {in, converted, samples, maxAbs}  every 5 s
  warning   {code, message}                "noaudio": nothing audible at the first heartbeat
                                           after 6 s (10 s after the start; once);
                                           "overflow": the system dropped audio
  device    {device, id, samples}          the recording moved to another output ("" while
                                           none is left); its audio begins at sample "samples"
  stopped   {samples}                      the file is finished (exit status 0)
  error     {code, message}                just before a non-zero exit status; code "io"
                                           adds "detail": the system's reason and path

Exit status:
  0  a requested stop completed and the file is finished
  1  a usage error, or the output file cannot be opened or written (code "usage" or "io")
  2  capture failed to start, also for an id --device names that is not listed, or
     --list-devices could not ask the system (code "permission" or "capture")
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
