#include "wav/wav_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kavren {
namespace {

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::uint16_t u16At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::string tagAt(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return {bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4};
}

// The file on disk is a valid WAV whose header claims exactly the bytes after it.
void expectConsistent(const std::vector<std::uint8_t>& bytes) {
  ASSERT_GE(bytes.size(), 44U);
  EXPECT_EQ(u32At(bytes, 40), bytes.size() - 44);
  EXPECT_EQ(u32At(bytes, 4), bytes.size() - 8);
}

TEST(WavFileTest, OpenedAndFinishedAtOnceIsTheBareHeader) {
  test::TempDir dir;
  auto wav = WavFile::open(dir.file("a.wav"));
  ASSERT_TRUE(wav);
  wav->finish();
  const auto bytes = readFile(dir.file("a.wav"));
  ASSERT_EQ(bytes.size(), 44U);
  EXPECT_EQ(tagAt(bytes, 0), "RIFF");
  EXPECT_EQ(u32At(bytes, 4), 36U);
  EXPECT_EQ(tagAt(bytes, 8), "WAVE");
  EXPECT_EQ(tagAt(bytes, 12), "fmt ");
  EXPECT_EQ(u32At(bytes, 16), 16U);
  EXPECT_EQ(u16At(bytes, 20), 1);
  EXPECT_EQ(u16At(bytes, 22), 1);
  EXPECT_EQ(u32At(bytes, 24), 16000U);
  EXPECT_EQ(u32At(bytes, 28), 32000U);
  EXPECT_EQ(u16At(bytes, 32), 2);
  EXPECT_EQ(u16At(bytes, 34), 16);
  EXPECT_EQ(tagAt(bytes, 36), "data");
  EXPECT_EQ(u32At(bytes, 40), 0U);
}

TEST(WavFileTest, AppendsAreWrittenUnchangedAndCountedInBytes) {
  test::TempDir dir;
  auto wav = WavFile::open(dir.file("a.wav"));
  ASSERT_TRUE(wav);
  std::vector<std::uint8_t> samples(320);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(wav->append({samples.data(), 101}), WavFile::AppendResult::Written);  // odd on purpose
  ASSERT_EQ(wav->append({samples.data() + 101, 219}), WavFile::AppendResult::Written);
  wav->finish();
  EXPECT_EQ(wav->dataBytes(), 320U);
  const auto bytes = readFile(dir.file("a.wav"));
  ASSERT_EQ(bytes.size(), 364U);
  EXPECT_EQ(u32At(bytes, 4), 356U);
  EXPECT_EQ(u32At(bytes, 40), 320U);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), bytes.begin() + 44));
}

TEST(WavFileTest, NothingIsWrittenAfterFinish) {
  test::TempDir dir;
  auto wav = WavFile::open(dir.file("a.wav"));
  ASSERT_TRUE(wav);
  const std::uint8_t two[2] = {1, 2};
  wav->append(two);
  wav->finish();
  EXPECT_EQ(wav->append(two), WavFile::AppendResult::Finished);
  wav->finish();
  const auto bytes = readFile(dir.file("a.wav"));
  EXPECT_EQ(bytes.size(), 46U);
  expectConsistent(bytes);
}

TEST(WavFileTest, AnOlderLongerFileLeavesNoTail) {
  test::TempDir dir;
  {
    std::ofstream old(dir.file("a.wav"), std::ios::binary);
    old << std::string(10000, 'x');
  }
  auto wav = WavFile::open(dir.file("a.wav"));
  ASSERT_TRUE(wav);
  wav->finish();
  EXPECT_EQ(readFile(dir.file("a.wav")).size(), 44U);
}

TEST(WavFileTest, UnopenablePathsGiveNoWriter) {
  test::TempDir dir;
  EXPECT_FALSE(WavFile::open(dir.file("missing/a.wav")));
  EXPECT_FALSE(WavFile::open(dir.path().string()));  // a directory
}

TEST(WavFileTest, SizesOnDiskFollowTheRecordingEverySecond) {
  // A recorder killed without finishing still leaves a file that claims its audio.
  test::TempDir dir;
  auto wav = WavFile::open(dir.file("a.wav"));
  ASSERT_TRUE(wav);
  std::vector<std::uint8_t> tenth(3200, 0x11);
  for (int i = 0; i < 9; ++i) wav->append(tenth);
  auto bytes = readFile(dir.file("a.wav"));
  EXPECT_EQ(u32At(bytes, 40), 0U);  // under a second: not yet rewritten
  wav->append(tenth);
  bytes = readFile(dir.file("a.wav"));
  EXPECT_EQ(u32At(bytes, 40), 32000U);
  EXPECT_EQ(u32At(bytes, 4), 32036U);
  wav->append(tenth);  // appends still go to the end, not after the rewritten header
  wav->finish();
  bytes = readFile(dir.file("a.wav"));
  EXPECT_EQ(bytes.size(), 44U + 35200U);
  expectConsistent(bytes);
  EXPECT_EQ(bytes[44], 0x11);
}

