#include "shell/events.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "shell/event_channel.h"

namespace kavren {
namespace {

EventChannel& standardOutput() {
  static EventChannel channel(STDOUT_FILENO);
  return channel;
}

}  // namespace

std::string serialize(const Event& event, bool& ok) {
  ok = false;
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& field : event.fields) {
      // Not a structured binding: clang before 16 cannot capture one in the lambda.
      const std::string& key = field.first;
      std::visit([&](const auto& v) { object[key] = v; }, field.second);
    }
    std::string text = object.dump();
    ok = true;
    return text;
  } catch (const nlohmann::json::exception&) {
    // Invalid UTF-8 in a string: the event is dropped, as any unserialisable event is.
    return {};
  }
}

void emit(const Event& event) {
  bool ok = false;
  std::string line = serialize(event, ok);
  if (!ok) return;
  line.push_back('\n');
  standardOutput().write(std::move(line));
}

void flushEvents(int timeoutMs) {
  standardOutput().flush(timeoutMs);
}

}  // namespace kavren
