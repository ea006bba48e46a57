// A program of the build (talvero-api, or the demo user-data service) started for one test on
// a free loopback port of its own, and stopped again when the object goes. Made, used and
// destroyed by one thread.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace tests::support {

class Service {
 public:
  // Starts `program` with the extra settings `env` ("NAME=value") plus `portSetting`=the
  // chosen port, and waits until the port accepts connections.
  Service(const std::string& program, std::vector<std::string> env,
          const std::string& portSetting = "TALVERO_PORT");
  // Stops the program. A sanitizer report on its standard error fails the running test.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // True once the program listens; otherwise Failure says why.
  bool Ready() const { return failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  int Port() const { return port_; }
  Process& Program() { return process_; }

 private:
  Process process_;
  int port_ = 0;
  std::string failure_;
};

// The sanitizer reports found in `stderrText`, "" when there are none.
std::string SanitizerReports(const std::string& stderrText);

}  // namespace tests::support
