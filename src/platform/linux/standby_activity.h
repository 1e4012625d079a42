// Which standbys read their output's monitor, and which are corked so that an idle output can
// suspend.
//
// PipeWire keeps an output awake for as long as any stream reads its monitor, whatever the
// stream asked, which costs the server a graph cycle every few milliseconds per idle output.
// A standby only needs to read while its output may play something: while players are on it,
// and from the moment players may be on their way there. A player that starts on an idle
// output is heard a render-ahead after it starts, so a standby woken by its event still has
// all of its audio; at a change of default the server moves the players at once, so any sign
// of a change (the server's own change, any player's event) wakes every standby until the
// players' list after it has been read, and a while more for moves the list came too early for.
//
// Plain C++, so that it is tested without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavren::pulse {

class StandbyActivity {
 public:
  // `holdUsec`: how long every standby reads after a sign of a change.
  explicit StandbyActivity(std::uint64_t holdUsec) : holdUsec_(holdUsec) {}

  // Players may be on their way to any output: every standby reads until `nowUsec` plus the
  // hold, or longer if an earlier sign asked for that.
  void wake(std::uint64_t nowUsec);
  // The server's players now, as the index of the output each plays on.
  void playersListed(std::span<const std::uint32_t> outputs);

  // Whether the standby on output `output` reads at `nowUsec`. Until the players have been
  // listed once, every standby reads.
  bool reads(std::uint32_t output, std::uint64_t nowUsec) const;
  // When a standby that reads only because of a sign of a change may stop; nothing when
  // no such hold runs at `nowUsec`.
  std::optional<std::uint64_t> holdEnds(std::uint64_t nowUsec) const;

 private:
  std::uint64_t holdUsec_;
  std::uint64_t awakeUntil_ = 0;
  bool listed_ = false;
  std::vector<std::uint32_t> playing_;
};

}  // namespace kavren::pulse
