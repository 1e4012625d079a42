#include "wav/wav_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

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
// When not all did, errno says why (0: the system took nothing and gave no reason).
std::size_t writeFully(int fd, const std::uint8_t* bytes, std::size_t size, off_t offset) {
  errno = 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        offset < 0 ? ::write(fd, bytes + done, size - done)
                   : ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = 0;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The system's text for an errno, in the words strerror uses.
std::string reasonFor(int error) {
  if (error == 0) return "The system wrote only part of the data and gave no reason";
  return std::system_category().message(error);
}

// A header is only ever rewritten after the samples it claims are on disk, and at least once a
// second of audio, so a recorder that is killed leaves a file that plays almost to the end.
constexpr std::uint32_t kSizesEveryBytes = static_cast<std::uint32_t>(SAMPLE_RATE) * 2;

// How often the stream writer, held by a reader that is behind, looks whether it is quitting.
constexpr int kStalledReaderPollMs = 50;

// Non-blocking, so that a FIFO without a reader fails at once (ENXIO) instead of holding the
// process in open() before anything can stop it; a reader that arrives soon after is waited
// for. Everything else opens at the first try.
int openOutput(const std::string& path) {
  const auto giveUpAt = std::chrono::steady_clock::now() + WavFile::kReaderWait;
  for (;;) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0 || errno != ENXIO || std::chrono::steady_clock::now() >= giveUpAt) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Only a regular file can have its header rewritten in place.
bool cannotSeek(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) return !S_ISREG(st.st_mode);
  return ::lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
}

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

std::array<std::uint8_t, 44> WavFile::streamHeader() {
  // header() would wrap the RIFF size (data + 36); a stream claims the maximum for both.
  std::array<std::uint8_t, 44> h = header(0);
  putU32(&h[4], kUnknownSize);
  putU32(&h[40], kUnknownSize);
  return h;
}

std::unique_ptr<WavFile> WavFile::open(const std::string& path, std::uint32_t maxDataBytes) {
  std::string whyNot;
  return open(path, whyNot, maxDataBytes);
}

std::unique_ptr<WavFile> WavFile::open(const std::string& path, std::string& whyNot,
                                       std::uint32_t maxDataBytes) {
  // One open that creates and truncates: no stale tail of an older, longer file can survive.
  const int fd = openOutput(path);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    // ENXIO's own words ("No such device or address") would send a person looking for a device.
    if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      whyNot = "No reader opened the FIFO within a second: " + path;
    } else {
      whyNot = reasonFor(error) + ": " + path;
    }
    return nullptr;
  }
  const bool stream = cannotSeek(fd);
  // Only the opening decides. A header that does not fit yet (a full disk, /dev/full) is the
  // recording's first write failure, reported once audio arrives.
  auto wav = std::unique_ptr<WavFile>(new WavFile(fd, stream, maxDataBytes & ~1U, path));
  if (stream) {
    // Default-initialised: no page is touched before a sample is put there.
    wav->ring_.reset(new std::uint8_t[kStreamSlackBytes]);
    const auto h = streamHeader();
    std::copy(h.begin(), h.end(), wav->ring_.get());
    {
      const MutexLock lock(wav->mutex_);
      wav->ringSize_ = h.size();
      wav->headerLeft_ = h.size();
    }
    wav->writer_ = std::thread([raw = wav.get()] { raw->runStreamWriter(); });
    return wav;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  {
    const MutexLock lock(wav->mutex_);
    wav->headerOnDisk_ = wav->writeHeader();
  }
  ::lseek(fd, 44, SEEK_SET);
  return wav;
}

bool WavFile::writeHeader() const {
  const auto h = header(static_cast<std::uint32_t>(dataBytes_));
  return writeFully(fd_, h.data(), h.size(), 0) == h.size();
}

std::size_t WavFile::writeToStream(const std::uint8_t* bytes, std::size_t size, int& error) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The reader is behind. Once quitting, what its pipe does not take at once is dropped.
      if (quitting_.load()) break;
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, kStalledReaderPollMs) < 0 && errno != EINTR) {
        error = errno;
        break;
      }
      continue;
    }
    // EPIPE: the reader has gone; anything else: the output is broken.
    error = n < 0 ? errno : EIO;
    break;
  }
  return done;
}

