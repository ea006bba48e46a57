#include "support/nginx.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/ports.h"

namespace tests::support {

namespace {

using platform::result::Fail;

// nginx's path: on PATH, or in the system folders Debian installs it to, which a test's PATH
// may leave out; "" when it is nowhere.
std::string nginxProgram() {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path == nullptr ? "" : path) + ":/usr/sbin:/sbin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / "nginx";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// `text` with its lines that match `line` replaced by `with(match)`; fails unless some match.
platform::result::Result<std::string> replaceLines(
    const std::string& text, const std::regex& line,
    const std::function<std::string(const std::smatch&)>& with, const std::string& what) {
  std::string out;
  bool found = false;
  auto start = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    out.append(start, (*it)[0].first);
    out += with(*it);
    start = (*it)[0].second;
    found = true;
  }
  if (!found) return Fail("the site has no " + what + " line");
  out.append(start, text.cend());
  return out;
}

// Whether `port` on 127.0.0.1 takes a connection now.
bool takesConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = NumericAddress("127.0.0.1", port);
  const bool connected = fd >= 0 && ::connect(fd, address->Raw(), address->length) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

}  // namespace

platform::result::Result<std::string> RenderSite(std::string_view conf,
                                                 const SiteOnLoopback& loopback) {
  std::string site(conf);
  // The first server line's parameters serve every replica; the other lines go.
  const std::regex server(R"((\n[ \t]*)server 127\.0\.0\.1:\d+([^;\n]*);)");
  bool first = true;
  auto servers = replaceLines(
      site, server,
      [&](const std::smatch& m) {
        if (!first) return std::string();
        first = false;
        std::string lines;
        for (int port : loopback.replicaPorts) {
          lines += m.str(1) + "server 127.0.0.1:" + std::to_string(port) + m.str(2) + ";";
        }
        return lines;
      },
      "upstream server");
  if (!servers) return servers.failure();
  auto listened = replaceLines(
      *servers, std::regex(R"((\n[ \t]*)listen [^;\n]+;)"),
      [&](const std::smatch& m) {
        return m.str(1) + "listen 127.0.0.1:" + std::to_string(loopback.port) + ";";
      },
      "listen");
  if (!listened) return listened.failure();
  const std::regex keepAlive(R"((\n[ \t]*)keepalive +[^;\n]+;)");
  const std::regex idle(R"((\n[ \t]*)keepalive_timeout +[^;\n]+;)");
  auto kept = replaceLines(
      *listened, keepAlive,
      [&](const std::smatch& m) {
        return loopback.upstreamKeepAlive ? m.str(0) : m.str(1) + "# keepalive left out";
      },
      "keepalive");
  if (!kept) return kept.failure();
  return replaceLines(
      *kept, idle,
      [&](const std::smatch& m) {
        if (!loopback.upstreamKeepAlive) return m.str(1) + "# keepalive_timeout left out";
        if (loopback.upstreamIdle.empty()) return m.str(0);
        return m.str(1) + "keepalive_timeout " + loopback.upstreamIdle + ";";
      },
      "keepalive_timeout");
}

namespace {

// Writes nginx.conf in `dir` around `site`, and the folders it names: nothing nginx writes
// leaves `dir`. The arguments that run nginx with it.
std::vector<std::string> frame(const std::filesystem::path& dir, const std::string& site) {
  std::filesystem::create_directories(dir / "temp");
  std::ofstream(dir / "site.conf") << site;
  std::ofstream(dir / "nginx.conf") << "events { worker_connections 1024; }\n"
                                       "http {\n"
                                       "  access_log off;\n"
                                       "  client_body_temp_path temp/body;\n"
                                       "  proxy_temp_path temp/proxy;\n"
                                       "  fastcgi_temp_path temp/fastcgi;\n"
                                       "  uwsgi_temp_path temp/uwsgi;\n"
                                       "  scgi_temp_path temp/scgi;\n"
                                       "  include site.conf;\n"
                                       "}\n";
  const std::string log = (dir / "error.log").string();
  // Several workers, as a deployment runs it: each keeps its own idle connections to the
  // replicas, and they connect to them in parallel. Started as root, the workers run as
  // nobody; what they use of the scratch directory (request bodies past the memory buffer)
  // the rollout's small requests never reach.
  const std::string globals = "daemon off; worker_processes 4; pid " +
                              (dir / "nginx.pid").string() + "; error_log " + log + " warn;";
  return {"-p", dir.string() + "/", "-c", "nginx.conf", "-e", log, "-g", globals};
}

}  // namespace

platform::result::Status CheckSite(const std::string& site) {
  const std::string program = nginxProgram();
  if (program.empty()) return Fail("nginx is not installed (scripts/setup.sh)");
  ScratchDir dir;
  std::vector<std::string> args = frame(dir.Path(), site);
  args.push_back("-t");
  const Outcome checked = RunCommand(program, args);
  if (checked.exitCode != 0) return Fail("nginx -t: " + checked.failure + checked.err);
  return {};
}

Nginx::Nginx(const std::string& site, int port) {
  const std::string program = nginxProgram();
  if (program.empty()) {
    failure_ = "nginx is not installed (scripts/setup.sh)";
    return;
  }
  if (auto started = process_.Start(program, frame(dir_.Path(), site)); !started) {
    failure_ = started.error();
    return;
  }
  const bool ready = Eventually([&] { return !process_.Running() || takesConnections(port); },
                                std::chrono::seconds(30));
  if (!ready || !process_.Running()) {
    failure_ = "nginx did not start; its output:\n" + process_.Stderr() + ErrorLog();
  }
}

Nginx::~Nginx() { process_.Stop(); }

std::string Nginx::ErrorLog() const {
  std::ifstream in(dir_.Path() / "error.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tests::support
