#include "platform/system_audio.h"
#include "shell/recorder.h"

int main(int argc, char** argv) {
  kavren::runRecorder(argc, argv, kavren::makeSystemCaptureService);
}
