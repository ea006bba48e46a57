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

// Room for the digits of a pid in LISTEN_PID's value, written in the child after fork.
const std::string pidRoom(20, '0');

// Starts `program` with standard input from /dev/null, standard output `outFd` and standard
// error `errFd`; 0, or the error number of the failure.
int spawn(pid_t* pid, const std::string& program, char* const argv[], char* const envp[], int outFd,
          int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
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
  const int failed = ::posix_spawn(pid, program.c_str(), &actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failed;
}

// The child's descriptors: what becomes 0, 1, 2 and 3.
struct Descriptors {
  int in, out, err, listening;
};

// Writes `value` in decimal with a terminating NUL at `to`; safe between fork and exec.
void writeDecimal(char* to, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = 0; i < n; ++i) to[i] = digits[n - 1 - i];
  to[n] = '\0';
}

// The child's side of a start with a socket handed over, between fork and exec: only calls
// that are safe in the child of a process with threads. The sources move above the targets
// first, so that no dup2 overwrites a source that has yet to be copied.
[[noreturn]] void becomeProgram(const char* program, char* const argv[], char* const envp[],
                                Descriptors from, char* pidDigits) {
  const int sources[] = {from.in, from.out, from.err, from.listening};
  int moved[4];
  for (int i = 0; i < 4; ++i) {
    moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 10);
    if (moved[i] < 0) ::_exit(127);
  }
  for (int target = 0; target < 4; ++target) {
    if (::dup2(moved[target], target) < 0) ::_exit(127);  // dup2 clears close-on-exec
  }
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGINT, &defaults, nullptr);
  ::sigaction(SIGTERM, &defaults, nullptr);
  if (pidDigits != nullptr) writeDecimal(pidDigits, static_cast<long>(::getpid()));
  ::execve(program, argv, envp);
  ::_exit(127);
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
  if (handedOver_ >= 0) {
    vars.erase("LISTEN_FDNAMES");
    vars["LISTEN_FDS"] = "1";
    vars["LISTEN_PID"] = pidRoom;  // overwritten in the child
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : vars) envText.push_back(name + "=" + value);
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
  auto launched =
      launch(program, argv.data(), envText, givenStdout_ >= 0 ? givenStdout_ : out[1], err[1]);
  closeIfOpen(out[1]);
  ::close(err[1]);
  if (!launched) {
    closeIfOpen(out[0]);
    ::close(err[0]);
    pid_ = -1;
    return launched;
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

platform::result::Status Process::launch(const std::string& program, char* const argv[],
                                         std::vector<std::string>& envText, int outFd, int errFd) {
  using platform::result::Fail;
  std::vector<char*> envp;
  char* pidDigits = nullptr;
  for (std::string& e : envText) {
    envp.push_back(e.data());
    if (handedOver_ >= 0 && e.rfind("LISTEN_PID=", 0) == 0) pidDigits = e.data() + 11;
  }
  envp.push_back(nullptr);
  if (handedOver_ < 0) {
    const int failed = spawn(&pid_, program, argv, envp.data(), outFd, errFd);
    return failed == 0 ? platform::result::Status{}
                       : Fail("spawn " + program + ": " + std::strerror(failed));
  }
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) return Fail(std::string("open /dev/null: ") + std::strerror(errno));
  pid_ = ::fork();
  if (pid_ == 0) {
    becomeProgram(program.c_str(), argv, envp.data(), {nullFd, outFd, errFd, handedOver_},
                  pidDigits);
  }
  const int forkError = errno;
  ::close(nullFd);
  if (pid_ < 0) return Fail(std::string("fork: ") + std::strerror(forkError));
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
