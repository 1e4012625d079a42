#include "wav/wav_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kavren {
namespace {

void putTag(std::uint8_t* at, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(tag[i]);
}

void putU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Writes all of `bytes` at `offset` (or at the end when offset < 0); returns how many landed.
std::size_t writeFully(int fd, const std::uint8_t* bytes, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        offset < 0 ? ::write(fd, bytes + done, size - done)
                   : ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// A header is only ever rewritten after the samples it claims are on disk, and at least once a
// second of audio, so a recorder that is killed leaves a file that plays almost to the end.
constexpr std::uint32_t kSizesEveryBytes = static_cast<std::uint32_t>(SAMPLE_RATE) * 2;

}  // namespace

std::array<std::uint8_t, 44> WavFile::header(std::uint32_t dataBytes) {
  const auto rate = static_cast<std::uint32_t>(SAMPLE_RATE);
  std::array<std::uint8_t, 44> h{};
  putTag(h.data(), "RIFF");
  putU32(&h[4], dataBytes + 36);
  putTag(&h[8], "WAVE");
  putTag(&h[12], "fmt ");
  putU32(&h[16], 16);
  putU16(&h[20], 1);  // integer PCM
  putU16(&h[22], 1);  // mono
  putU32(&h[24], rate);
  putU32(&h[28], rate * 2);
  putU16(&h[32], 2);
  putU16(&h[34], 16);
  putTag(&h[36], "data");
  putU32(&h[40], dataBytes);
  return h;
}

std::unique_ptr<WavFile> WavFile::open(const std::string& path, std::uint32_t maxDataBytes) {
  // One open that creates and truncates: no stale tail of an older, longer file can survive.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // Only the opening decides. A header that does not fit yet (a full disk, /dev/full) is the
  // recording's first write failure, reported once audio arrives; a device such as /dev/null
  // has no end to seek to and is still a fine place to record to.
  auto wav = std::unique_ptr<WavFile>(new WavFile(fd, maxDataBytes & ~1U));
  {
    const MutexLock lock(wav->mutex_);
    wav->headerOnDisk_ = wav->writeHeader();
  }
  ::lseek(fd, 44, SEEK_SET);
  return wav;
}

bool WavFile::writeHeader() const {
  const auto h = header(dataBytes_);
  return writeFully(fd_, h.data(), h.size(), 0) == h.size();
}

WavFile::WavFile(int fd, std::uint32_t maxDataBytes) : fd_(fd), maxDataBytes_(maxDataBytes) {}

WavFile::~WavFile() {
  finish();
}

void WavFile::writeSizes(std::uint32_t dataBytes) {
  std::uint8_t riffSize[4];
  std::uint8_t dataSize[4];
  putU32(riffSize, dataBytes + 36);
  putU32(dataSize, dataBytes);
  // pwrite leaves the append position where it is.
  writeFully(fd_, riffSize, 4, 4);
  writeFully(fd_, dataSize, 4, 40);
  sizesOnDisk_ = dataBytes;
}

WavFile::AppendResult WavFile::append(std::span<const std::uint8_t> bytes) {
  const MutexLock lock(mutex_);
  if (finished_) return AppendResult::Finished;
  // Samples go after a header, never into a file a player cannot recognise.
  if (!headerOnDisk_ && !(headerOnDisk_ = writeHeader())) return AppendResult::Failed;

  std::size_t wanted = bytes.size();
  bool limited = false;
  if (wanted > maxDataBytes_ - dataBytes_) {
    wanted = (maxDataBytes_ - dataBytes_) & ~std::size_t{1};
    limited = true;
  }
  const std::size_t written = writeFully(fd_, bytes.data(), wanted, -1);
  dataBytes_ += static_cast<std::uint32_t>(written);
  const bool failed = written != wanted;
  if (failed && (dataBytes_ & 1U) != 0) {
    // A torn write must not leave half a sample for the header to claim.
    if (::ftruncate(fd_, 44 + static_cast<off_t>(dataBytes_) - 1) == 0) {
      --dataBytes_;
      ::lseek(fd_, 0, SEEK_END);
    }
  }
  if (dataBytes_ - sizesOnDisk_ >= kSizesEveryBytes) writeSizes(dataBytes_);
  if (failed) return AppendResult::Failed;
  return limited ? AppendResult::LimitReached : AppendResult::Written;
}

void WavFile::finish() {
  const MutexLock lock(mutex_);
  if (finished_) return;
  finished_ = true;
  writeHeader();
  ::close(fd_);
}

std::uint32_t WavFile::dataBytes() const {
  const MutexLock lock(mutex_);
  return dataBytes_;
}

}  // namespace kavren
