/*
 * Gives tests a throwaway MariaDB server, driven by a shell script and the mariadb command-line
 * client, and a TCP server that never answers. MariaDB keeps its files in one temporary directory:
 * the constructor writes the password, starts the server and then makes the schema, and the
 * destructor stops the server before it removes the directory. Commands go through run, which
 * waits for them and returns status and output. SilentServer works in a thread of its own until
 * Stop wakes it through a pipe.
 */
#include "support/mariadb.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

extern char** environ;

namespace tests::support {

namespace {

// Reads errno, so it must still hold the failed call's error here.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// A file that cannot be opened gives an empty string, so Start can also report a server that wrote
// no log.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string lastLines(const std::string& text, size_t count) {
  size_t start = text.size();
  while (count-- > 0 && start > 0) {
    size_t lineFeed = text.rfind('\n', start - 1);
    if (lineFeed == std::string::npos) return text;
    start = lineFeed;
  }
  return start < text.size() ? text.substr(start + 1) : "";
}

// Runs `argv` with standard input from `inputPath` and both outputs into `outputPath`;
// returns {exit status (-1 when it did not exit normally), output}.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::string& inputPath,
                                const std::string& outputPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The actions run in order, so 2 becomes a copy of the file just opened as 1, and both outputs
  // share one offset instead of overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns its error and need not set errno, which fail reads.
    errno = rc;
    fail("spawn " + argv[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outputPath)};
}

std::string generatePassword() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // Both bounds are inclusive: 36 characters and the closing NUL make sizeof 37, so the last index
  // is 35.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::string password;
  for (int i = 0; i < 9; ++i) password += alphabet[pick(random)];
  return password;
}

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp");
  if (pattern.back() != '/') pattern += '/';
  pattern += "talvero-mariadb-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so pattern is then the directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp " + pattern);
  return pattern;
}

}  // namespace

