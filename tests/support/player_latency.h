// The latency the tests' pacat players ask for: low, as desktop players do. With pacat's
// default two seconds the null sink renders that far ahead, so whatever it rendered before a
// recorder arrives is never seen, and a switch of outputs would take that much back. PipeWire,
// timed here by nothing but its own timer, now and then loses a few milliseconds of a 20 ms
// player (an independent pacat recording of the monitor shows the same glitch, about one tone
// in ten); at 100 ms it has not.
#pragma once

namespace kavren::test {

inline int playerLatencyMsec(bool onPipeWire) {
  return onPipeWire ? 100 : 20;
}

}  // namespace kavren::test
