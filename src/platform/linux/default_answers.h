// Which default output to follow, from two kinds of answer: the recording's own connection's,
// and a probe's (a connection made afresh for the one question and closed after it).
//
// PipeWire's pulse server keeps each client's view of the default apart, and on a loaded
// machine it has been seen to leave one connection's view on the old default after a change,
// for good: that connection is neither told of the change nor answered with the new default
// when it asks, while a new connection is. So a server like that is probed now and then.
//
// A probe that names another default than the own connection last did may only have come
// before the change reached the own connection, so the own connection is asked once more. If
// it still names the default it named before, its view is stale: the default is then taken
// from probes alone, until the own connection agrees with them again.
//
// Plain C++, so that it is tested without a server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavren::pulse {

class DefaultAnswers {
 public:
  struct Verdict {
    // The default output to follow now (empty: none); nothing when the answer changes nothing.
    std::optional<std::string> follow;
    // Ask the own connection once more, to tell a stale view from a change still on its way.
    bool askOwnAgain = false;
  };

  // The own connection named `sink` as the default.
  Verdict ownAnswered(std::string_view sink);
  // The own connection answered the question askOwnAgain asked for. Its answers come in the
  // order they were asked for, so this is the one asked after the probe's answer came.
  Verdict ownAnsweredAgain(std::string_view sink);
  // A probe named `sink` as the default.
  Verdict probeAnswered(std::string_view sink);
  // The own connection named `sink` when asked only to check that nothing changed: the
  // default followed already is not followed again.
  Verdict ownPolled(std::string_view sink);
  // The default last given to follow.
  const std::string& followed() const { return followed_; }
  // The own connection's answers are not believed.
  bool ownStale() const { return stale_; }
  // The own connection has answered about the default, so the server is known to it.
  bool ownHasAnswered() const { return ownAnswering_; }

 private:
  std::string own_;     // the own connection's latest answer
  std::string probed_;  // the latest probe's answer
  // The default last given to follow.
  std::string followed_;
  bool ownAnswering_ = false;
  bool verifying_ = false;  // asked the own connection again
  bool stale_ = false;

  Verdict given(Verdict verdict);
};

}  // namespace kavren::pulse
