// talvero-bench-curl-peak: calls at once through Curl and the memory they took, for
// bench/memory.sh. It reads VmRSS of its own process before the calls and VmHWM (the peak)
// after them, and prints "curl-peak calls=<n> ok=<n> bodies=<bytes> before_kib=<k>
// peak_kib=<k>" and then one line "error <count> <message>" for each distinct error. The calls'
// bounds are Curl's own settings from the environment (TALVERO_CURL_MAX_BODY, and where the
// tree has one, TALVERO_CURL_MEMORY_BUDGET), so the same program measures any tree whose Curl
// it is built against.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/lib/curl/curl.h"

namespace {

// A field of /proc/self/status in KiB, such as "VmRSS" or "VmHWM"; -1 when it is not there.
long statusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The error without its "Method address: " start, so that equal causes count together.
std::string cause(const std::string& err) {
  const size_t colon = err.find(": ");
  return colon == std::string::npos ? err : err.substr(colon + 2);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc == 3 ? std::atoi(argv[2]) : 1;
  if (argc < 2 || argc > 3 || std::strncmp(argv[1], "http://", 7) != 0 || calls < 1 ||
      calls > 256) {
    std::fputs("usage: talvero-bench-curl-peak http://127.0.0.1:PORT/PATH [CALLS, 1 to 256]\n",
               stderr);
    return 2;
  }
  const long before = statusKib("VmRSS");
  std::vector<std::pair<size_t, std::string>> results(static_cast<size_t>(calls));
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result, url = std::string(argv[1])] {
      const auto [body, err] = src::lib::curl::Curl({url, "POST", std::nullopt, std::nullopt});
      result = {body.size(), err};
    });
  }
  for (auto& t : threads) t.join();
  const long peak = statusKib("VmHWM");

  size_t bodies = 0;
  int ok = 0;
  std::map<std::string, int> errors;
  for (const auto& [size, err] : results) {
    bodies += size;
    if (err.empty()) {
      ++ok;
    } else {
      ++errors[cause(err)];
    }
  }
  std::printf("curl-peak calls=%d ok=%d bodies=%zu before_kib=%ld peak_kib=%ld\n", calls, ok,
              bodies, before, peak);
  for (const auto& [message, count] : errors) std::printf("error %d %s\n", count, message.c_str());
  return 0;
}
