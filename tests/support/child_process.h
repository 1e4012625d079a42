// Runs a program as a host would: its standard input and output on pipes we hold, standard
// error collected, signals sent by pid, and its end waited for with a timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kavren::test {

struct ChildOptions {
  // Added to (or replacing) the test's own environment, as "NAME=value".
  std::vector<std::string> environment;
  // RLIMIT_FSIZE for the child, in bytes.
  std::optional<std::size_t> fileSizeLimit;
  // The child's working directory; the test's own when empty.
  std::string workingDirectory;
  // Capacity of the stdout pipe (F_SETPIPE_SZ), to make a host that stops reading fill it fast.
  std::optional<int> stdoutPipeBytes;
  // Which lines of its standard output are event lines (all when empty). Those go to the file
  // KAVREN_EVENT_LOG names, where the run's last test checks every one against the schema;
  // help text is not events, nor are lines a test writes into the child's output itself.
  std::function<bool(const std::string&)> isEventLine;
  // Standard descriptors (0, 1, 2) the child starts with closed, as a host that launched it
  // with `<&-`, `>&-` or `2>&-` would; the test's own end of each reads or writes nothing.
  std::vector<int> closedDescriptors;
};

// Options that only add to the environment.
inline ChildOptions withEnvironment(std::vector<std::string> environment) {
  ChildOptions options;
  options.environment = std::move(environment);
  return options;
}

struct ExitStatus {
  bool exited = false;  // false: killed by `signal`
  int code = 0;
  int signal = 0;
};

std::string describe(const ExitStatus& status);

class ChildProcess {
 public:
  // Starts `path` with `args` (argv[1] on). Aborts the test binary if fork or exec setup fails
  // in the parent; an exec failure in the child shows as exit status 127.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  // Kills a child that is still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output without its newline, or nothing on timeout or at the
  // end of output (see stdoutEnded).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Every line until the end of output, or until `timeout` has passed in all.
  std::vector<std::string> readRemainingLines(std::chrono::milliseconds timeout);
  bool stdoutEnded() const { return stdoutEof_; }
  // The host died: our read end goes away, so the child's writes fail with EPIPE.
  void closeStdout();

  // False when the child's input is closed or gone.
  bool write(std::string_view bytes);
  void closeStdin();

  void signal(int signo);
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  bool running();

  // What the child wrote on standard error so far; all of it once wait() has seen it exit.
  std::string stderrText();

 private:
  bool fillBuffer(std::chrono::steady_clock::time_point deadline);
  void logLine(const std::string& line) const;

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string pending_;
  bool stdoutEof_ = false;
  std::optional<ExitStatus> status_;
  std::string eventLog_;
  std::function<bool(const std::string&)> isEventLine_;

  std::mutex stderrMutex_;
  std::string stderrText_;
  std::thread stderrReader_;
};

}  // namespace kavren::test
