#include "platform/linux/default_output_follower.h"

#include <pulse/rtclock.h>

#include <utility>

#include "platform/linux/default_output_follower_timing.h"
#include "platform/linux/follower_decisions.h"

namespace kavren::pulse {
namespace {

// The probes the server's events may ask for at once, and how soon another one is allowed.
constexpr int kEventProbeBurst = 4;
constexpr pa_usec_t kEventProbeRefill = 10 * PA_USEC_PER_SEC;

// The server's changes the follower always needs: a new default, outputs coming and going.
constexpr auto kWatched =
    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);

}  // namespace

using follower_timing::standbyKeeps;

DefaultOutputFollower::DefaultOutputFollower(pa_mainloop_api* api, const MonitorFormat& format,
                                             ServerKind& server, RecordBuffer& buffer,
                                             LoopGraveyard& graveyard,
                                             MonitorReader::Listener& listener,
                                             MonitorReader::Sink& sink, Host& host)
    : api_(api),
      format_(format),
      server_(server),
      sampleSpec_(format.sampleSpec),
      buffer_(buffer),
      graveyard_(graveyard),
      listener_(listener),
      sink_(sink),
      host_(host),
      fragmentUsec_(pa_bytes_to_usec(format.fragmentBytes, &format.sampleSpec)),
      standbys_(api, format, pa_usec_to_bytes(standbyKeeps(fragmentUsec_), &format.sampleSpec),
                static_cast<MonitorStandby::Listener&>(*this), graveyard,
                [this] {
                  onLoopThread();
                  return reportedMonitor_;
                }),
      silenceTimer_(api,
                    [this] {
                      onLoopThread();
                      silenceDue();
                    }),
      recheck_(api,
               [this] {
                 onLoopThread();
                 recheck();
               }),
      probe_(api, static_cast<DefaultProbe::Listener&>(*this), graveyard),
      eventProbes_(kEventProbeBurst, kEventProbeRefill),
      deferredProbe_(api,
                     [this] {
                       onLoopThread();
                       if (following_) probe();
                     }),
      spliceDeadline_(api,
                      [this] {
                        onLoopThread();
                        if (mode_ == FollowerMode::Splicing) trySplice(true);
                      }),
      standbyWait_(api, [this] {
        onLoopThread();
        standbyNotInTime();
      }) {}

void DefaultOutputFollower::watch(pa_context* context) {
  context_ = context;
  pa_context_set_subscribe_callback(context, onSubscription, this);
  release(pa_context_subscribe(context, kWatched, nullptr, nullptr));
}

void DefaultOutputFollower::watchPlayers() {
  // Players move with a change of default, so their events are what a stale view misses.
  release(pa_context_subscribe(
      context_, static_cast<pa_subscription_mask_t>(kWatched | PA_SUBSCRIPTION_MASK_SINK_INPUT),
      nullptr, nullptr));
}

bool DefaultOutputFollower::open(pa_context*, const pa_sink_info& output) {
  // The default of this moment, which need not be the output a listing named a moment before:
  // told before the start, it is the one "started" names.
  host_.deviceChanged(outputOf(output), buffer_.received());
  return openReader(output.monitor_source_name);
}

bool DefaultOutputFollower::openReader(const std::string& monitorName) {
  closeReader();
  reader_ = openRecordingReader(context_, format_, monitorName, listener_, sink_);
  return reader_ != nullptr;
}

void DefaultOutputFollower::adopt(std::unique_ptr<MonitorReader> reader) {
  closeReader();
  reader_ = std::move(reader);
  if (!reader_) return;
  reader_->attach(listener_, sink_);
  host_.adopted(*reader_);
}

void DefaultOutputFollower::closeReader() {
  if (!reader_) return;
  reader_->close();
  graveyard_.bury(std::move(reader_));
}

void DefaultOutputFollower::readSent() {
  if (reader_) reader_->readSent();
}

void DefaultOutputFollower::readerReady(MonitorReader& reader) {
  if (&reader == reader_.get()) begin(reader.deviceName());
}

bool DefaultOutputFollower::readerEnded(MonitorReader&, int paErrno) {
  // The server kills a stream whose source goes away when it has nowhere to move it: that is
  // an output gone, not a failed recording.
  if (!following_ || (paErrno != PA_ERR_KILLED && !withoutOutput())) return false;
  streamLost();
  return true;
}

void DefaultOutputFollower::begin(const std::string& monitorName) {
  wantedMonitor_ = monitorName;
  following_ = true;
  // open() told the host of this output already.
  if (!withoutOutput()) recordOn(monitorName);
  // The first check tells which server this is, and so whether the checks go on.
  if (!pollsDefault() && !recheck_.armed()) recheckSoon(1);
  if (withoutOutput()) {
    // A new stream on an output that appeared: the silence stands in up to its first audio.
    addSilenceUpToNow();
    const CaptureTarget output = leaveNoOutput();
    reportMove(output, monitorName, buffer_.received());
  }
}

