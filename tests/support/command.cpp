/*
 * Runs a program to its end within a time limit, and gives tests a temporary directory and
 * whole-file reading. RunCommand reports trouble in the outcome, while the file helpers throw.
 */
#include "support/command.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace tests::support {

Outcome RunCommand(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, std::chrono::milliseconds bound) {
  Outcome outcome;
  Process process;
  if (auto started = process.Start(program, args, env); !started) {
    outcome.failure = started.error();
    return outcome;
  }
  if (!process.Wait(bound)) {
    // Stopped before its output is collected, so the outcome still holds what the command wrote
    // until then.
    process.Stop();
    outcome.failure = program + " did not end within " + std::to_string(bound.count()) + " ms";
  }
  outcome.exitCode = outcome.failure.empty() ? process.ExitCode() : -1;
  outcome.out = process.Stdout();
  outcome.err = process.Stderr();
  return outcome;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvero-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace tests::support
