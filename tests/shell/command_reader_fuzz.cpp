// libFuzzer target: whatever arrives on standard input, in whatever pieces, the reader finds a
// stop line exactly when a plain line-by-line reading would, and holds no memory for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "shell/command_reader.h"

namespace {

// The obvious reading: split into lines, lower-case, look for the word.
bool referenceFindsStop(const std::string& input) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = input.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = input.substr(start, nl - start);
    for (char& c : line) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (line.find("stop") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the pipe cuts the rest into reads.
  const std::size_t piece = 1 + data[0] % 17;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  kavren::StopLineMatcher matcher;
  bool found = false;
  for (std::size_t at = 0; at < input.size() && !found; at += piece) {
    const std::size_t n = std::min(piece, input.size() - at);
    found = matcher.feed(std::span<const char>(input.data() + at, n));
  }
  if (found != referenceFindsStop(input)) std::abort();
  return 0;
}
