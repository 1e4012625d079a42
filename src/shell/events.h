// The event channel: every report to the host is one JSON object on one line of standard
// output.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kavren {

using EventValue = std::variant<std::string, std::int64_t, double>;

// A flat map from keys to values; "event" names its kind. Key order carries no meaning.
struct Event {
  std::vector<std::pair<std::string, EventValue>> fields;

  Event(std::initializer_list<std::pair<std::string, EventValue>> init) : fields(init) {}
  const EventValue* find(const std::string& key) const;
};

// The JSON text of the event without the newline, or nothing when it cannot be serialised
// (a string that is not valid UTF-8, a value JSON cannot hold).
std::string serialize(const Event& event, bool& ok);

// Writes the event as one line on standard output and flushes it. Never fails outward; safe
// from any thread; lines never interleave. If the host stops reading, the line waits in a
// bounded queue instead of blocking the caller.
void emit(const Event& event);

// Writes out what is still queued, waiting at most until the host has read it or
// `timeoutMs` has passed. Called once, just before the process ends.
void flushEvents(int timeoutMs);

}  // namespace kavren
