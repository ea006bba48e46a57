/// \file
/// The SQL access layer: database clients (drivers) registered by name, and a handle that a
/// driver opens from a data-source name. The "mysql" driver, built on MariaDB Connector/C, is
/// registered from process start. Register and Open are safe to call from many threads; one DB
/// may be shared by many threads, whose calls on it run one at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/result/result.h"

namespace platform::sql {

/// The port of a MySQL server that a data-source name, or a deployment, leaves unsaid.
inline constexpr int DefaultPort = 3306;

/// One open session with a database server. Used by one thread at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  /// Checks that the server still answers on this session.
  virtual result::Status Ping() = 0;
};

/// Makes sessions for one parsed data-source name.
class Connector {
 public:
  virtual ~Connector() = default;
  /// Opens a new session, or fails with the reason.
  virtual result::Result<std::unique_ptr<Connection>> Connect() = 0;
};

/// A database client, known to Open by the name that it was registered under.
class Driver {
 public:
  virtual ~Driver() = default;
  /// Parses `dataSourceName` without connecting; fails when the name is malformed.
  virtual result::Result<std::unique_ptr<Connector>> OpenConnector(
      std::string_view dataSourceName) = 0;
};

/// Makes `driver` available to Open under `name`. Fails for an empty name, no driver, or a name
/// that is taken.
result::Status Register(std::string_view name, std::shared_ptr<Driver> driver);

/// A handle on one database. It holds at most one session, opened on first use and kept.
class DB {
 public:
  /// A handle whose sessions `connector` opens; no session is opened yet.
  explicit DB(std::unique_ptr<Connector> connector);

  /// Opens the session if none is kept, then checks that the server answers on it. A kept
  /// session that fails is dropped and one new session is tried in its place.
  result::Status Ping();

 private:
  std::mutex mu_;
  std::unique_ptr<Connector> connector_;
  std::unique_ptr<Connection> connection_;
};

/// Opens a handle through the driver registered as `driverName`; no session is opened yet.
/// Fails when the driver is unknown or rejects the data-source name.
///
/// "mysql" takes the form "[user[:password]@][tcp[(host[:port])]]/[schema][?name=value&...]",
/// split at its last "/" and last "@" and never unescaped. The port defaults to 3306 and
/// the address to 127.0.0.1:3306; the connection always goes over TCP, also for "localhost".
/// Options: parseTime (true/false; the service's data-source name carries it, though no query
/// here reads time columns), timeout (the connect and login limit), readTimeout, writeTimeout:
/// durations such as "10s", "1.5m" or "1h30m", rounded up to whole seconds, each 10s by
/// default, 0 for no limit. Error texts never hold the password: it is cut out of every text,
/// and a network that is no transport's name is not shown, since it may be a piece of
/// credentials written without their "@".
result::Result<std::shared_ptr<DB>> Open(std::string_view driverName,
                                         std::string_view dataSourceName);

}  // namespace platform::sql
