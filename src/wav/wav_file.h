// The recording on disk: a 44-byte RIFF/WAVE header for 16-bit mono PCM, then the samples.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "platform/recording_format.h"
#include "platform/thread_annotations.h"

namespace kavren {

class WavFile {
 public:
  // The largest data size whose RIFF chunk size (data + 36) still fits 32 bits, rounded down
  // to whole 16-bit samples.
  static constexpr std::uint32_t kMaxDataBytes = 4294967258U;
  // What a stream's header claims for both sizes: a length nobody knows yet. Readers of
  // streamed WAV take it as "until the end of the stream".
  static constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFU;
  // How long opening a FIFO waits for its reader to arrive, for a host that starts the
  // reader and the recorder together. Stop signals wait as long, so it stays short.
  static constexpr std::chrono::milliseconds kReaderWait{1000};
  // How far a stream's reader may fall behind (beyond what its pipe holds) before the output
  // counts as no longer writable: ten seconds of audio, for a transcriber that reads in bursts.
  static constexpr std::size_t kStreamSlackBytes = std::size_t{10} * 32000;
  // How long a finish() gives the reader to take the tail of the recording.
  static constexpr std::chrono::milliseconds kStreamFlushWait{1000};

  enum class AppendResult {
    Written,       // every byte reached the file (a stream: is on its way to the reader)
    Failed,        // a write failed (disk full, file size limit, the reader gone or too far
                   // behind); the file stays consistent
    LimitReached,  // the WAV size limit was reached; what fitted was written
    Finished,      // finish() has run; nothing was written
  };

  // Creates (or truncates) the file and writes a header claiming no data. nullptr when the
  // file cannot be opened for writing, or when it is a FIFO that no reader opens within
  // kReaderWait; a header that cannot be written yet is retried by the first append.
  // `maxDataBytes` exists so tests can reach the limit.
  //
  // An output that cannot seek (a FIFO, a pipe, a character device) is a stream: its header
  // is written once, with both sizes kUnknownSize, and never rewritten (it goes out together
  // with the first audio), and it has no size limit. A thread of its own writes it, so that a
  // reader that is slow never holds the caller of append(), nor a finish() for longer than
  // kStreamFlushWait.
  static std::unique_ptr<WavFile> open(const std::string& path,
                                       std::uint32_t maxDataBytes = kMaxDataBytes);
  // The same; when it fails, `whyNot` says why for a person: the system's reason and the path
  // ("No such file or directory: /x/y.wav").
  static std::unique_ptr<WavFile> open(const std::string& path, std::string& whyNot,
                                       std::uint32_t maxDataBytes = kMaxDataBytes);
  ~WavFile();
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  static std::array<std::uint8_t, 44> header(std::uint32_t dataBytes);
  static std::array<std::uint8_t, 44> streamHeader();

  // Appends at the end of the file, straight to the kernel (no user-space buffer a crash would
  // lose); a stream's bytes go to its writer thread. Serialised with finish(); does nothing
  // once finish() has run.
  AppendResult append(std::span<const std::uint8_t> bytes);
  // Rewrites the header with the final sizes (a file; a stream keeps its header) and closes
  // the output. Only the first call acts.
  void finish();
  // Bytes of samples written (a stream: that reached the reader); final once finish() has run.
  std::uint64_t dataBytes() const;
  bool isStream() const { return stream_; }
  // Why the recording could not go on, once an append returned Failed or LimitReached: the
  // system's reason (or the limit) and the path, for a person. Empty before.
  std::string failure() const;

 private:
  WavFile(int fd, bool stream, std::uint32_t maxDataBytes, std::string path);
  // Keeps the first reason only: what failed first is what ended the recording.
  void noteFailure(const std::string& reason) REQUIRES(mutex_);
  void writeSizes(std::uint32_t dataBytes) REQUIRES(mutex_);
  bool writeHeader() const REQUIRES(mutex_);
  AppendResult appendToStream_l(std::span<const std::uint8_t> bytes) REQUIRES(mutex_);
  void runStreamWriter() EXCLUDES(mutex_);
  bool streamHasWork_l() const REQUIRES(mutex_);
  // Writes what the reader takes, waiting while it is behind; gives up on a reader that takes
  // nothing once the stream is quitting. Sets `error` to the errno of a failed output (EPIPE:
  // the reader has gone). Returns how much landed.
  std::size_t writeToStream(const std::uint8_t* bytes, std::size_t size, int& error);

  mutable Mutex mutex_;
  // Set once by open(); a stream's writer uses it outside the lock, and only finish() closes
  // it, after that writer has ended.
  const int fd_;
  const bool stream_;
  const std::uint32_t maxDataBytes_;
  const std::string path_;
  std::string failure_ GUARDED_BY(mutex_);
  std::uint64_t dataBytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t sizesOnDisk_ GUARDED_BY(mutex_) = 0;
  bool finished_ GUARDED_BY(mutex_) = false;
  bool headerOnDisk_ GUARDED_BY(mutex_) = false;

  // A stream's bytes on their way to the reader: the header first, then the samples. The
  // writer thread sends from the oldest end outside the lock; append() fills only free space.
  // Allocated untouched: a reader that keeps up uses only the ring's first pages.
  std::unique_ptr<std::uint8_t[]> ring_;
  std::size_t ringHead_ GUARDED_BY(mutex_) = 0;
  std::size_t ringSize_ GUARDED_BY(mutex_) = 0;
  std::size_t headerLeft_ GUARDED_BY(mutex_) = 0;  // bytes of the header still in the ring
  bool broken_ GUARDED_BY(mutex_) = false;
  bool flushing_ GUARDED_BY(mutex_) = false;  // finish() waits for the rest to go out
  std::atomic<bool> quitting_{false};
  ConditionVariable queued_;
  ConditionVariable sent_;
  std::thread writer_;
};

}  // namespace kavren
