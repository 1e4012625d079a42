// A private sound server for one test (tests/support/pulse_server.sh: PulseAudio, or PipeWire's
// PulseAudio server), and what its clients do with a running one: pactl, a player, the server
// process itself. Each server has a directory of its own, so tests run in parallel without
// hearing each other, and may suspend, switch or kill their server as they please.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/player.h"
#include "support/temp_dir.h"

namespace kavren::test {

enum class ServerKind { PulseAudio, PipeWire };
// Whether PipeWire's PulseAudio server keeps a dummy output while no other exists, as a
// desktop's does by default; PulseAudio here never has one.
enum class DummyOutput { Kept, None };

// pactl against the server at `address`, standard error included; a failure also ends the
// text with its exit status, so that an empty answer means a silent success.
std::string pactl(const std::string& address, const std::string& arguments);
// The one way to tell the servers apart: asked of the server itself.
bool isPipeWire(const std::string& address);

class SoundServer {
 public:
  // Of the kind KAVREN_SOUND_SERVER names (PulseAudio when unset).
  SoundServer();
  explicit SoundServer(ServerKind kind, DummyOutput dummy = DummyOutput::Kept);
  // Stopped whatever happened to it.
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool running() const { return address_.rfind("unix:", 0) == 0; }
  // The server's address ("unix:..."), or what went wrong when it did not come up.
  const std::string& address() const { return address_; }
  // For the environment of a client: "PULSE_SERVER=...".
  std::string environment() const { return "PULSE_SERVER=" + address_; }
  // Options for a child that is a client of this server.
  ChildOptions client() const {
    ChildOptions options;
    options.environment = {environment()};
    return options;
  }
  // A path in the server's directory for the test's own files; gone with the server.
  std::string file(const std::string& name) const { return dir_.file(name); }
  bool onPipeWire() const { return pipeWire_; }

  std::string pactl(const std::string& arguments) const;
  // The server process itself (pulseaudio or pipewire), to kill it.
  pid_t pid() const;

  // pacat plays a raw float32 stereo 48 kHz file to the default output.
  std::unique_ptr<ChildProcess> player(const std::string& rawPath, PlayerLatency latency) const;
  // For tests whose recorder arrives while the tone plays: a player with room to spare on a
  // loaded machine, and the idle output woken to its pace.
  std::unique_ptr<ChildProcess> play(const std::string& rawPath);
  // Once a player is on `sink`, brings that idle output up to the player's pace at once: an idle
  // null output sleeps two seconds between renders until it next wakes, even with a player
  // connected, and a recorder arriving meanwhile hears nothing until then.
  void wake(const std::string& sink = "kavren_a") const;

 private:
  std::string script(const std::string& verb) const;

  ServerKind kind_;
  DummyOutput dummy_;
  TempDir dir_;
  std::string address_;
  bool pipeWire_ = false;
};

}  // namespace kavren::test
