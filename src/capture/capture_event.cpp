#include "capture/capture_event.h"

namespace kavren {

const EventValue* Event::find(const std::string& key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace kavren
