#include "support/service.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tests::support {

namespace {

// Start-up includes the database check, which may wait up to its own time limit.
constexpr std::chrono::seconds startTimeout(60);

}  // namespace

Service::Service(const std::string& program, std::vector<std::string> env,
                 const std::string& portSetting)
    : port_(FreePort()) {
  env.push_back(portSetting + "=" + std::to_string(port_));
  failure_ = process_.Start(program, {}, env);
  if (failure_.empty() && !process_.WaitForPort(port_, startTimeout)) {
    failure_ = "not listening on port " + std::to_string(port_) + "; stderr:\n" + process_.Stderr();
  }
}

Service::~Service() {
  process_.Stop();
  std::string reports = SanitizerReports(process_.Stderr());
  if (!reports.empty()) ADD_FAILURE() << "sanitizer report from the program:\n" << reports;
}

std::string SanitizerReports(const std::string& stderrText) {
  for (const char* marker : {"Sanitizer", "runtime error:"}) {
    if (auto at = stderrText.find(marker); at != std::string::npos) {
      auto start = stderrText.rfind('\n', at);
      return stderrText.substr(start == std::string::npos ? 0 : start + 1);
    }
  }
  return "";
}

}  // namespace tests::support
