// talvero-bench-client: the benchmark suite's own loopback load client, for the loads wrk does
// not make: many idle kept-alive connections, many connections that send their header a byte at
// a time, and a burst of requests whose answers are checked one by one. While such a crowd is
// held, a probe thread times requests on the side. Results go to standard output as lines of
// "name key=value ...". Every mode ends by itself: --seconds is at most 600 and --connections
// at most 60000.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"

namespace {

using bench::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const usage = R"(usage:
  talvero-bench-client hold    --port P --connections N --seconds S [--probe-ms MS]
      N connections each make one request, then stay open and idle for S seconds; meanwhile a
      fresh connection makes one timed request every MS milliseconds (default 500).
  talvero-bench-client trickle --port P --connections N --seconds S [--byte-ms MS] [--probe-ms MS]
      N connections send a request line, then one more header byte every MS milliseconds
      (default 1000) without ever ending the header, for S seconds; probes as in hold.
  talvero-bench-client burst   --port P --connections N --header LINE --expect-status C
                               --expect-body FILE [--seconds S]
      N requests at once, each on its own connection with the header LINE; every answer is
      compared with status C and the bytes of FILE. Meanwhile one kept connection times
      requests without LINE back to back, until every answer is in or S seconds (default 30).
      Then the times by status ("status code=C ...") and of the failures, by cause ("failures").
  talvero-bench-client seq     --port P --requests N
      N requests one after another on one kept connection.
Every mode takes --path TARGET (default /).
)";

// The slowest a single probe or sequential request may be before it counts as failed.
constexpr auto requestLimit = seconds(10);
// Connects in flight at once: more would overflow the listener's SYN queue and stall on
// retransmits, which measures the kernel rather than the service.
constexpr std::size_t maxOpening = 512;

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(q * double(sorted.size()) + 0.999999);
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

void printTimes(const char* name, std::vector<double> millis, long failed, const char* extra) {
  std::sort(millis.begin(), millis.end());
  std::printf("%s count=%zu failed=%ld min_ms=%.2f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f%s\n", name,
              millis.size(), failed, millis.empty() ? 0 : millis.front(), percentile(millis, 0.5),
              percentile(millis, 0.99), millis.empty() ? 0 : millis.back(), extra);
  std::fflush(stdout);
}

