#include "support/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <tuple>
#include <utility>

#include "support/client.h"

namespace tests::support {

namespace {

// Start-up includes the database check, which may wait up to its own time limit.
constexpr std::chrono::seconds startTimeout(60);

// The first whole line of `text` that reports a listening port, with the port; nullopt while
// there is none.
std::optional<std::pair<std::string, int>> portReport(const std::string& text) {
  static const std::regex report(R"([^\n]*listening on [^\n]*:(\d{1,5})\n)");
  std::smatch m;
  if (!std::regex_search(text, m, report)) return std::nullopt;
  return std::pair{m.str(0), std::stoi(m.str(1))};
}

// `text` without the first occurrence of `line`.
std::string without(std::string text, const std::string& line) {
  if (auto at = text.find(line); !line.empty() && at != std::string::npos) {
    text.erase(at, line.size());
  }
  return text;
}

}  // namespace

Service::Service(const std::string& program, std::vector<std::string> env,
                 const std::string& portSetting, const std::vector<std::string>& args,
                 int stdoutFd) {
  env.push_back(portSetting + "=0");
  process_.SetStdout(stdoutFd);
  if (auto started = process_.Start(program, args, env); !started) {
    failure_ = started.error();
    return;
  }
  const bool reported = process_.WaitForOutput(
      [this](const std::string& out, const std::string& err) {
        for (bool onStderr : {false, true}) {
          if (auto found = portReport(onStderr ? err : out)) {
            std::tie(report_, port_) = *found;
            reportOnStderr_ = onStderr;
            return true;
          }
        }
        return false;
      },
      startTimeout);
  if (!reported) {
    failure_ = "no port reported; stdout:\n" + process_.Stdout() + "stderr:\n" + process_.Stderr();
  }
}

Service::~Service() {
  process_.Stop();
  std::string reports = SanitizerReports(process_.Stderr());
  if (!reports.empty()) ADD_FAILURE() << "sanitizer report from the program:\n" << reports;
}

std::string Service::Stdout() const {
  return reportOnStderr_ ? process_.Stdout() : without(process_.Stdout(), report_);
}

std::string Service::Stderr() const {
  return reportOnStderr_ ? without(process_.Stderr(), report_) : process_.Stderr();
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

int AdminPort(Process& program) {
  static const std::regex logged(
      R"(admin: serving /healthz, /readyz and /metrics on 127\.0\.0\.1:(\d{1,5})\n)");
  int port = -1;
  program.WaitForOutput(
      [&](const std::string&, const std::string& err) {
        std::smatch m;
        if (!std::regex_search(err, m, logged)) return false;
        port = std::stoi(m.str(1));
        return true;
      },
      std::chrono::seconds(30));
  return port;
}

std::string AdminServing(int adminPort) {
  return "admin: serving /healthz, /readyz and /metrics on 127.0.0.1:" + std::to_string(adminPort);
}

Samples Scrape(int adminPort) {
  Client admin(adminPort);
  auto page = admin.RoundTrip("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  // Ended from both sides before the page is used: the page keeps its connection, so the
  // service's end of stream comes only from closing its descriptor, and no admin connection is
  // left among the service's descriptors for a test that counts them.
  admin.CloseWrite();
  const bool closed = admin.WaitClosed();
  const bool ok = page && page->status == 200 && !page->Has("Connection") && closed;
  EXPECT_TRUE(ok) << "metrics page on port " << adminPort << ": "
                  << (page ? page->raw.substr(0, 200) : admin.Error());
  return ok ? ParseSamples(page->body) : Samples{};
}

}  // namespace tests::support
