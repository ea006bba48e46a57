// A program of the build (talvero-api, or the demo user-data service) started for one test on
// a loopback port of its own, and stopped again when the object goes. The program is given
// port 0, binds a port the system picks and prints it on a line "... listening on <host>:<port>",
// which Service waits for: no port is chosen here and released for the program to take.
// Made, used and destroyed by one thread.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"
#include "support/samples.h"

namespace tests::support {

class Service {
 public:
  // Starts `program` with the arguments `args` and the extra settings `env` ("NAME=value")
  // plus `portSetting`=0, and waits until it reports the port it listens on. A `stdoutFd` of 0
  // or more becomes the program's standard output, as Process::SetStdout tells.
  Service(const std::string& program, std::vector<std::string> env,
          const std::string& portSetting = "TALVERO_PORT",
          const std::vector<std::string>& args = {}, int stdoutFd = -1);
  // Stops the program. A sanitizer report on its standard error fails the running test.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // True once the program listens; otherwise Failure says why.
  bool Ready() const { return failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  int Port() const { return port_; }
  Process& Program() { return process_; }
  // The program's standard output and error so far, without the line that reported its port.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Process process_;
  int port_ = 0;
  std::string report_;  // the line that reported the port, line feed included
  bool reportOnStderr_ = false;
  std::string failure_;
};

// The port of the admin listener that the service `program` logged it serves on (its
// TALVERO_ADMIN_ADDR given as 127.0.0.1:0), waiting up to 30 s for the line; -1 without one.
int AdminPort(Process& program);

// The line the service logs once its admin listener on 127.0.0.1:`adminPort` serves.
std::string AdminServing(int adminPort);

// The samples of the admin listener's metrics page, read on a connection of its own that both
// sides have closed by the return; none (and a failure of the running test) when it does not
// answer 200.
Samples Scrape(int adminPort);

// The sanitizer reports found in `stderrText`, "" when there are none.
std::string SanitizerReports(const std::string& stderrText);

}  // namespace tests::support
