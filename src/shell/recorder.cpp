#include "shell/recorder.h"

#include <unistd.h>

#include <string>
#include <thread>

#include "capture/capture.h"
#include "shell/events.h"
#include "shell/process_exit.h"
#include "shell/standard_streams.h"
#include "shell/stop_control.h"
#include "wav/wav_file.h"

namespace kavren {

void runRecorder(int argc, char** argv,
                 const std::function<std::unique_ptr<CaptureService>()>& makeService) {
  // Before any file is opened, so that the recording can never become standard output.
  secureStandardStreams();
  // Before any thread exists, so that every thread inherits the blocked stop signals.
  StopControl::blockStopSignals();

  if (argc < 2) {
    emit({{"event", "error"},
          {"code", "usage"},
          {"message", "usage: kavren-sysaudio <output.wav>"}});
    exitProcess(1);
  }
  const std::string outputPath = argv[1];
  std::shared_ptr<WavFile> wav = WavFile::open(outputPath);
  if (!wav) {
    emit({{"event", "error"}, {"code", "io"}, {"message", "Cannot open output file"}});
    exitProcess(1);
  }

  const std::unique_ptr<CaptureService> service = makeService();
  const std::shared_ptr<Capture> capture = Capture::create(wav, *service);

  StopControl stopControl([capture] {
    capture->stop();
    exitProcess(0);
  });
  stopControl.watchSignals();
  stopControl.readCommands(STDIN_FILENO);

  // Never joined: parkMainThread does not return, and the process ends through exitProcess.
  std::thread startTask([capture] { capture->runStart(); });
  parkMainThread();
}

}  // namespace kavren