TEST(WavFileTest, TheSizeLimitKeepsEverySampleThatFitsAndAnExactHeader) {
  test::TempDir dir;
  auto wav = WavFile::open(dir.file("a.wav"), 1001);  // an odd limit still ends on a sample
  ASSERT_TRUE(wav);
  std::vector<std::uint8_t> chunk(300, 0x22);
  EXPECT_EQ(wav->append(chunk), WavFile::AppendResult::Written);
  EXPECT_EQ(wav->append(chunk), WavFile::AppendResult::Written);
  EXPECT_EQ(wav->append(chunk), WavFile::AppendResult::Written);
  EXPECT_EQ(wav->append(chunk), WavFile::AppendResult::LimitReached);
  wav->finish();
  EXPECT_EQ(wav->dataBytes(), 1000U);
  const auto bytes = readFile(dir.file("a.wav"));
  EXPECT_EQ(bytes.size(), 1044U);
  expectConsistent(bytes);
}

TEST(WavFileTest, TheLargestHeaderStillFits32Bits) {
  const auto h = WavFile::header(WavFile::kMaxDataBytes);
  const std::vector<std::uint8_t> bytes(h.begin(), h.end());
  EXPECT_EQ(u32At(bytes, 40), 4294967258U);
  EXPECT_EQ(u32At(bytes, 4), 4294967294U);
}

TEST(WavFileTest, AFailedWriteLeavesAHeaderThatAgreesWithTheData) {
  // A real file size limit, in a child so that the limit does not touch the test runner.
  test::TempDir dir;
  const std::string path = dir.file("a.wav");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1045, 1045};  // header + 1001 bytes: a write will tear mid-sample
    setrlimit(RLIMIT_FSIZE, &limit);
    auto wav = WavFile::open(path);
    if (!wav) _exit(10);
    std::vector<std::uint8_t> chunk(300, 0x33);
    WavFile::AppendResult result = WavFile::AppendResult::Written;
    for (int i = 0; i < 10 && result == WavFile::AppendResult::Written; ++i) {
      result = wav->append(chunk);
    }
    wav->finish();
    _exit(result == WavFile::AppendResult::Failed ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto bytes = readFile(path);
  expectConsistent(bytes);
  EXPECT_EQ((bytes.size() - 44) % 2, 0U);
  EXPECT_GE(bytes.size(), 1044U - 300U);
}

