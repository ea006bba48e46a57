#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

extern char** environ;

namespace tests::support {

namespace {

// How often Wait looks again whether the process has ended, which gives no signal of its own.
constexpr std::chrono::milliseconds pollInterval(10);

// Waits for `done` to hold, looking every pollInterval, for `timeout` at most.
template <typename Done>
bool pollUntil(Done done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pollInterval);
  }
}

void closeIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

Process::~Process() { Stop(); }

platform::result::Status Process::Start(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, bool inherit) {
  using platform::result::Fail;
  if (pid_ > 0) return Fail("already started");
  std::map<std::string, std::string> vars;
  auto put = [&vars](const std::string& entry) {
    std::size_t eq = entry.find('=');
    vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  };
  if (inherit) {
    for (char** e = environ; *e != nullptr; ++e) put(*e);
  }
  for (const std::string& entry : env) put(entry);
  std::vector<std::string> envText;
  for (const auto& [name, value] : vars) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // With a given standard output, out[] stays unused: -1 at both ends.
  int out[2] = {-1, -1}, err[2];
  if (givenStdout_ < 0 && ::pipe2(out, O_CLOEXEC) != 0) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    closeIfOpen(out[0]);
    closeIfOpen(out[1]);
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, givenStdout_ >= 0 ? givenStdout_ : out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The stop signals the tests send act on the program as on any freshly started one, even
  // when the tests themselves run as a background job, which starts with SIGINT ignored.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  int failed =
      ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  closeIfOpen(out[1]);
  ::close(err[1]);
  if (failed != 0) {
    closeIfOpen(out[0]);
    ::close(err[0]);
    pid_ = -1;
    return Fail("spawn " + program + ": " + std::strerror(failed));
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  stopRead_ = stop[0];
  stopWrite_ = stop[1];
  exitCode_ = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.clear();
    err_.clear();
    outputEnded_ = false;
  }
  reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { readOutput(outFd, errFd); });
  return {};
}

void Process::readOutput(int outFd, int errFd) {
  // poll skips a descriptor of -1: standard output when the caller gave its own.
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {stopRead_, POLLIN, 0}};
  int open = outFd >= 0 ? 2 : 1;
  // One read of pipe `i` into its text; false when nothing came: the pipe has ended (it is then
  // closed, and poll skips it) or, once it does not block, holds nothing now.
  auto take = [&](int i) {
    char chunk[4096];
    ssize_t n;
    do {
      n = ::read(fds[i].fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
    changed_.notify_all();
    return true;
  };
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      // Told to stop once the process has been reaped: all it wrote is in the pipes already, so
      // that is read to the end before leaving. Only what a child of its own, which still holds
      // a pipe, writes from now on is left.
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0) continue;
        ::fcntl(fds[i].fd, F_SETFL, ::fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
        while (take(i)) {
        }
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) take(i);
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  outputEnded_ = true;
  changed_.notify_all();
}

void Process::joinReader() {
  if (!reader_.joinable()) return;
  {
    // The pipes close when the process ends, unless a child of its own still holds them.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(2), [this] { return outputEnded_; })) {
      char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(stopWrite_, &byte, 1);
    }
  }
  reader_.join();
  ::close(stopRead_);
  ::close(stopWrite_);
  stopRead_ = stopWrite_ = -1;
}

bool Process::reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == 0) return false;
  if (r == pid_) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_ = -1;
  joinReader();
  return true;
}

bool Process::Running() { return pid_ > 0 && !reap(false); }

bool Process::Wait(Timeout timeout) {
  return pollUntil([this] { return reap(false); }, timeout);
}

bool Process::WaitForOutput(const OutputCheck& check, Timeout timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return check(out_, err_) || outputEnded_; }) &&
         check(out_, err_);
}

bool Process::WaitForStdout(std::string_view text, Timeout timeout) {
  return WaitForOutput([text](const std::string& out,
                              const std::string&) { return out.find(text) != std::string::npos; },
                       timeout);
}

bool Process::WaitForStderr(std::string_view text, Timeout timeout) {
  return WaitForOutput(
      [text](const std::string&, const std::string& err) {
        return err.find(text) != std::string::npos;
      },
      timeout);
}

int Process::Stop(Timeout grace) {
  if (pid_ > 0 && !reap(false)) {
    ::kill(pid_, SIGTERM);
    if (!Wait(grace)) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  joinReader();
  return exitCode_;
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

namespace {

// The entries of a /proc folder, -1 when it cannot be read.
long entries(const std::string& folder) {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

}  // namespace

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

long ThreadCount(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }

long DescriptorCount(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace tests::support
