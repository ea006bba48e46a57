// A child process for end-to-end tests: started with a chosen environment, its standard output
// and error captured by a reader thread, stopped and reaped by its owner. The accessors are
// safe to call while the reader thread runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result/result.h"

namespace tests::support {

class Process {
 public:
  using Timeout = std::chrono::milliseconds;

  Process() = default;
  // Stops the process if it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Looks at the output so far (standard output, standard error): true once what is awaited
  // is there.
  using OutputCheck = std::function<bool(const std::string& out, const std::string& err)>;

  // Starts `program` with `args`. The environment is this process's own with `env` entries
  // ("NAME=value") added or replacing (a later entry wins), or only `env` when `inherit` is
  // false. Fails with what went wrong.
  platform::result::Status Start(const std::string& program,
                                 const std::vector<std::string>& args = {},
                                 const std::vector<std::string>& env = {}, bool inherit = true);
  // From the next Start on, the program's standard output is `fd` instead of a pipe read here,
  // for a test that reads it (or leaves it unread) itself; Stdout() then stays empty. The caller
  // keeps `fd` and closes it; -1 goes back to the pipe.
  void SetStdout(int fd) { givenStdout_ = fd; }
  // From the next Start on, the program gets the listening socket `fd` as descriptor 3, with
  // LISTEN_FDS=1 and LISTEN_PID its own pid, which is only known in the child: it is written
  // there between fork and exec. The caller keeps `fd` and closes it; -1 hands nothing over.
  void HandOver(int fd) { handedOver_ = fd; }
  // Waits until `check` holds for the output so far, looking again at each new piece of
  // output; false when the output ends first or `timeout` passes.
  bool WaitForOutput(const OutputCheck& check, Timeout timeout);
  // Waits until standard output (or error) holds `text`, as WaitForOutput.
  bool WaitForStdout(std::string_view text, Timeout timeout);
  bool WaitForStderr(std::string_view text, Timeout timeout);
  // Waits for the process to end by itself; true once it has and been reaped.
  bool Wait(Timeout timeout);
  // SIGTERM, then SIGKILL after `grace`; reaps the process and returns ExitCode().
  int Stop(Timeout grace = Timeout(5000));

  bool Running();
  pid_t Pid() const { return pid_; }
  // The exit status of a process that exited, 128 + the signal of one that was killed, -1
  // while it runs.
  int ExitCode() const { return exitCode_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  platform::result::Status launch(const std::string& program, char* const argv[],
                                  std::vector<std::string>& envText, int outFd, int errFd);
  bool reap(bool block);
  void readOutput(int outFd, int errFd);
  void joinReader();

  pid_t pid_ = -1;
  int givenStdout_ = -1;
  int handedOver_ = -1;
  int exitCode_ = -1;
  std::thread reader_;
  int stopRead_ = -1;  // written to end the reader when a grandchild holds the pipes
  int stopWrite_ = -1;
  mutable std::mutex mutex_;  // guards out_, err_, outputEnded_
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool outputEnded_ = false;
};

// Looks every `step`, for `bound` at most, until `done` holds; whether it did. For states that
// announce themselves nowhere, such as a count in /proc.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound,
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

// What /proc shows of the running process `pid`: its threads, its open descriptors and its
// resident memory in KiB; -1 when it cannot be read.
long ThreadCount(pid_t pid);
long DescriptorCount(pid_t pid);
long ResidentKiB(pid_t pid);

}  // namespace tests::support