// A FIFO whose reader is already open, as a live transcriber holds it.
class FifoOutput {
 public:
  FifoOutput() {
    // A reader that goes away must be a failed write here, not the end of the test runner.
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::mkfifo(path().c_str(), 0600), 0) << std::strerror(errno);
  }
  ~FifoOutput() { closeReader(); }
  FifoOutput(const FifoOutput&) = delete;
  FifoOutput& operator=(const FifoOutput&) = delete;

  std::string path() const { return dir_.file("live.wav"); }
  // Non-blocking, so that it opens without a writer and a read never waits.
  void openReader() { reader_ = ::open(path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
  void closeReader() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
  }
  // Everything the writer has sent and the reader not yet taken.
  std::vector<std::uint8_t> take() const {
    std::vector<std::uint8_t> got;
    std::uint8_t chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(reader_, chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
    return got;
  }
  // The next `size` bytes, waiting for the writer's thread to send them.
  std::vector<std::uint8_t> take(std::size_t size) const {
    std::vector<std::uint8_t> got(size);
    std::size_t done = 0;
    for (int i = 0; i < 5000 && done < size; ++i) {
      const ssize_t n = ::read(reader_, got.data() + done, size - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    got.resize(done);
    return got;
  }
  int queuedBytes() const {
    int queued = 0;
    ::ioctl(reader_, FIONREAD, &queued);
    return queued;
  }
  int capacity() const { return ::fcntl(reader_, F_GETPIPE_SZ); }

 private:
  test::TempDir dir_;
  int reader_ = -1;
};

TEST(WavStreamTest, AFifoGetsOneHeaderOfUnknownSizeWithTheFirstSamplesThenTheRestAsTheyCome) {
  FifoOutput fifo;
  fifo.openReader();
  // A limit that would stop a file after 1000 bytes: a stream has none.
  auto wav = WavFile::open(fifo.path(), 1001);
  ASSERT_TRUE(wav);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fifo.queuedBytes(), 0) << "the header went out without audio";

  std::vector<std::uint8_t> chunk(300);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 3);
  ASSERT_EQ(wav->append(chunk), WavFile::AppendResult::Written);
  for (int i = 0; i < 5000 && fifo.queuedBytes() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Both at once: a reader's first read finds the header and samples.
  EXPECT_EQ(fifo.queuedBytes(), 44 + 300);
  const auto expectedHeader = WavFile::header(0);
  const std::vector<std::uint8_t> head = fifo.take(44);
  ASSERT_EQ(head.size(), 44U);
  EXPECT_EQ(u32At(head, 4), 0xFFFFFFFFU);
  EXPECT_EQ(u32At(head, 40), 0xFFFFFFFFU);
  EXPECT_TRUE(std::equal(head.begin() + 8, head.begin() + 40, expectedHeader.begin() + 8));
  EXPECT_EQ(tagAt(head, 0), "RIFF");
  EXPECT_EQ(fifo.take(chunk.size()), chunk);

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(wav->append(chunk), WavFile::AppendResult::Written);
    EXPECT_EQ(fifo.take(chunk.size()), chunk) << "append " << i;  // there now, not at the end
  }
  // Well past a second of audio between header updates, and the finish: nothing is
  // rewritten, which a reader would see as stray bytes in the samples.
  const std::vector<std::uint8_t> second(32000, 0x44);
  ASSERT_EQ(wav->append(second), WavFile::AppendResult::Written);
  EXPECT_EQ(fifo.take(second.size()), second);
  wav->finish();
  EXPECT_TRUE(fifo.take().empty());
  EXPECT_EQ(wav->dataBytes(), 1200U + 32000U);
}

TEST(WavStreamTest, AReaderThatGoesAwayIsAFailedWrite) {
  FifoOutput fifo;
  fifo.openReader();
  auto wav = WavFile::open(fifo.path());
  ASSERT_TRUE(wav);
  const std::uint8_t two[2] = {1, 2};
  ASSERT_EQ(wav->append(two), WavFile::AppendResult::Written);
  EXPECT_EQ(fifo.take(46).size(), 46U);
  fifo.closeReader();
  // The writer's thread finds out with its next write; the append after that fails.
  WavFile::AppendResult result = WavFile::AppendResult::Written;
  for (int i = 0; i < 5000 && result == WavFile::AppendResult::Written; ++i) {
    result = wav->append(two);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(result, WavFile::AppendResult::Failed);
  EXPECT_EQ(wav->failure(), "The reader closed the FIFO: " + fifo.path());
  wav->finish();
  EXPECT_EQ(wav->dataBytes(), 2U);
}

TEST(WavStreamTest, AFifoOpensOnlyWithAReader) {
  {
    FifoOutput nobody;
    EXPECT_FALSE(WavFile::open(nobody.path()));
  }
  // A host that starts the reader and the recorder together: the reader arrives a little late.
  FifoOutput late;
  std::thread reader([&late] {
    std::this_thread::sleep_for(WavFile::kReaderWait / 5);
    late.openReader();
  });
  auto wav = WavFile::open(late.path());
  reader.join();
  ASSERT_TRUE(wav);
  // A recording that ends before any audio still sends its header.
  wav->finish();
  EXPECT_EQ(late.take().size(), 44U);
}

TEST(WavStreamTest, AStalledReaderNeverHoldsTheAppendsNorTheFinish) {
  FifoOutput fifo;
  fifo.openReader();
  auto wav = WavFile::open(fifo.path());
  ASSERT_TRUE(wav);
  // The reader takes nothing. Appends go on at once while the slack lasts, then fail: the
  // recording does not wait for a reader ten seconds behind.
  const std::vector<std::uint8_t> tenth(3200, 0x55);
  const std::size_t most =
      (WavFile::kStreamSlackBytes + static_cast<std::size_t>(fifo.capacity())) / tenth.size() + 1;
  std::size_t accepted = 0;
  while (accepted <= most && wav->append(tenth) == WavFile::AppendResult::Written) ++accepted;
  EXPECT_GE(accepted, (WavFile::kStreamSlackBytes - 44) / tenth.size());
  EXPECT_LE(accepted, most);
  EXPECT_EQ(wav->failure(), "The reader fell more than 10 s of audio behind: " + fifo.path());
  wav->finish();
  // What got out is counted: the header and exactly the samples "stopped" would report.
  EXPECT_EQ(fifo.take().size(), 44U + wav->dataBytes());
  EXPECT_LT(wav->dataBytes(), accepted * tenth.size());
}

TEST(WavStreamTest, ACharacterDeviceIsAStream) {
  auto wav = WavFile::open("/dev/null", 1001);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->isStream());
  const std::vector<std::uint8_t> chunk(600, 0x66);
  EXPECT_EQ(wav->append(chunk), WavFile::AppendResult::Written);
  EXPECT_EQ(wav->append(chunk), WavFile::AppendResult::Written);  // past the file's limit
  wav->finish();
  EXPECT_EQ(wav->dataBytes(), 1200U);
}

}  // namespace
}  // namespace kavren
