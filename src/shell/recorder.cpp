#include "shell/recorder.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "capture/capture.h"
#include "capture/output_listing.h"
#include "shell/command_line.h"
#include "shell/events.h"
#include "shell/process_exit.h"
#include "shell/standard_streams.h"
#include "shell/stop_control.h"
#include "wav/wav_file.h"

namespace kavren {
namespace {

// The process as the capture object sees it: its events go to standard output, its exits end
// the process, its clock is the wall clock, and the stops it asks for go the host's way.
CaptureHooks processHooks(std::function<void()> requestStop) {
  return CaptureHooks{
      [](const Event& event) { emit(event); },
      [](int status) { exitProcess(status); },
      [] { return std::chrono::system_clock::now(); },
      std::move(requestStop),
  };
}

void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Help and version go to standard output as plain text, not as events: a person asked.
[[noreturn]] void printAndExit(std::string_view text) {
  writeText(STDOUT_FILENO, text);
  exitProcess(0);
}

}  // namespace

void runRecorder(int argc, char** argv,
                 const std::function<std::unique_ptr<CaptureService>()>& makeService,
                 const CaptureTimings& timings) {
  // Before any file is opened, so that the recording can never become standard output.
  secureStandardStreams();
  // Before any thread exists, so that every thread inherits the blocked stop signals.
  StopControl::blockStopSignals();

  const CommandLine commandLine = parseCommandLine(argc, argv);
  switch (commandLine.action) {
    case CommandLine::Action::help:
      printAndExit(helpText());
    case CommandLine::Action::version:
      printAndExit(versionText() + "\n");
    case CommandLine::Action::usageError:
      // A person at a terminal reads standard error; a host reads the event.
      writeText(STDERR_FILENO, usageErrorText(commandLine));
      emit({{"event", "error"}, {"code", "usage"}, {"message", std::string(usageText())}});
      exitProcess(1);
    case CommandLine::Action::listDevices: {
      // As for a recording: the platform is asked off the main thread, which runs what the
      // system frameworks expect of it (macOS's main run loop) meanwhile. Never joined: the
      // process ends through exitProcess.
      const std::shared_ptr<CaptureService> service = makeService();
      std::thread lister(
          [service] { exitProcess(listOutputs(*service, [](const Event& e) { emit(e); })); });
      parkMainThread();
    }
    case CommandLine::Action::record:
      break;
  }
  std::string whyNot;
  std::shared_ptr<WavFile> wav = WavFile::open(commandLine.outputPath, whyNot);
  if (!wav) {
    emit({{"event", "error"},
          {"code", "io"},
          {"message", "Cannot open output file"},
          {"detail", whyNot}});
    exitProcess(1);
  }

  const std::unique_ptr<CaptureService> service = makeService();
  // This function never returns, so both live as long as the process. Requests reach the stop
  // control only once the capture exists: the capture's own come after its start.
  std::shared_ptr<Capture> capture;
  StopControl stopControl([&capture] {
    capture->stop();
    exitProcess(0);
  });
  capture =
      Capture::create(wav, *service, processHooks([&stopControl] { stopControl.requestStop(); }),
                      timings, commandLine.deviceId);

  stopControl.watchSignals();
  stopControl.readCommands(STDIN_FILENO);

  // Never joined: parkMainThread does not return, and the process ends through exitProcess.
  std::thread startTask([capture] { capture->runStart(); });
  parkMainThread();
}

}  // namespace kavren