void DefaultOutputFollower::streamLost() {
  if (!following_) return;
  muteUnsettledMove();
  if (mode_ == FollowerMode::Splicing) {
    // The old output went, and the server had nowhere to move its stream: what it read is
    // all it will have.
    closeReader();
    splice_.oldEnded = true;
    trySplice(false);
    return;
  }
  if (withoutOutput()) {
    // The new stream failed before it ran; the next change of default tries again.
    openingFailed();
    closeReader();
    return;
  }
  goOutputless();
  askForDefault();
}

void DefaultOutputFollower::readerRead() {
  if (mode_ == FollowerMode::Splicing) trySplice(false);
}

void DefaultOutputFollower::settle() {
  if (mode_ == FollowerMode::Splicing) trySplice(true);
}

void DefaultOutputFollower::end() {
  muteUnsettledMove();
  if (withoutOutput()) addSilenceUpToNow();
  if (mode_ == FollowerMode::Splicing) standbys_.discard(leaveSplicing());
  spliceDeadline_.cancel();
  stopAwaitingStandby();
  standbys_.end();
  probe_.end();
  following_ = false;
  silenceTimer_.cancel();
  recheck_.cancel();
  deferredProbe_.cancel();
  oldClock_.reset();
  pendingCut_.reset();
  movesInFlight_.clear();
}

void DefaultOutputFollower::reportMove(const CaptureTarget& output, const std::string& monitorName,
                                       std::uint64_t from) {
  recordOn(monitorName);
  host_.deviceChanged(output, from);
}

void DefaultOutputFollower::recordOn(const std::string& monitorName) {
  reportedMonitor_ = monitorName;
  standbys_.follow(context_);
}

void DefaultOutputFollower::goOutputless() {
  muteUnsettledMove();
  if (withoutOutput()) return;
  readSent();
  // What the server held for the stream when its output went is gone; silence stands in for
  // it too, from where what was read had played.
  const pa_usec_t silenceFrom = readAudioEndsAt(ReadAudioEndFacts{
      .nowUsec = pa_rtclock_now(),
      .lastReadUsec = reader_ ? reader_->lastReadAt() : 0,
      .clock = oldClock_ ? std::optional(oldClock_->streamClock()) : std::nullopt,
      .read = buffer_.received(),
      .bytesPerSecond = static_cast<std::uint32_t>(pa_bytes_per_second(&sampleSpec_)),
      .fragmentUsec = fragmentUsec_,
  });
  closeReader();
  buffer_.mute(false);
  oldClock_.reset();
  pendingCut_.reset();
  movesInFlight_.clear();
  wantedMonitor_.clear();
  stopAwaitingStandby();
  startSilence(silenceFrom);
  reportMove(CaptureTarget{}, "", buffer_.received());
}

void DefaultOutputFollower::beginWithoutOutput() {
  following_ = true;
  // Every output that appears has a standby, as after the last one went.
  recordOn("");
  // The first check tells which server this is, and so whether the checks go on.
  recheckSoon(1);
  startSilence(pa_rtclock_now());
}

bool DefaultOutputFollower::withoutOutput() const {
  return mode_ == FollowerMode::NoOutput || mode_ == FollowerMode::Opening;
}

void DefaultOutputFollower::setMode(FollowerMode mode) {
  mode_ = mode;
  buffer_.pause(mode == FollowerMode::Unsettled || mode == FollowerMode::Splicing);
}

void DefaultOutputFollower::startSilence(pa_usec_t from) {
  setMode(FollowerMode::NoOutput);
  silenceFrom_ = from;
  silenceGiven_ = 0;
  silenceTimer_.armAt(silenceFrom_ + pa_bytes_to_usec(buffer_.fragmentBytes(), &sampleSpec_));
}

void DefaultOutputFollower::enterOpening(const CaptureTarget& output) {
  setMode(FollowerMode::Opening);
  opening_ = output;
}

void DefaultOutputFollower::openingFailed() {
  setMode(FollowerMode::NoOutput);
  opening_ = {};
}

CaptureTarget DefaultOutputFollower::leaveNoOutput() {
  silenceTimer_.cancel();
  CaptureTarget output = mode_ == FollowerMode::Opening ? std::move(opening_) : CaptureTarget{};
  setMode(FollowerMode::Steady);
  opening_ = {};
  return output;
}

void DefaultOutputFollower::silenceDue() {
  if (!withoutOutput() || !following_) return;
  addSilenceUpToNow();
  buffer_.deliverIfDue();
  silenceTimer_.armIn(pa_bytes_to_usec(buffer_.fragmentBytes(), &sampleSpec_));
}

void DefaultOutputFollower::addSilenceUpToNow() {
  const pa_usec_t now = pa_rtclock_now();
  if (now <= silenceFrom_) return;
  const std::uint64_t due =
      silenceStillDue(now - silenceFrom_, sampleSpec_.rate, buffer_.frameBytes(), silenceGiven_);
  if (due == 0) return;
  buffer_.add(nullptr, static_cast<std::size_t>(due));
  silenceGiven_ += due;
}

}  // namespace kavren::pulse
