// One run of the recorder as its host sees it: the event lines as they arrive, with the time
// each was read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace kavren::test {

using Clock = std::chrono::steady_clock;

inline const std::string kProduct = KAVREN_BINARY;
inline const std::string kSim = KAVREN_SIM_BINARY;

struct Event {
  nlohmann::json value;
  std::string line;
  Clock::time_point at;

  std::string kind() const { return value.is_object() ? value.value("event", "") : ""; }
};

class RecorderRun {
 public:
  RecorderRun(const std::string& binary, const std::vector<std::string>& args,
              const ChildOptions& options = {})
      : child(std::make_unique<ChildProcess>(binary, args, options)) {}

  std::optional<Event> next(std::chrono::milliseconds timeout) {
    std::optional<std::string> line = child->readLine(timeout);
    if (!line) return std::nullopt;
    return record(*line);
  }

  std::optional<Event> waitFor(const std::string& kind,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      std::optional<Event> e = next(left(deadline));
      if (!e) break;
      if (e->kind() == kind) return e;
    }
    ADD_FAILURE() << "no \"" << kind << "\" event; " << summary();
    return std::nullopt;
  }

  // Reads the remaining lines and waits for the exit.
  std::optional<ExitStatus> finish(std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && next(left(deadline))) {
    }
    for (const std::string& line : child->readRemainingLines(std::chrono::milliseconds(0))) {
      record(line);
    }
    return child->wait(std::chrono::seconds(2));
  }

  std::vector<Event> all(const std::string& kind) const {
    std::vector<Event> found;
    for (const Event& e : events) {
      if (e.kind() == kind) found.push_back(e);
    }
    return found;
  }

  std::string summary() const {
    std::string text = "events:";
    for (const Event& e : events) text += "\n  " + e.line;
    const std::string err = child->stderrText();
    if (!err.empty()) text += "\nstderr: " + err;
    return text;
  }

  // Every line is one JSON object naming its event: the host parses nothing else.
  Event record(const std::string& line) {
    Event e{nlohmann::json::parse(line, nullptr, false), line, Clock::now()};
    EXPECT_TRUE(e.value.is_object() && e.value.contains("event") && e.value["event"].is_string())
        << "not an event line: " << line;
    events.push_back(e);
    return e;
  }

  std::unique_ptr<ChildProcess> child;
  std::vector<Event> events;

 private:
  static std::chrono::milliseconds left(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
};

inline double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace kavren::test
