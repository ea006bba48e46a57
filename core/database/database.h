/// \file
/// The database check: once at start-up, Init opens the handle to the MySQL server and pings
/// it, and the outcome stands for the life of the process (and in the metrics, as
/// talvero_database_check_success). The package's state is written only
/// by Init, on the main thread before any server thread starts, and only read afterwards, so no
/// lock guards it.
#pragma once

#include <memory>
#include <string>

#include "platform/sql/sql.h"

namespace core::database {

/// The database settings; no field is validated, trimmed or escaped.
struct Config {
  std::string Host;    ///< the server's host name or address
  std::string Port;    ///< decimal digits
  std::string User;    ///< the user to log in as
  std::string Pass;    ///< the user's password: a secret, never logged or printed
  std::string Schema;  ///< selected by the login
};

/// The handle that Init opened; null until then, or when opening failed. Never closed.
extern std::shared_ptr<platform::sql::DB> DB;
/// True once the check has passed.
extern bool IsConnected;
/// The error of the step of the check that failed; empty while none has.
extern std::string Error;

/// The data-source name that Init hands to the "mysql" driver:
/// User ":" Pass "@tcp(" Host ":" Port ")/" Schema "?parseTime=true", nothing escaped.
std::string DataSourceName(const Config& config);

/// Opens DB and pings the server through it; sets IsConnected and Error to the outcome.
/// Returns the error of the step that failed, "" when the server answered. Prints nothing.
std::string Init(const Config& config);

/// Why the service has no database, as the start-up log and readiness tell it: "database
/// unreachable: " and Error (the client's own text, which never holds the password), or only
/// "database unreachable" before the check has run; "" once it has passed.
std::string Unreachable();

}  // namespace core::database
