// The event channel: every report to the host is one JSON object on one line of standard
// output.
#pragma once

#include <string>

#include "capture/capture_event.h"

namespace kavren {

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
