// The tests' player: pacat playing a raw float32 stereo 48 kHz file (see tone.h) into a sound
// server, verbose so that it reports every underrun (player_underruns.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/player_latency.h"
#include "support/player_underruns.h"

namespace kavren::test {

// To the default output of the server at `address` ("unix:..."; empty: the one PULSE_SERVER
// names), or to `sink`. pacat exits once the server has played all of the file.
std::unique_ptr<ChildProcess> startPlayer(const std::string& address, const std::string& rawPath,
                                          PlayerLatency latency, const std::string& sink = "");

// Whether the player played its file to the end and exited cleanly within `timeout`.
bool playsToTheEnd(ChildProcess& player, std::chrono::milliseconds timeout);

}  // namespace kavren::test
