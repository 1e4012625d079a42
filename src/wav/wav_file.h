// The recording on disk: a 44-byte RIFF/WAVE header for 16-bit mono PCM, then the samples.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/recording_format.h"
#include "platform/thread_annotations.h"

namespace kavren {

class WavFile {
 public:
  // The largest data size whose RIFF chunk size (data + 36) still fits 32 bits, rounded down
  // to whole 16-bit samples.
  static constexpr std::uint32_t kMaxDataBytes = 4294967258U;

  enum class AppendResult {
    Written,       // every byte reached the file
    Failed,        // a write failed (disk full, file size limit); the file stays consistent
    LimitReached,  // the WAV size limit was reached; what fitted was written
    Finished,      // finish() has run; nothing was written
  };

  // Creates (or truncates) the file and writes a header claiming no data. nullptr when the
  // file cannot be opened for writing; a header that cannot be written yet is retried by the
  // first append. `maxDataBytes` exists so tests can reach the limit.
  static std::unique_ptr<WavFile> open(const std::string& path,
                                       std::uint32_t maxDataBytes = kMaxDataBytes);
  ~WavFile();
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  static std::array<std::uint8_t, 44> header(std::uint32_t dataBytes);

  // Appends at the end of the file, straight to the kernel (no user-space buffer a crash would
  // lose). Serialised with finish(); does nothing once finish() has run.
  AppendResult append(std::span<const std::uint8_t> bytes);
  // Rewrites the header with the final sizes and closes the file. Only the first call acts.
  void finish();
  // Bytes of samples in the file; final once finish() has run.
  std::uint32_t dataBytes() const;

 private:
  WavFile(int fd, std::uint32_t maxDataBytes);
  void writeSizes(std::uint32_t dataBytes) REQUIRES(mutex_);
  bool writeHeader() const REQUIRES(mutex_);

  mutable Mutex mutex_;
  int fd_ GUARDED_BY(mutex_);
  const std::uint32_t maxDataBytes_;
  std::uint32_t dataBytes_ GUARDED_BY(mutex_) = 0;
  std::uint32_t sizesOnDisk_ GUARDED_BY(mutex_) = 0;
  bool finished_ GUARDED_BY(mutex_) = false;
  bool headerOnDisk_ GUARDED_BY(mutex_) = false;
};

}  // namespace kavren
