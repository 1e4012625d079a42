#include "platform/linux/record_buffer.h"

#include <algorithm>
#include <iterator>

namespace kavren::pulse {

void RecordBuffer::start(std::size_t fragmentBytes, std::size_t frameBytes,
                         std::size_t recentBeyondFragment) {
  frameBytes_ = std::max<std::size_t>(frameBytes, 1);
  fragmentBytes_ = fragmentBytes;
  // Room for the silence held back and the blocks that complete a delivery, each at most a
  // fragment, and for what a change of output holds while it waits (two fragments and a
  // little more).
  const std::size_t room = 4 * std::max(fragmentBytes_, frameBytes_);
  gatheredMemory_.reset(new std::uint8_t[room]);
  gathered_ = std::span<std::uint8_t>(gatheredMemory_.get(), room);
  recent_.assign(fragmentBytes_ + recentBeyondFragment, 0);
  recentBytes_ = 0;
  gatheredBytes_ = 0;
  lastBlockBytes_ = 0;
  silentTail_ = 0;
  received_ = 0;
}

void RecordBuffer::add(const void* data, std::size_t bytes) {
  if (gathered_.empty()) return;
  if (unmuteAt_ && received_ >= *unmuteAt_) {
    unmuteAt_.reset();
    muted_ = false;
  }
  lastBlockBytes_ = bytes;
  received_ += bytes;
  // While muted a block is silence of its length.
  gather(muted_ ? nullptr : static_cast<const std::uint8_t*>(data), bytes);
}

void RecordBuffer::gather(const std::uint8_t* from, std::size_t bytes) {
  while (bytes > 0) {
    const std::size_t piece = std::min(bytes, gathered_.size() - gatheredBytes_);
    std::uint8_t* const to = gathered_.data() + gatheredBytes_;
    if (from != nullptr) {
      std::copy_n(from, piece, to);
      from += piece;
    } else {
      std::fill_n(to, piece, std::uint8_t{0});
    }
    const auto sound =
        std::find_if(std::make_reverse_iterator(to + piece), std::make_reverse_iterator(to),
                     [](std::uint8_t byte) { return byte != 0; });
    const auto silent = static_cast<std::size_t>(sound - std::make_reverse_iterator(to + piece));
    silentTail_ = silent == piece ? silentTail_ + piece : silent;
    gatheredBytes_ += piece;
    bytes -= piece;
    if (gatheredBytes_ == gathered_.size()) deliverAllBut(heldBack());
  }
}

void RecordBuffer::deliverIfDue() {
  if (paused_) return;
  const std::size_t held = heldBack();
  if (gatheredBytes_ > held && gatheredBytes_ - held + lastBlockBytes_ > fragmentBytes_) {
    deliverAllBut(held);
  }
}

std::size_t RecordBuffer::cutSilence(std::size_t bytes) {
  // A partial frame (a hole need not end on a frame's edge) stays, after what is kept; only
  // the silence before it is cut, so that the frames around the cut stay whole.
  const std::size_t partial = gatheredBytes_ % frameBytes_;
  const std::size_t silentWhole = silentTail_ > partial ? silentTail_ - partial : 0;
  const std::size_t cut = std::min(bytes, silentWhole) / frameBytes_ * frameBytes_;
  if (cut == 0) return 0;
  const auto end = gathered_.begin() + static_cast<std::ptrdiff_t>(gatheredBytes_);
  std::copy(end - static_cast<std::ptrdiff_t>(partial), end,
            end - static_cast<std::ptrdiff_t>(partial + cut));
  gatheredBytes_ -= cut;
  silentTail_ -= cut;
  return cut;
}

void RecordBuffer::mute(bool muted) {
  unmuteAt_.reset();
  if (muted && !muted_) mutedFrom_ = received_;
  muted_ = muted;
}

void RecordBuffer::muteFrom(std::uint64_t position) {
  unmuteAt_.reset();
  muted_ = true;
  mutedFrom_ = position;
  const std::uint64_t from = std::max(position, gatheredFrom());
  if (from >= received_) return;
  const auto at = static_cast<std::size_t>(from - gatheredFrom());
  std::fill(gathered_.begin() + static_cast<std::ptrdiff_t>(at),
            gathered_.begin() + static_cast<std::ptrdiff_t>(gatheredBytes_), std::uint8_t{0});
  // The tail is silent from there at least, and as far back as it was already.
  silentTail_ = std::max(silentTail_, gatheredBytes_ - at);
}

std::optional<std::uint64_t> RecordBuffer::silenceFrom(std::uint64_t from,
                                                       std::size_t minBytes) const {
  const std::uint64_t start = std::max(from, gatheredFrom());
  if (start >= received_ || minBytes == 0) return std::nullopt;
  std::size_t run = 0;
  for (auto i = static_cast<std::size_t>(start - gatheredFrom()); i < gatheredBytes_; ++i) {
    run = gathered_[i] == 0 ? run + 1 : 0;
    if (run == minBytes) return gatheredFrom() + (i + 1 - run);
  }
  return std::nullopt;
}

bool RecordBuffer::recentBefore(std::uint64_t position, std::span<std::uint8_t> out) const {
  // Delivered bytes sit at the end of recent_, then the gathered ones follow them.
  if (position > received_ || position < recentFrom() + out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t at = position - out.size() + i;
    out[i] = at >= gatheredFrom()
                 ? gathered_[static_cast<std::size_t>(at - gatheredFrom())]
                 : recent_[recent_.size() - static_cast<std::size_t>(gatheredFrom() - at)];
  }
  return true;
}

std::size_t RecordBuffer::truncateTo(std::uint64_t position) {
  const std::uint64_t from = std::max(position, gatheredFrom());
  if (from >= received_) return 0;
  const auto keep = static_cast<std::size_t>(from - gatheredFrom()) / frameBytes_ * frameBytes_;
  const std::size_t dropped = gatheredBytes_ - keep;
  gatheredBytes_ = keep;
  received_ -= dropped;
  // What is left ends where the dropped part began: its silent tail is counted afresh.
  const auto sound = std::find_if(
      std::make_reverse_iterator(gathered_.begin() + static_cast<std::ptrdiff_t>(keep)),
      gathered_.rend(), [](std::uint8_t byte) { return byte != 0; });
  silentTail_ = static_cast<std::size_t>(
      sound - std::make_reverse_iterator(gathered_.begin() + static_cast<std::ptrdiff_t>(keep)));
  return dropped;
}

void RecordBuffer::deliverAllBut(std::size_t keep) {
  const std::size_t whole =
      gatheredBytes_ > keep ? (gatheredBytes_ - keep) / frameBytes_ * frameBytes_ : 0;
  if (whole == 0) return;
  sink_.deliver(std::span<const std::uint8_t>(gathered_.data(), whole));
  // Kept for a change of output to recognise the audio the next output plays again.
  const std::size_t fresh = std::min(whole, recent_.size());
  const std::size_t kept = std::min(recentBytes_, recent_.size() - fresh);
  std::copy(recent_.end() - static_cast<std::ptrdiff_t>(kept), recent_.end(),
            recent_.end() - static_cast<std::ptrdiff_t>(kept + fresh));
  std::copy(gathered_.begin() + static_cast<std::ptrdiff_t>(whole - fresh),
            gathered_.begin() + static_cast<std::ptrdiff_t>(whole),
            recent_.end() - static_cast<std::ptrdiff_t>(fresh));
  recentBytes_ = kept + fresh;
  // What is kept back, and a partial frame, wait for the next delivery.
  std::copy(gathered_.begin() + static_cast<std::ptrdiff_t>(whole),
            gathered_.begin() + static_cast<std::ptrdiff_t>(gatheredBytes_), gathered_.begin());
  gatheredBytes_ -= whole;
  silentTail_ = std::min(silentTail_, gatheredBytes_);
}

std::size_t RecordBuffer::heldBack() const {
  if (!holdsSilence_) return 0;
  return std::min(silentTail_, fragmentBytes_) / frameBytes_ * frameBytes_;
}

}  // namespace kavren::pulse
