// One run of a recorder binary as its host sees it: spawned with its output path, the event
// lines as they arrive with the time each was read, commands and signals, the exit status and
// the file it leaves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kavren::test {

using Clock = std::chrono::steady_clock;

// The recorder, and the same program on the simulated capture service.
inline const std::string kProduct = KAVREN_BINARY;
inline const std::string kSim = KAVREN_SIM_BINARY;

struct Event {
  nlohmann::json value;
  std::string line;
  Clock::time_point at;

  std::string kind() const {
    return value.is_object() && value.contains("event") && value["event"].is_string()
               ? value["event"].get<std::string>()
               : "";
  }
};

// "still running" where the run did not end in time.
std::string describe(const std::optional<ExitStatus>& status);

class RecorderRun {
  // First, so that the child is gone before its directory goes.
  std::unique_ptr<TempDir> dir_;

 public:
  // `binary` with `args` exactly; `wav` stays empty.
  RecorderRun(const std::string& binary, const std::vector<std::string>& args,
              const ChildOptions& options = {});

  // `binary` recording to `wav`, a file of its own that goes with the run; `arguments` come
  // before the path (such as "--device", "ID").
  static std::unique_ptr<RecorderRun> recording(const std::string& binary,
                                                const ChildOptions& options = {},
                                                const std::vector<std::string>& arguments = {});
  // The simulator on `script` (nothing: its built-in default), recording to `wav`.
  static std::unique_ptr<RecorderRun> sim(
      const std::optional<nlohmann::json>& script = std::nullopt, ChildOptions options = {},
      const std::vector<std::string>& arguments = {});
  // The simulator on `script` with exactly `args`, recording nothing of its own.
  static std::unique_ptr<RecorderRun> simWith(const nlohmann::json& script,
                                              const std::vector<std::string>& args);

  // The next event, or nothing on timeout or at the end of output.
  std::optional<Event> next(std::chrono::milliseconds timeout);
  // Reads until an event of `kind` arrives; fails the test if none comes in time.
  std::optional<Event> waitFor(const std::string& kind,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads events as they come until `until` or the end of output, so that their arrival times
  // are true.
  void collectUntil(Clock::time_point until);
  void collectFor(std::chrono::milliseconds duration) { collectUntil(Clock::now() + duration); }

  // Reads the remaining lines and waits for the exit; fails the test if it does not come.
  std::optional<ExitStatus> finish(std::chrono::milliseconds timeout = std::chrono::seconds(8));
  // When finish saw the exit.
  Clock::time_point exitedAt() const { return exitedAt_; }

  // Reads for `quietFor` and expects no stop: still running, and no "stopped".
  void expectStillRunning(std::chrono::milliseconds quietFor);

  std::vector<Event> all(const std::string& kind) const;
  std::size_t count(const std::string& kind) const { return all(kind).size(); }
  // Every event line and standard error, for a failure message.
  std::string summary() const;

  // Every line is one JSON object naming its event: the host parses nothing else.
  Event record(const std::string& line);

  std::string wav;
  std::unique_ptr<ChildProcess> child;
  std::vector<Event> events;

 private:
  RecorderRun() = default;

  Clock::time_point exitedAt_{};
};

inline double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace kavren::test
