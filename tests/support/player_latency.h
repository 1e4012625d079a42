// The latency the tests' pacat players ask for.
//
// Low, as desktop players do, where a test times what it hears against what it played: with
// pacat's default two seconds the null sink renders that far ahead, so whatever it rendered
// before a recorder arrives is never seen, and a switch of outputs would take that much back.
// PipeWire, timed here by nothing but its own timer, now and then loses a few milliseconds of a
// 20 ms player (an independent pacat recording of the monitor shows the same glitch, about one
// tone in ten); at 100 ms it has not.
//
// Buffered, where a recorder arrives while the tone plays and the machine is loaded: asked for
// in large requests, the server queues 250-450 ms of it beyond the 50 ms the null output
// renders ahead. Stopped for 200 ms, neither the player nor the server makes it run dry; at
// 100 ms alone (20-70 ms queued) every stop of 100 ms did, and so once did sixteen sanitized
// recorders starting together. 500 ms alone would render 230 ms ahead, and every recording
// would hold that much more than its span between "started" and the stop.
#pragma once

namespace kavren::test {

struct PlayerLatency {
  int latencyMsec = 0;
  int processTimeMsec = 0;  // 0: pacat's own choice
};

inline int playerLatencyMsec(bool onPipeWire) {
  return onPipeWire ? 100 : 20;
}

inline PlayerLatency desktopPlayer(bool onPipeWire) {
  return {playerLatencyMsec(onPipeWire), 0};
}

inline PlayerLatency bufferedPlayer() {
  return {500, 200};
}

}  // namespace kavren::test
