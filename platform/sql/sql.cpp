/*
 * Keeps a process-wide table of database drivers and turns a driver name and a data-source name
 * into a handle that connects on demand. Open finds the driver under the table's lock, lets it
 * parse the data-source name outside that lock, and moves the resulting connector into a DB. Open
 * itself asks for no connection; DB::Ping does, and keeps the new one once it has answered. Two
 * kinds of lock are at work: the table's, for Register and Open, and one in each DB, held through
 * the whole of Ping.
 */
#include "platform/sql/sql.h"

#include <map>

#include "platform/sql/mysql.h"
#include "platform/text/text.h"

namespace platform::sql {

namespace {

using result::Fail;
using result::Result;
using result::Status;

// ---- The "mysql" driver -------------------------------------------------------------------

class MysqlConnection : public Connection {
 public:
  MysqlConnection(MYSQL* mysql, std::string password)
      : mysql_(mysql), password_(std::move(password)) {}
  ~MysqlConnection() override { mysql_close(mysql_); }
  MysqlConnection(const MysqlConnection&) = delete;
  MysqlConnection& operator=(const MysqlConnection&) = delete;

  Status Ping() override {
    if (mysql_ping(mysql_) == 0) return {};
    return Fail(errorText(mysql_, password_));
  }

 private:
  MYSQL* mysql_;
  std::string password_;
};

class MysqlConnector : public Connector {
 public:
  explicit MysqlConnector(MysqlConfig cfg) : cfg_(std::move(cfg)) {}

  Result<std::unique_ptr<Connection>> Connect() override {
    Result<MYSQL*> mysql = connectMysql(cfg_);
    if (!mysql) return mysql.failure();
    return std::unique_ptr<Connection>(std::make_unique<MysqlConnection>(*mysql, cfg_.passwd));
  }

 private:
  const MysqlConfig cfg_;
};

class MysqlDriver : public Driver {
 public:
  // The registry makes this once, before any session can exist.
  MysqlDriver() : started_(libraryStarted()) {}
  Result<std::unique_ptr<Connector>> OpenConnector(std::string_view dataSourceName) override {
    if (!started_) return Fail("mysql: the client library failed to start");
    Result<MysqlConfig> cfg = parseDsn(dataSourceName);
    if (!cfg) return cfg.failure();
    return std::unique_ptr<Connector>(std::make_unique<MysqlConnector>(std::move(*cfg)));
  }

 private:
  const bool started_;
};

// ---- The registry -------------------------------------------------------------------------

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

Registry& drivers() {
  static Registry* r = [] {
    // Never destroyed, so that handles kept in other statics stay usable until the end.
    auto* created = new Registry;
    // Inserted straight into the map, since Register calls drivers() and would re-enter this
    // static's initialization before it has finished.
    created->drivers.emplace("mysql", std::make_shared<MysqlDriver>());
    return created;
  }();
  return *r;
}

}  // namespace

Status Register(std::string_view name, std::shared_ptr<Driver> driver) {
  if (driver == nullptr) return Fail("sql: Register driver is nil");
  if (name.empty()) return Fail("sql: Register driver name is empty");
  Registry& r = drivers();
  std::lock_guard lock(r.mu);
  // When the name is taken, emplace leaves the existing entry alone, so the first driver stays in
  // use.
  if (!r.drivers.emplace(std::string(name), std::move(driver)).second) {
    return Fail("sql: Register called twice for driver " + std::string(name));
  }
  return {};
}

DB::DB(std::unique_ptr<Connector> connector) : connector_(std::move(connector)) {}

Status DB::Ping() {
  std::lock_guard lock(mu_);
  if (connection_ != nullptr) {
    if (connection_->Ping()) return {};
    // Dropped before the new attempt, so that a failed Connect leaves nothing kept and the next
    // call starts afresh.
    connection_.reset();
  }
  Result<std::unique_ptr<Connection>> fresh = connector_->Connect();
  if (!fresh) return fresh.failure();
  // Until this check passes only `fresh` owns the session, so a failure here closes it and leaves
  // connection_ null.
  if (Status ping = (*fresh)->Ping(); !ping) return ping;
  connection_ = std::move(*fresh);
  return {};
}

Result<std::shared_ptr<DB>> Open(std::string_view driverName, std::string_view dataSourceName) {
  std::shared_ptr<Driver> driver;
  {
    Registry& r = drivers();
    std::lock_guard lock(r.mu);
    auto found = r.drivers.find(driverName);
    if (found == r.drivers.end()) {
      return Fail("sql: unknown driver " + text::Quote(driverName) + " (not registered)");
    }
    // The shared copy lets the lock go before the driver runs, so parsing holds up no other lookup
    // and a driver may itself call Register or Open without deadlock.
    driver = found->second;
  }
  Result<std::unique_ptr<Connector>> connector = driver->OpenConnector(dataSourceName);
  if (!connector) return connector.failure();
  return std::make_shared<DB>(std::move(*connector));
}

}  // namespace platform::sql
