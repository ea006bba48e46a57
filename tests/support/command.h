// Commands that a test runs to their end (the service's binary with arguments, cmake, cpack,
// dpkg-deb, systemd-analyze), each bounded in time, and the scratch directory they work in.
// Each object is made, used and destroyed by one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tests::support {

// How a command ended: its exit status and all it wrote.
struct Outcome {
  int exitCode = -1;  // as Process::ExitCode tells; -1 when it could not run or end
  std::string out;
  std::string err;
  std::string failure;  // why it did not run or end; "" when it ran to its end
};

// Runs `program` with `args`, in this process's environment with `env` entries ("NAME=value")
// added, and waits for it to end, for `bound` at most: a command still running then is stopped
// and its outcome's failure says so.
Outcome RunCommand(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {},
                   std::chrono::milliseconds bound = std::chrono::seconds(60));

// A directory of its own under the system's temporary directory, removed with all it holds
// when the object goes. Throws std::runtime_error when none can be made.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path`; throws std::runtime_error when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace tests::support
