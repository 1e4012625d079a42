#include "support/recorder_run.h"

#include <algorithm>
#include <fstream>

namespace kavren::test {
namespace {

using namespace std::chrono_literals;

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(0ms,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

std::string describe(const std::optional<ExitStatus>& status) {
  return status ? describe(*status) : "still running";
}

RecorderRun::RecorderRun(const std::string& binary, const std::vector<std::string>& args,
                         const ChildOptions& options)
    : child(std::make_unique<ChildProcess>(binary, args, options)) {}

std::unique_ptr<RecorderRun> RecorderRun::recording(const std::string& binary,
                                                    const ChildOptions& options,
                                                    const std::vector<std::string>& arguments) {
  auto run = std::unique_ptr<RecorderRun>(new RecorderRun);
  run->dir_ = std::make_unique<TempDir>();
  run->wav = run->dir_->file("out.wav");
  std::vector<std::string> args = arguments;
  args.push_back(run->wav);
  run->child = std::make_unique<ChildProcess>(binary, args, options);
  return run;
}

std::unique_ptr<RecorderRun> RecorderRun::sim(const std::optional<nlohmann::json>& script,
                                              ChildOptions options,
                                              const std::vector<std::string>& arguments) {
  auto run = std::unique_ptr<RecorderRun>(new RecorderRun);
  run->dir_ = std::make_unique<TempDir>();
  run->wav = run->dir_->file("out.wav");
  if (script) {
    const std::string path = run->dir_->file("script.json");
    std::ofstream(path) << script->dump();
    options.environment.push_back("KAVREN_SIM_SCRIPT=" + path);
  }
  std::vector<std::string> args = arguments;
  args.push_back(run->wav);
  run->child = std::make_unique<ChildProcess>(kSim, args, options);
  return run;
}

std::unique_ptr<RecorderRun> RecorderRun::simWith(const nlohmann::json& script,
                                                  const std::vector<std::string>& args) {
  auto run = std::unique_ptr<RecorderRun>(new RecorderRun);
  run->dir_ = std::make_unique<TempDir>();
  const std::string path = run->dir_->file("script.json");
  std::ofstream(path) << script.dump();
  run->child =
      std::make_unique<ChildProcess>(kSim, args, withEnvironment({"KAVREN_SIM_SCRIPT=" + path}));
  return run;
}

std::optional<Event> RecorderRun::next(std::chrono::milliseconds timeout) {
  std::optional<std::string> line = child->readLine(timeout);
  if (!line) return std::nullopt;
  return record(*line);
}

std::optional<Event> RecorderRun::waitFor(const std::string& kind,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::optional<Event> e = next(left(deadline));
    if (!e) break;
    if (e->kind() == kind) return e;
  }
  ADD_FAILURE() << "no \"" << kind << "\" event; " << summary();
  return std::nullopt;
}

void RecorderRun::collectUntil(Clock::time_point until) {
  while (Clock::now() < until && !child->stdoutEnded()) next(left(until) + 1ms);
}

std::optional<ExitStatus> RecorderRun::finish(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && next(left(deadline))) {
  }
  // A last line without its newline still counts.
  for (const std::string& line : child->readRemainingLines(0ms)) record(line);
  const std::optional<ExitStatus> status = child->wait(2s);
  exitedAt_ = Clock::now();
  if (!status) ADD_FAILURE() << "still running; " << summary();
  return status;
}

void RecorderRun::expectStillRunning(std::chrono::milliseconds quietFor) {
  const auto deadline = Clock::now() + quietFor;
  while (Clock::now() < deadline) {
    if (const std::optional<Event> e = next(10ms); e && e->kind() == "stopped") break;
  }
  EXPECT_TRUE(child->running()) << summary();
  EXPECT_EQ(count("stopped"), 0U) << summary();
}

std::vector<Event> RecorderRun::all(const std::string& kind) const {
  std::vector<Event> found;
  for (const Event& e : events) {
    if (e.kind() == kind) found.push_back(e);
  }
  return found;
}

std::string RecorderRun::summary() const {
  std::string text = "events:";
  for (const Event& e : events) text += "\n  " + e.line;
  const std::string err = child->stderrText();
  if (!err.empty()) text += "\nstderr: " + err;
  return text;
}

Event RecorderRun::record(const std::string& line) {
  Event e{nlohmann::json::parse(line, nullptr, false), line, Clock::now()};
  EXPECT_TRUE(e.value.is_object() && e.value.contains("event") && e.value["event"].is_string())
      << "not an event line: " << line;
  events.push_back(e);
  return e;
}

}  // namespace kavren::test
