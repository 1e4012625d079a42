#include "support/sound_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kavren::test {
namespace {

const std::string kServerScript = KAVREN_PULSE_SERVER_SCRIPT;

std::string quoted(const std::string& text) {
  std::string q = "'";
  for (const char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Standard output of `command`, without the trailing newline.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) text += chunk;
    ::pclose(pipe);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

ServerKind kindFromEnvironment() {
  const char* name = std::getenv("KAVREN_SOUND_SERVER");
  return name != nullptr && std::string(name) == "pipewire" ? ServerKind::PipeWire
                                                            : ServerKind::PulseAudio;
}

}  // namespace

std::string pactl(const std::string& address, const std::string& arguments) {
  const std::string server = address.empty() ? "" : "PULSE_SERVER=" + quoted(address) + " ";
  return output(server + "pactl " + arguments + " 2>&1 || echo \"(pactl exit status $?)\"");
}

bool isPipeWire(const std::string& address) {
  return pactl(address, "info").find("on PipeWire") != std::string::npos;
}

SoundServer::SoundServer() : SoundServer(kindFromEnvironment()) {}

SoundServer::SoundServer(ServerKind kind, DummyOutput dummy) : kind_(kind), dummy_(dummy) {
  address_ = output(script("start") + " 2>&1");
  if (!running()) {
    ADD_FAILURE() << "the private sound server did not start: " << address_;
    return;
  }
  pipeWire_ = isPipeWire(address_);
}

SoundServer::~SoundServer() {
  std::system(script("stop").c_str());
}

std::string SoundServer::script(const std::string& verb) const {
  const std::string kind = kind_ == ServerKind::PipeWire ? "pipewire" : "pulseaudio";
  const std::string dummy = dummy_ == DummyOutput::None ? "KAVREN_DUMMY_OUTPUT=no " : "";
  return dummy + "KAVREN_SOUND_SERVER=" + kind + " sh " + quoted(kServerScript) + " " + verb + " " +
         quoted(dir_.file("server"));
}

std::string SoundServer::pactl(const std::string& arguments) const {
  return test::pactl(address_, arguments);
}

pid_t SoundServer::pid() const {
  std::ifstream pids(dir_.file("server/server.pids"));
  pid_t pid = -1;
  pids >> pid;
  return pid;
}

std::unique_ptr<ChildProcess> SoundServer::player(const std::string& rawPath,
                                                  PlayerLatency latency) const {
  return startPlayer(address_, rawPath, latency);
}

std::unique_ptr<ChildProcess> SoundServer::play(const std::string& rawPath) {
  auto player = this->player(rawPath, bufferedPlayer());
  wake();
  return player;
}

void SoundServer::wake(const std::string& sink) const {
  EXPECT_EQ(output(script("wake") + " " + quoted(sink) + " 2>&1"), "");
}

}  // namespace kavren::test
