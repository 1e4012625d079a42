#include "platform/linux/default_answers.h"

namespace kavren::pulse {

DefaultAnswers::Verdict DefaultAnswers::ownAnswered(std::string_view sink) {
  own_ = sink;
  ownAnswering_ = true;
  if (stale_) {
    if (own_ != probed_) return {};
    stale_ = false;
  }
  return given({own_, false});
}

DefaultAnswers::Verdict DefaultAnswers::ownAnsweredAgain(std::string_view sink) {
  const std::string before = own_;
  verifying_ = false;
  own_ = sink;
  // Any change already on its way to this connection would have come before this answer, so
  // still the default it named before is a stale view. Another one is a change after the
  // probe's, which this connection was told of.
  stale_ = own_ != probed_ && own_ == before;
  return given({stale_ ? probed_ : own_, false});
}

DefaultAnswers::Verdict DefaultAnswers::probeAnswered(std::string_view sink) {
  probed_ = sink;
  if (stale_) {
    if (probed_ == own_) stale_ = false;
    return given({probed_, false});
  }
  // Before the own connection's first answer there is nothing to disagree with.
  if (!ownAnswering_ || probed_ == own_ || verifying_) return {};
  verifying_ = true;
  return {std::nullopt, true};
}

DefaultAnswers::Verdict DefaultAnswers::ownPolled(std::string_view sink) {
  const std::string before = followed_;
  Verdict verdict = ownAnswered(sink);
  if (verdict.follow == before) verdict.follow.reset();
  return verdict;
}

DefaultAnswers::Verdict DefaultAnswers::given(Verdict verdict) {
  if (verdict.follow) followed_ = *verdict.follow;
  return verdict;
}

}  // namespace kavren::pulse
