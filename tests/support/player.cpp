#include "support/player.h"

#include <vector>

namespace kavren::test {

std::unique_ptr<ChildProcess> startPlayer(const std::string& address, const std::string& rawPath,
                                          PlayerLatency latency, const std::string& sink) {
  ChildOptions options;
  if (!address.empty()) options.environment.push_back("PULSE_SERVER=" + address);
  std::vector<std::string> args{"-v",
                                "--playback",
                                "--raw",
                                "--format=float32le",
                                "--rate=48000",
                                "--channels=2",
                                "--latency-msec=" + std::to_string(latency.latencyMsec)};
  if (latency.processTimeMsec > 0) {
    args.push_back("--process-time-msec=" + std::to_string(latency.processTimeMsec));
  }
  if (!sink.empty()) args.push_back("--device=" + sink);
  args.push_back(rawPath);
  return std::make_unique<ChildProcess>("/usr/bin/pacat", args, options);
}

bool playsToTheEnd(ChildProcess& player, std::chrono::milliseconds timeout) {
  const auto status = player.wait(timeout);
  return status && status->exited && status->code == 0;
}

}  // namespace kavren::test
