// The families of the process's own state, read from /proc/self at each reading of the page.
// Only the process's own files are read: a service whose /proc shows nothing else (systemd's
// ProcSubset=pid, ProtectProc=invisible) still gets every value. The start time is the kernel's
// count of ticks since boot taken onto the wall clock by the boot-time clock, since the boot
// time's own file (/proc/stat) is one of those hidden.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/metrics.h"

namespace platform::metrics {

namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (!file.good() && !file.eof()) return std::nullopt;
  return content.str();
}

std::optional<double> numberIn(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/self/stat after the command name, which is in parentheses and may hold
// spaces: the first of them (the state) is field 3, as proc(5) counts.
std::optional<std::vector<std::string>> statFields() {
  std::optional<std::string> stat = readFile("/proc/self/stat");
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Field `number` of /proc/self/stat, as proc(5) numbers them (from 1).
std::optional<double> statField(std::size_t number) {
  const auto fields = statFields();
  if (!fields || number < 3 || number - 3 >= fields->size()) return std::nullopt;
  return numberIn((*fields)[number - 3]);
}

double ticksPerSecond() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

double pageBytes() { return static_cast<double>(::sysconf(_SC_PAGESIZE)); }

std::optional<double> cpuSeconds() {
  const auto user = statField(14);
  const auto system = statField(15);
  if (!user || !system) return std::nullopt;
  return (*user + *system) / ticksPerSecond();
}

std::optional<double> threads() { return statField(20); }

std::optional<double> virtualBytes() { return statField(23); }

std::optional<double> residentBytes() {
  const auto pages = statField(24);
  if (!pages) return std::nullopt;
  return *pages * pageBytes();
}

double seconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::optional<double> startTime() {
  const auto sinceBoot = statField(22);
  if (!sinceBoot) return std::nullopt;
  const double bootedAt = seconds(CLOCK_REALTIME) - seconds(CLOCK_BOOTTIME);
  return bootedAt + *sinceBoot / ticksPerSecond();
}

std::optional<double> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor, open while it is read
}

// The soft limit of "Max open files" in /proc/self/limits: "Max open files  1024  4096  files".
std::optional<double> maxDescriptors() {
  const auto limits = readFile("/proc/self/limits");
  if (!limits) return std::nullopt;
  constexpr std::string_view row = "Max open files";
  const std::size_t at = limits->find(row);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(limits->substr(at + row.size()));
  std::string soft;
  if (!(fields >> soft)) return std::nullopt;
  return numberIn(soft);
}

}  // namespace

void AddProcessFamilies() {
  static std::once_flag added;
  std::call_once(added, [] {
    using Type = Sampled::Type;
    // The registry keeps each family for the process's life; the objects hold nothing.
    Sampled("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            Type::counter, cpuSeconds);
    Sampled("process_open_fds", "Number of open file descriptors.", Type::gauge, openDescriptors);
    Sampled("process_max_fds", "Maximum number of open file descriptors.", Type::gauge,
            maxDescriptors);
    Sampled("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::gauge,
            virtualBytes);
    Sampled("process_resident_memory_bytes", "Resident memory size in bytes.", Type::gauge,
            residentBytes);
    Sampled("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            Type::gauge, startTime);
    Sampled("process_threads", "Number of OS threads in the process.", Type::gauge, threads);
  });
}

}  // namespace platform::metrics
