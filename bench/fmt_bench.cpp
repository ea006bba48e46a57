// Requests' prints per second from 1, 4 and 16 threads, three lines per request as the service
// prints them, with standard output on a file and on /dev/null: through platform::fmt's writer
// thread against each thread writing standard output itself. On a file, the direct writes meet
// on the kernel's lock of the file position; /dev/null has none, which shows the queue's own cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/fmt/fmt.h"

namespace {

// How Print wrote before the writer thread, kept here as the reference.
void directPrint(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

const std::string_view requestLines[] = {
    "Quorrin\n",
    "{ID:1 Name:Quorrin Email:quorrin@example.com Token:0f3c9a}\n",
    "false\n",
};

int savedStdout = -1;
std::string filePath;

void pointStdoutAt(int fd) {
  savedStdout = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

// Each run starts on an empty file, so runs do not pay for each other's file growth.
void toFile(const benchmark::State&) {
  filePath =
      (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : std::string("/tmp")) + "/fmt_bench_XXXXXX";
  pointStdoutAt(::mkstemp(filePath.data()));
}

void toDevNull(const benchmark::State&) { pointStdoutAt(::open("/dev/null", O_WRONLY)); }

// The queue's last prints are written before the report goes to the real standard output.
void restoreStdout(const benchmark::State&) {
  platform::fmt::Flush();
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  if (!filePath.empty()) ::unlink(filePath.c_str());
  filePath.clear();
}

template <void (*print)(std::string_view)>
void printRequests(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view text : requestLines) print(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueueToFile(benchmark::State& state) { printRequests<platform::fmt::Print>(state); }
void BM_DirectToFile(benchmark::State& state) { printRequests<directPrint>(state); }
void BM_QueueToDevNull(benchmark::State& state) { printRequests<platform::fmt::Print>(state); }
void BM_DirectToDevNull(benchmark::State& state) { printRequests<directPrint>(state); }

// Process CPU time, so that the queue's figures count its writer thread too.
void onFile(benchmark::internal::Benchmark* b) {
  b->Setup(toFile)
      ->Teardown(restoreStdout)
      ->Threads(1)
      ->Threads(4)
      ->Threads(16)
      ->UseRealTime()
      ->MeasureProcessCPUTime();
}
void onDevNull(benchmark::internal::Benchmark* b) {
  b->Setup(toDevNull)
      ->Teardown(restoreStdout)
      ->Threads(1)
      ->Threads(4)
      ->Threads(16)
      ->UseRealTime()
      ->MeasureProcessCPUTime();
}

BENCHMARK(BM_QueueToFile)->Apply(onFile);
BENCHMARK(BM_DirectToFile)->Apply(onFile);
BENCHMARK(BM_QueueToDevNull)->Apply(onDevNull);
BENCHMARK(BM_DirectToDevNull)->Apply(onDevNull);

}  // namespace