// Times requests from a thread of its own until stopped: on a fresh connection each (with the
// connect in the time) every `every`, or back to back on one kept connection.
class Probe {
 public:
  Probe(int port, std::string request, bool fresh, milliseconds every)
      : port_(port), request_(std::move(request)), fresh_(fresh), every_(every) {
    thread_ = std::thread([this] { run(); });
  }
  ~Probe() { Stop(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Prints the times; call after Stop.
  void Report() const { printTimes("probe", millis_, failed_, ""); }

 private:
  void run() {
    int fd = -1;
    while (!stopping()) {
      const auto start = Clock::now();
      if (fd < 0) fd = bench::Connect(port_, start + requestLimit);
      bench::Response response;
      const bool ok = fd >= 0 && bench::RoundTrip(fd, request_, response, start + requestLimit) &&
                      response.status == 200;
      if (ok) {
        millis_.push_back(bench::MillisSince(start));
      } else {
        ++failed_;
      }
      if ((fresh_ || !ok) && fd >= 0) {
        close(fd);
        fd = -1;
      }
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, every_, [this] { return stop_; });
    }
    if (fd >= 0) close(fd);
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  const int port_;
  const std::string request_;
  const bool fresh_;
  const milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<double> millis_;  // owned by the thread until it is joined
  long failed_ = 0;
  std::thread thread_;
};

enum class Kind { hold, trickle, burst };

// Why a connection of the crowd failed before its answer: the connect failed, the server closed
// it or reset it, or its bytes were no answer.
enum class Cause : std::size_t { connect, closed, reset, malformed };

// One connection of the crowd.
struct Conn {
  int fd = -1;
  bool opening = false;  // counted among the connections still opening
  bool connected = false;
  bool answered = false;  // its one response is in
  bool closed = false;
  std::string out;  // bytes waiting for the socket to take them
  std::string in;
  std::size_t trickled = 0;  // header bytes sent one at a time so far
  Clock::time_point started;
};

// Many connections driven from one epoll loop on the calling thread.
class Crowd {
 public:
  Crowd(Kind kind, int port, std::size_t count, std::string request)
      : kind_(kind), port_(port), conns_(count), request_(std::move(request)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
  }
  ~Crowd() {
    for (Conn& c : conns_) finish(c);
    close(epoll_);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Drives the connections until `deadline` or until `done()` holds.
  template <class Done>
  void Run(Clock::time_point deadline, milliseconds tick, Done done) {
    epoll_event events[1024];
    auto nextTick = Clock::now() + tick;
    while (!done() && Clock::now() < deadline) {
      openMore();
      const auto until = std::min(deadline, kind_ == Kind::trickle ? nextTick : deadline);
      const auto wait = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      const int n =
          epoll_wait(epoll_, events, 1024, static_cast<int>(std::clamp<long>(wait, 0, 100)));
      for (int i = 0; i < n; ++i) handle(conns_[events[i].data.u32], events[i].events);
      if (kind_ == Kind::trickle && Clock::now() >= nextTick) {
        for (Conn& c : conns_) trickle(c);
        nextTick += tick;
      }
    }
  }

  // True once every connection has gone through its opening: connected (trickle, burst) or
  // answered once (hold), or failed.
  bool Opened() const { return next_ == conns_.size() && opening_ == 0; }
  bool AllAnswered() const { return Opened() && answered_ + failed_ == conns_.size(); }

  // For burst: the answer each connection must get.
  void Expect(int status, std::string body) {
    expectStatus_ = status;
    expectBody_ = std::move(body);
  }

  void Report(const char* name, double openMillis) const {
    std::size_t open = 0;
    for (const Conn& c : conns_) open += c.fd >= 0 && !c.closed;
    std::printf(
        "%s connections=%zu failed=%zu open_ms=%.0f answered=%zu bad_status=%zu "
        "closed_by_server=%zu still_open=%zu trickled_bytes=%zu\n",
        name, conns_.size(), failed_, openMillis, answered_, badStatus_, closedByServer_, open,
        trickledBytes_);
    std::fflush(stdout);
  }

  void ReportBurst() {
    char extra[128];
    std::snprintf(extra, sizeof extra, " correct=%zu wrong=%zu", correct_, answered_ - correct_);
    printTimes("burst", answerMillis_, static_cast<long>(failed_), extra);
    for (const auto& [status, millis] : statusMillis_) {
      std::snprintf(extra, sizeof extra, "status code=%d", status);
      printTimes(extra, millis, 0, "");
    }
    if (failed_ == 0) return;
    std::snprintf(extra, sizeof extra, " connect=%zu closed=%zu reset=%zu malformed=%zu",
                  failedBy_[0], failedBy_[1], failedBy_[2], failedBy_[3]);
    printTimes("failures", failMillis_, 0, extra);
  }

 private:
  // Starts connects until maxOpening are in flight.
  void openMore() {
    while (next_ < conns_.size() && opening_ < maxOpening) {
      const std::uint32_t index = static_cast<std::uint32_t>(next_++);
      Conn& c = conns_[index];
      c.started = Clock::now();
      c.fd = bench::StartConnect(port_);
      c.opening = true;
      ++opening_;
      epoll_event ev{EPOLLOUT | EPOLLIN | EPOLLRDHUP, {.u32 = index}};
      if (c.fd < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) fail(c, Cause::connect);
    }
  }

  void opened(Conn& c) {
    if (!c.opening) return;
    c.opening = false;
    --opening_;
  }

  void handle(Conn& c, std::uint32_t events) {
    if (c.closed) return;
    if (!c.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        fail(c, Cause::connect);
        return;
      }
      c.connected = true;
      if (kind_ != Kind::hold) opened(c);
      c.out = request_;
    }
    if (!c.out.empty()) flush(c);
    if (!c.closed && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) receive(c);
  }

  void flush(Conn& c) {
    while (!c.out.empty()) {
      const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        lost(c, Cause::reset);
        return;
      }
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    const std::uint32_t mask = EPOLLIN | EPOLLRDHUP | (c.out.empty() ? 0u : EPOLLOUT);
    epoll_event ev{mask, {.u32 = static_cast<std::uint32_t>(&c - conns_.data())}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Reads what has arrived; an answer that comes just before the server closes still counts.
  void receive(Conn& c) {
    char buffer[16 * 1024];
    bool ended = false;
    Cause cause = Cause::closed;
    for (;;) {
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        ended = true;
        if (n < 0) cause = Cause::reset;
        break;
      }
      c.in.append(buffer, static_cast<std::size_t>(n));
    }
    bench::Response response;
    const long used = c.in.empty() ? 0 : bench::ReadResponse(c.in, response);
    if (used < 0 || (used > 0 && c.answered)) {  // garbage, or a second answer nobody asked for
      lost(c, Cause::malformed);
      return;
    }
    if (used > 0) {
      c.in.erase(0, static_cast<std::size_t>(used));
      answer(c, response);
    }
    if (ended && !c.closed) lost(c, cause);
  }

  void answer(Conn& c, const bench::Response& response) {
    c.answered = true;
    ++answered_;
    opened(c);
    if (response.status != 200) ++badStatus_;
    if (kind_ == Kind::burst) {
      const double millis = bench::MillisSince(c.started);
      answerMillis_.push_back(millis);
      statusMillis_[response.status].push_back(millis);
      if (response.status == expectStatus_ && response.body == expectBody_) ++correct_;
      finish(c);
    }
  }

  // One more header byte: "X-Trickle: " and then 'a' for ever, so the header never ends.
  void trickle(Conn& c) {
    if (!c.connected || c.closed || !c.out.empty()) return;
    static const std::string_view name = "X-Trickle: ";
    c.out.assign(1, c.trickled < name.size() ? name[c.trickled] : 'a');
    ++c.trickled;
    ++trickledBytes_;
    flush(c);
  }

  // The server closed the connection or broke it.
  void lost(Conn& c, Cause cause) {
    if (!c.connected || (kind_ != Kind::trickle && !c.answered)) {
      fail(c, c.connected ? cause : Cause::connect);
      return;
    }
    ++closedByServer_;
    finish(c);
  }

  void fail(Conn& c, Cause cause) {
    ++failed_;
    ++failedBy_[static_cast<std::size_t>(cause)];
    failMillis_.push_back(bench::MillisSince(c.started));
    finish(c);
  }

  void finish(Conn& c) {
    opened(c);
    if (c.fd >= 0 && !c.closed) close(c.fd);
    c.closed = true;
  }

  const Kind kind_;
  const int port_;
  std::vector<Conn> conns_;
  const std::string request_;
  int epoll_ = -1;
  std::size_t next_ = 0, opening_ = 0;
  std::size_t failed_ = 0, answered_ = 0, badStatus_ = 0, closedByServer_ = 0;
  std::size_t trickledBytes_ = 0;
  int expectStatus_ = 0;
  std::string expectBody_;
  std::size_t correct_ = 0;
  std::vector<double> answerMillis_;
  std::map<int, std::vector<double>> statusMillis_;  // the same times by status
  std::size_t failedBy_[4] = {};                     // by Cause
  std::vector<double> failMillis_;                   // from connect to the failure
};

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Opens the crowd within a minute, then holds it for the given seconds with a probe on the side.
int holdOrTrickle(Kind kind, const bench::Flags& flags, int port, const std::string& path) {
  const auto count = static_cast<std::size_t>(flags.Number("connections", 1000, 1, 60000));
  const auto held = seconds(flags.Number("seconds", 10, 1, 600));
  const auto probeEvery = milliseconds(flags.Number("probe-ms", 500, 1, 60000));
  const auto byteEvery = milliseconds(flags.Number("byte-ms", 1000, 1, 60000));
  const std::string request = kind == Kind::hold
                                  ? bench::GetRequest(path)
                                  : "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bench::RaiseOpenFiles(count + 64);

  Crowd crowd(kind, port, count, request);
  const auto start = Clock::now();
  crowd.Run(start + seconds(60), byteEvery, [&] { return crowd.Opened(); });
  const double openMillis = bench::MillisSince(start);
  std::printf("holding connections=%zu\n", count);
  std::fflush(stdout);

  Probe probe(port, bench::GetRequest(path), true, probeEvery);
  crowd.Run(Clock::now() + held, byteEvery, [] { return false; });
  probe.Stop();
  crowd.Report(kind == Kind::hold ? "hold" : "trickle", openMillis);
  probe.Report();
  return 0;
}

int burst(const bench::Flags& flags, int port, const std::string& path) {
  const auto count = static_cast<std::size_t>(flags.Number("connections", 300, 1, 60000));
  const auto limit = seconds(flags.Number("seconds", 30, 1, 600));
  const std::string header = flags.Text("header", "");
  if (header.empty()) std::fprintf(stderr, "burst: --header is required\n%s", usage);
  if (header.empty()) return 2;
  bench::RaiseOpenFiles(count + 64);

  Crowd crowd(Kind::burst, port, count, bench::GetRequest(path, header + "\r\n"));
  crowd.Expect(static_cast<int>(flags.Number("expect-status", 200, 100, 599)),
               readFile(flags.Text("expect-body", "/dev/null")));
  const auto deadline = Clock::now() + limit;
  crowd.Run(deadline, milliseconds(100), [&] { return crowd.Opened(); });
  Probe probe(port, bench::GetRequest(path), false, milliseconds(0));
  crowd.Run(deadline, milliseconds(100), [&] { return crowd.AllAnswered(); });
  probe.Stop();
  crowd.ReportBurst();
  probe.Report();
  return 0;
}

int sequential(const bench::Flags& flags, int port, const std::string& path) {
  const long count = flags.Number("requests", 1000, 1, 10'000'000);
  const std::string request = bench::GetRequest(path);
  const auto start = Clock::now();
  long ok = 0, failed = 0;
  int fd = -1;
  for (long i = 0; i < count; ++i) {
    const auto deadline = Clock::now() + requestLimit;
    if (fd < 0) fd = bench::Connect(port, deadline);
    bench::Response response;
    if (fd >= 0 && bench::RoundTrip(fd, request, response, deadline) && response.status == 200) {
      ++ok;
      continue;
    }
    ++failed;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (fd >= 0) close(fd);
  std::printf("seq requests=%ld ok=%ld failed=%ld elapsed_ms=%.0f\n", count, ok, failed,
              bench::MillisSince(start));
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const bench::Flags flags(argc, argv, 2,
                           {"port", "path", "connections", "seconds", "probe-ms", "byte-ms",
                            "header", "expect-status", "expect-body", "requests"},
                           usage);
  const int port = static_cast<int>(flags.Number("port", 0, 1, 65535));
  const std::string path = flags.Text("path", "/");
  if (port == 0) {
    std::fprintf(stderr, "--port is required\n%s", usage);
    return 2;
  }
  if (mode == "hold") return holdOrTrickle(Kind::hold, flags, port, path);
  if (mode == "trickle") return holdOrTrickle(Kind::trickle, flags, port, path);
  if (mode == "burst") return burst(flags, port, path);
  if (mode == "seq") return sequential(flags, port, path);
  std::fprintf(stderr, "unknown mode %s\n%s", mode.c_str(), usage);
  return 2;
}