// serverDir_ and passwordFile_ are built from dir_, so dir_ must be declared before them. A
// constructor that throws gets no destructor call, hence the clean-up on the failure paths below.
MariaDB::MariaDB(const std::string& sourceDir, std::string password, MariaDBSchema schema)
    : script_(sourceDir + "/scripts/mariadb-sandbox.sh"),
      dir_(makeTempDir()),
      serverDir_(dir_ + "/server"),
      password_(password.empty() ? generatePassword() : std::move(password)),
      passwordFile_(dir_ + "/password"),
      schema_(std::move(schema)) {
  {
    int fd = ::open(passwordFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    bool written = fd >= 0 && ::write(fd, password_.data(), password_.size()) ==
                                  static_cast<ssize_t>(password_.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
      std::filesystem::remove_all(dir_);
      fail("writing " + passwordFile_);
    }
  }
  if (auto started = Start(); !started) {
    run({"bash", script_, "stop", serverDir_}, "/dev/null", dir_ + "/script.out");
    std::filesystem::remove_all(dir_);
    throw std::runtime_error(started.error());
  }
  if (auto made = makeSchema(); !made) {
    run({"bash", script_, "stop", serverDir_}, "/dev/null", dir_ + "/script.out");
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("setting up the schema " + schema_.name + ": " + made.error());
  }
}

platform::result::Status MariaDB::makeSchema() const {
  // Execute works as root, which can create the database and grant User() rights on it; the USE
  // makes the setup statements run inside it.
  if (schema_.name == MariaDBSchema{}.name && schema_.setup.empty()) return {};
  const std::string quoted = "`" + schema_.name + "`";
  auto made =
      Execute("CREATE DATABASE IF NOT EXISTS " + quoted + ";\nGRANT ALL PRIVILEGES ON " + quoted +
              ".* TO '" + User() + "'@'127.0.0.1';\nUSE " + quoted + ";\n" + schema_.setup);
  if (!made) return made.failure();
  return {};
}

std::string MariaDB::DataSourceName() const {
  return User() + ":" + Password() + "@tcp(" + Host() + ":" + std::to_string(Port()) + ")/" +
         Schema();
}

// Puts the script's output and the end of the server's log into the failure itself, since the
// constructor deletes both before it throws.
platform::result::Status MariaDB::Start() {
  auto [status, output] = run({"bash", script_, "start", serverDir_, std::to_string(Port()),
                               passwordFile_, std::to_string(::getpid())},
                              "/dev/null", dir_ + "/script.out");
  if (status == 0) return {};
  return platform::result::Fail("the MariaDB sandbox did not start:\n" + output + "server log:\n" +
                                lastLines(readFile(serverDir_ + "/log"), 20));
}

// Start, Stop and the destructor share script.out, so unlike calls of Execute they must not
// overlap.
platform::result::Status MariaDB::Stop() {
  auto [status, output] =
      run({"bash", script_, "stop", serverDir_}, "/dev/null", dir_ + "/script.out");
  if (status == 0) return {};
  return platform::result::Fail("the MariaDB sandbox did not stop:\n" + output);
}

MariaDB::~MariaDB() {
  try {
    run({"bash", script_, "stop", serverDir_}, "/dev/null", dir_ + "/script.out");
  } catch (const std::exception&) {
    // Nothing more can be done from a destructor; the sandbox's watcher stops the server
    // once this process is gone.
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

platform::result::Result<std::string> MariaDB::Execute(std::string_view sql) const {
  // A file per call, so that calls from several threads do not share one.
  static std::atomic<unsigned> calls{0};
  std::string stem = dir_ + "/execute." + std::to_string(calls++);
  {
    std::ofstream in(stem + ".sql", std::ios::binary);
    in << sql;
  }
  // Rows come back tab-separated without a heading: SELECT 1, 2 gives "1\t2\n". On failure the
  // output holds the client's error message, as run joins both streams.
  auto [status, output] = run({"mariadb", "--no-defaults", "--socket=" + serverDir_ + "/sock",
                               "--user=root", "--batch", "--skip-column-names"},
                              stem + ".sql", stem + ".out");
  std::filesystem::remove(stem + ".sql");
  std::filesystem::remove(stem + ".out");
  if (status != 0) return platform::result::Fail(output.empty() ? "mariadb failed" : output);
  return output;
}

void MariaDBEnvironment::SetUp() {
  try {
    server_ = std::make_unique<MariaDB>(sourceDir_, password_, schema_);
  } catch (const std::exception& e) {
    // GoogleTest runs no tests after a fatal failure in an environment's set-up, so none meets a
    // null server_.
    FAIL() << e.what();
  }
}

void MariaDBEnvironment::TearDown() { server_.reset(); }

MariaDBEnvironment* AddMariaDBEnvironment(std::string sourceDir, std::string password,
                                          MariaDBSchema schema) {
  // GoogleTest takes ownership and returns the same pointer, which makes the cast valid; register
  // before RUN_ALL_TESTS.
  return static_cast<MariaDBEnvironment*>(::testing::AddGlobalTestEnvironment(
      new MariaDBEnvironment(std::move(sourceDir), std::move(password), std::move(schema))));
}

std::vector<std::string> MariaDB::ServiceSettings() const {
  return {"TALVERO_HOST=" + Host(), "TALVERO_DB_PORT=" + std::to_string(Port()),
          "TALVERO_DB_PASSWORD_FILE=" + PasswordFile()};
}

SilentServer::SilentServer() : listener_(BindFreePort()), port_(LocalPort(listener_)) {
  if (::listen(listener_, 16) != 0 || ::pipe(wake_) != 0) {
    int saved = errno;
    ::close(listener_);
    errno = saved;
    fail("listen");
  }
  closeOnExec(wake_[0]);
  closeOnExec(wake_[1]);
  thread_ = std::thread([this] { run(); });
}

// Accepts and keeps connections without reading or writing, so a client connects but then waits
// for an answer until Stop or its own timeout. The poll has no time limit, so it takes a byte in
// the pipe to end an idle loop.
void SilentServer::run() {
  std::vector<int> held;
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) {
      int conn = ::accept(listener_, nullptr, nullptr);
      if (conn >= 0) {
        closeOnExec(conn);
        held.push_back(conn);
      }
    }
  }
  for (int conn : held) ::close(conn);
}

void SilentServer::Stop() {
  if (!thread_.joinable()) return;
  char byte = 0;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // The thread polls these descriptors until it ends, so they are closed only after the join. A
  // second Stop finds nothing joinable and returns before it could close them again.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

}  // namespace tests::support
