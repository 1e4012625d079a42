// What the capture object reports to the host: a flat map from keys to values, with "event"
// naming its kind. The shell writes it as one JSON line; the capture object only builds it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kavren {

using EventValue = std::variant<std::string, std::int64_t, double, bool>;

// Key order carries no meaning.
struct Event {
  std::vector<std::pair<std::string, EventValue>> fields;

  Event(std::initializer_list<std::pair<std::string, EventValue>> init) : fields(init) {}
  const EventValue* find(const std::string& key) const;
};

}  // namespace kavren
