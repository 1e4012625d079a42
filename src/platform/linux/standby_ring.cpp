#include "platform/linux/standby_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kavren::pulse {
namespace {

// An idle output sends seconds of zeros at a time, and every byte is looked at: compared
// with itself shifted by one, through the library's vectorised memcmp, rather than one by one.
bool allZero(const std::uint8_t* data, std::size_t bytes) {
  return bytes == 0 || (data[0] == 0 && std::memcmp(data, data + 1, bytes - 1) == 0);
}

}  // namespace

StandbyRing::StandbyRing(std::size_t capacityBytes, std::size_t frameBytes)
    : frameBytes_(std::max<std::size_t>(frameBytes, 1)) {
  const std::size_t capacity = std::max(capacityBytes / frameBytes_, std::size_t{1}) * frameBytes_;
  memory_.reset(static_cast<std::uint8_t*>(std::calloc(capacity, 1)));
  if (!memory_) throw std::bad_alloc();
  buffer_ = std::span<std::uint8_t>(memory_.get(), capacity);
  dirty_.assign((capacity + kChunkBytes - 1) / kChunkBytes, false);
}

void StandbyRing::append(std::span<const std::uint8_t> data) {
  write(data.data(), data.size());
}

void StandbyRing::appendSilence(std::size_t bytes) {
  write(nullptr, bytes);
}

void StandbyRing::restartAt(std::uint64_t position) {
  end_ = position;
  held_ = 0;
}

void StandbyRing::write(const std::uint8_t* data, std::size_t bytes) {
  // Only the newest capacity's worth can survive; skipping the rest keeps a huge hole cheap.
  const std::size_t capacity = buffer_.size();
  if (bytes > capacity) {
    if (data != nullptr) data += bytes - capacity;
    end_ += bytes - capacity;
    bytes = capacity;
  }
  std::size_t done = 0;
  while (done < bytes) {
    const std::size_t at = indexOf(end_ + done);
    const std::size_t chunk = at / kChunkBytes;
    const std::size_t piece =
        std::min({bytes - done, capacity - at, (chunk + 1) * kChunkBytes - at});
    const std::uint8_t* from = data != nullptr ? data + done : nullptr;
    const bool silent = from == nullptr || allZero(from, piece);
    if (!silent) {
      std::copy_n(from, piece, buffer_.begin() + static_cast<std::ptrdiff_t>(at));
      dirty_[chunk] = true;
    } else if (dirty_[chunk]) {
      std::fill_n(buffer_.begin() + static_cast<std::ptrdiff_t>(at), piece, std::uint8_t{0});
    }
    done += piece;
  }
  end_ += bytes;
  held_ = std::min(held_ + bytes, capacity);
}

std::array<std::span<const std::uint8_t>, 2> StandbyRing::heldFrom(std::uint64_t from) const {
  if (from < begin() || from >= end_) return {};
  const auto bytes = static_cast<std::size_t>(end_ - from);
  const std::size_t at = indexOf(from);
  const std::size_t first = std::min(bytes, buffer_.size() - at);
  const std::span<const std::uint8_t> all(buffer_);
  return {all.subspan(at, first), all.subspan(0, bytes - first)};
}

std::size_t StandbyRing::copy(std::uint64_t from, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  for (const auto piece : heldFrom(from)) {
    const std::size_t bytes = std::min(piece.size(), out.size() - done);
    std::copy_n(piece.begin(), bytes, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += bytes;
  }
  return done;
}

// Frames start at multiples of the frame size counted from the stream's beginning; a frame the
// ring holds only part of is not looked at.
std::uint64_t StandbyRing::firstWholeFrame(std::uint64_t from) const {
  return (std::max(from, begin()) + frameBytes_ - 1) / frameBytes_ * frameBytes_;
}

bool StandbyRing::silentFrame(std::uint64_t position) const {
  for (std::size_t i = 0; i < frameBytes_; ++i) {
    if (buffer_[indexOf(position + i)] != 0) return false;
  }
  return true;
}

std::optional<std::uint64_t> StandbyRing::find(std::span<const std::uint8_t> needle,
                                               std::uint64_t from, std::uint64_t to) const {
  if (needle.empty()) return std::nullopt;
  to = std::min(to, end_);
  for (std::uint64_t position = firstWholeFrame(from); position + needle.size() <= to;
       position += frameBytes_) {
    std::size_t i = 0;
    while (i < needle.size() && buffer_[indexOf(position + i)] == needle[i]) ++i;
    if (i == needle.size()) return position;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> StandbyRing::firstSound(std::uint64_t from, std::uint64_t to) const {
  to = std::min(to, end_);
  for (std::uint64_t position = firstWholeFrame(from); position + frameBytes_ <= to;
       position += frameBytes_) {
    if (!silentFrame(position)) return position;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> StandbyRing::silenceStart(std::uint64_t from, std::uint64_t to,
                                                       std::size_t minBytes) const {
  const std::uint64_t minFrames =
      std::max<std::uint64_t>((minBytes + frameBytes_ - 1) / frameBytes_, 1);
  const std::uint64_t held = firstWholeFrame(0);
  // Counting the stretch from its true start, which may be before `from`.
  std::uint64_t start = firstWholeFrame(from);
  while (start >= held + frameBytes_ && silentFrame(start - frameBytes_)) start -= frameBytes_;
  std::uint64_t silentFrames = 0;
  for (std::uint64_t position = start; position + frameBytes_ <= end_; position += frameBytes_) {
    if (!silentFrame(position)) {
      if (position >= to) break;
      silentFrames = 0;
      start = position + frameBytes_;
      continue;
    }
    if (++silentFrames >= minFrames) {
      if (start >= to) break;
      return start;
    }
  }
  return std::nullopt;
}

}  // namespace kavren::pulse
