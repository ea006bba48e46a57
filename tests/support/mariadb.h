// Database stand-ins for tests, all on loopback: MariaDB runs a real throwaway server through
// scripts/mariadb-sandbox.sh; SilentServer is a database that accepts connections and never
// answers (a port where nothing listens is ClosedPort, in support/ports.h). Each object is
// made and destroyed by one thread; MariaDB's accessors and Execute may be used from many.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/result/result.h"
#include "support/ports.h"

namespace tests::support {

// The schema that a test's server holds for the user, and the SQL run in it once (its tables,
// its rows). The default is talvero-api's schema, empty.
struct MariaDBSchema {
  std::string name = "hml_mkt_talvero";
  std::string setup;
};

// A MariaDB server of its own in a fresh temporary directory, on a port of 127.0.0.1 held for
// it from before it starts (see HeldPort), with the user "hml" (a generated 9-character
// password, or one the test chooses) and a schema of the test's choosing ("hml_mkt_talvero"
// unless told). The server can be stopped and started again on the same port, with its data
// kept.
class MariaDB {
 public:
  // Starts the server with the script of the checkout at `sourceDir`, with the user's password
  // `password` (a generated one when empty), then makes `schema` and runs its set-up. Throws
  // std::runtime_error with the script's output and the server log when it does not come up,
  // or with the client's message when the set-up fails.
  explicit MariaDB(const std::string& sourceDir, std::string password = "",
                   MariaDBSchema schema = {});
  // Stops the server and removes its directory.
  ~MariaDB();
  MariaDB(const MariaDB&) = delete;
  MariaDB& operator=(const MariaDB&) = delete;

  // Shuts the server down and waits until it has gone; its port then refuses connections.
  // Fails with the script's output.
  platform::result::Status Stop();
  // Starts the stopped server again on the same port, with the same data and password.
  // Fails with the script's output and the end of the server log.
  platform::result::Status Start();

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_.Port(); }
  std::string User() const { return "hml"; }
  const std::string& Password() const { return password_; }
  // A file readable by its owner only that holds Password(), without a line end.
  const std::string& PasswordFile() const { return passwordFile_; }
  const std::string& Schema() const { return schema_.name; }
  // The "mysql" data-source name of the user on Schema(), for platform::sql.
  std::string DataSourceName() const;
  // The settings that point a talvero-api program at this server ("NAME=value").
  std::vector<std::string> ServiceSettings() const;

  // Runs `sql` as the server's root through its socket and gives its output, one line per
  // row with the columns separated by tabs; fails with the client's message.
  platform::result::Result<std::string> Execute(std::string_view sql) const;

 private:
  // Makes the schema and runs its set-up, unless it is the default one left as it is.
  platform::result::Status makeSchema() const;

  HeldPort port_;  // first: held before anything else is made
  std::string script_;
  std::string dir_;
  std::string serverDir_;
  std::string password_;
  std::string passwordFile_;
  MariaDBSchema schema_;
};

// One server for a whole test executable, registered with AddMariaDBEnvironment.
// A server that does not start fails SetUp, and then no test runs.
class MariaDBEnvironment : public ::testing::Environment {
 public:
  // `password` as MariaDB takes it: empty for a generated one.
  explicit MariaDBEnvironment(std::string sourceDir, std::string password = "",
                              MariaDBSchema schema = {})
      : sourceDir_(std::move(sourceDir)),
        password_(std::move(password)),
        schema_(std::move(schema)) {}
  void SetUp() override;
  void TearDown() override;
  // The server; only between SetUp and TearDown.
  MariaDB& Server() { return *server_; }

 private:
  std::string sourceDir_;
  std::string password_;
  MariaDBSchema schema_;
  std::unique_ptr<MariaDB> server_;
};

// Registers one MariaDBEnvironment for the test executable, for a namespace-scope constant:
//   auto* const database = AddMariaDBEnvironment(TALVERO_SOURCE_DIR);
MariaDBEnvironment* AddMariaDBEnvironment(std::string sourceDir, std::string password = "",
                                          MariaDBSchema schema = {});

// Accepts TCP connections on a free port of 127.0.0.1 and holds them without a word, as a
// database server that hangs would.
class SilentServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  SilentServer();
  ~SilentServer() { Stop(); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int Port() const { return port_; }
  // Closes the connections it holds, so that their clients see the end of the stream, stops
  // listening and joins its thread. Safe to call again.
  void Stop();

 private:
  void run();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tests::support
