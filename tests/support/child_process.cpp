#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kavren::test {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "child_process: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& o : overrides) {
      replaced = replaced || std::string_view(o).substr(0, o.find('=')) == name;
    }
    if (!replaced) merged.emplace_back(text);
  }
  merged.insert(merged.end(), overrides.begin(), overrides.end());
  return merged;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

std::string describe(const ExitStatus& status) {
  if (status.exited) return "exit status " + std::to_string(status.code);
  return std::string("killed by signal ") + ::strsignal(status.signal);
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const ChildOptions& options) {
  if (const char* log = std::getenv("KAVREN_EVENT_LOG"); log != nullptr) eventLog_ = log;
  isEventLine_ = options.isEventLine;
  // A child that has gone must turn our writes into EPIPE, not end the test.
  ::signal(SIGPIPE, SIG_IGN);

  int in[2];
  int out[2];
  int err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  if (options.stdoutPipeBytes) ::fcntl(out[0], F_SETPIPE_SZ, *options.stdoutPipeBytes);

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = mergedEnvironment(options.environment);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);
  rlimit fileLimit{};
  if (options.fileSizeLimit) {
    fileLimit.rlim_cur = *options.fileSizeLimit;
    fileLimit.rlim_max = *options.fileSizeLimit;
  }

  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (const int fd : options.closedDescriptors) ::close(fd);
    // The program under test must set up its own signal handling, as under a real host.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.fileSizeLimit) ::setrlimit(RLIMIT_FSIZE, &fileLimit);
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  stderrReader_ = std::thread([this] {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(stderr_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(stderrMutex_);
      stderrText_.append(chunk, static_cast<std::size_t>(n));
    }
  });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(stdin_);
  closeFd(stdout_);
  // The child is gone, so its end of stderr is closed and the reader sees the end.
  if (stderrReader_.joinable()) stderrReader_.join();
  closeFd(stderr_);
}

bool ChildProcess::fillBuffer(std::chrono::steady_clock::time_point deadline) {
  if (stdout_ < 0 || stdoutEof_) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stdoutEof_ = true;
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// One write per line on an O_APPEND descriptor: tests running in parallel share the file, and
// their lines must not interleave.
void ChildProcess::logLine(const std::string& line) const {
  if (eventLog_.empty() || (isEventLine_ && !isEventLine_(line))) return;
  const int fd = ::open(eventLog_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) die("open KAVREN_EVENT_LOG");
  const std::string text = line + "\n";
  ssize_t n = -1;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(text.size())) die("write KAVREN_EVENT_LOG");
  ::close(fd);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      logLine(line);
      return line;
    }
    if (!fillBuffer(deadline)) return std::nullopt;
  }
}

std::vector<std::string> ChildProcess::readRemainingLines(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<std::string> line = readLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  // A last line without its newline is still output the test should see.
  if (stdoutEof_ && !pending_.empty()) {
    logLine(pending_);
    lines.push_back(pending_);
    pending_.clear();
  }
  return lines;
}

void ChildProcess::closeStdout() {
  closeFd(stdout_);
}

bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stdin_ < 0) return false;
    const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::closeStdin() {
  closeFd(stdin_);
}

void ChildProcess::signal(int signo) {
  if (!status_) ::kill(pid_, signo);
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = decode(raw);
      break;
    }
    if (done < 0 && errno != EINTR) die("waitpid");
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

bool ChildProcess::running() {
  return !wait(std::chrono::milliseconds(0));
}

std::string ChildProcess::stderrText() {
  // Once the child is gone, what it wrote is all there when the reader has seen the end: the
  // exit can be seen before the reader has had its turn on a busy machine.
  if (status_ && stderrReader_.joinable()) stderrReader_.join();
  std::lock_guard lock(stderrMutex_);
  return stderrText_;
}

}  // namespace kavren::test