void WavFile::runStreamWriter() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!streamHasWork_l() && !quitting_.load()) queued_.wait(lock);
    if (ringSize_ == 0) return;
    const std::uint8_t* from = ring_.get() + ringHead_;
    const std::size_t size = std::min(ringSize_, kStreamSlackBytes - ringHead_);
    lock.unlock();
    int error = 0;
    const std::size_t sent = writeToStream(from, size, error);
    lock.lock();
    ringSize_ -= sent;
    ringHead_ = ringSize_ == 0 ? 0 : (ringHead_ + sent) % kStreamSlackBytes;
    const std::size_t header = std::min(headerLeft_, sent);
    headerLeft_ -= header;
    dataBytes_ += sent - header;
    if (error != 0) {
      broken_ = true;
      noteFailure(error == EPIPE ? "The reader closed the FIFO" : reasonFor(error));
    }
    sent_.notifyAll();
    // Given up: the reader has gone, or the stream is quitting and it takes nothing more.
    if (error != 0 || sent < size) return;
  }
}

bool WavFile::streamHasWork_l() const {
  // The header waits for the first audio, to go out with it in one write: a reader that
  // decides from its first read whether this is WAV (sox does) must not get the header alone.
  // A recording that ends before any audio still sends it.
  return ringSize_ > headerLeft_ || (ringSize_ != 0 && flushing_);
}

WavFile::WavFile(int fd, bool stream, std::uint32_t maxDataBytes, std::string path)
    : fd_(fd), stream_(stream), maxDataBytes_(maxDataBytes), path_(std::move(path)) {}

void WavFile::noteFailure(const std::string& reason) {
  if (failure_.empty()) failure_ = reason + ": " + path_;
}

std::string WavFile::failure() const {
  const MutexLock lock(mutex_);
  return failure_;
}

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
  if (stream_) return appendToStream_l(bytes);
  // Samples go after a header, never into a file a player cannot recognise.
  if (!headerOnDisk_ && !(headerOnDisk_ = writeHeader())) {
    noteFailure(reasonFor(errno));
    return AppendResult::Failed;
  }

  std::size_t wanted = bytes.size();
  bool limited = false;
  if (wanted > maxDataBytes_ - dataBytes_) {
    wanted = static_cast<std::size_t>(maxDataBytes_ - dataBytes_) & ~std::size_t{1};
    limited = true;
  }
  const std::size_t written = writeFully(fd_, bytes.data(), wanted, -1);
  dataBytes_ += written;
  const bool failed = written != wanted;
  if (failed) noteFailure(reasonFor(errno));
  if (failed && (dataBytes_ & 1U) != 0) {
    // A torn write must not leave half a sample for the header to claim.
    if (::ftruncate(fd_, 44 + static_cast<off_t>(dataBytes_) - 1) == 0) {
      --dataBytes_;
      ::lseek(fd_, 0, SEEK_END);
    }
  }
  if (dataBytes_ - sizesOnDisk_ >= kSizesEveryBytes) {
    writeSizes(static_cast<std::uint32_t>(dataBytes_));
  }
  if (failed) return AppendResult::Failed;
  if (!limited) return AppendResult::Written;
  noteFailure(std::to_string(maxDataBytes_) + " bytes of samples, the most a WAV header can count");
  return AppendResult::LimitReached;
}

WavFile::AppendResult WavFile::appendToStream_l(std::span<const std::uint8_t> bytes) {
  // No size limit: the header claims none, and the reader counts for itself. A reader that
  // has gone, or is so far behind that the recording would have to wait for it, ends it.
  if (broken_) return AppendResult::Failed;
  if (bytes.size() > kStreamSlackBytes - ringSize_) {
    const auto seconds = kStreamSlackBytes / (static_cast<std::size_t>(SAMPLE_RATE) * 2);
    noteFailure("The reader fell more than " + std::to_string(seconds) + " s of audio behind");
    return AppendResult::Failed;
  }
  const std::size_t tail = (ringHead_ + ringSize_) % kStreamSlackBytes;
  const std::size_t first = std::min(bytes.size(), kStreamSlackBytes - tail);
  std::copy_n(bytes.begin(), first, ring_.get() + tail);
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end(), ring_.get());
  ringSize_ += bytes.size();
  queued_.notifyOne();
  return AppendResult::Written;
}

void WavFile::finish() {
  MutexLock lock(mutex_);
  if (finished_) return;
  finished_ = true;
  if (!stream_) {
    writeHeader();
    ::close(fd_);
    return;
  }
  // The tail of the recording goes to the reader if it takes it soon; a stream's header is
  // never rewritten.
  const auto giveUpAt = std::chrono::steady_clock::now() + kStreamFlushWait;
  flushing_ = true;
  queued_.notifyAll();
  while (ringSize_ != 0 && !broken_ && sent_.waitUntil(lock, giveUpAt)) {
  }
  quitting_.store(true);
  queued_.notifyAll();
  lock.unlock();
  writer_.join();
  ::close(fd_);
}

std::uint64_t WavFile::dataBytes() const {
  const MutexLock lock(mutex_);
  return dataBytes_;
}

}  // namespace kavren
