// The "mysql" driver's pieces that sql.cpp and the pool share: the parsed data-source name,
// the scrubbing of the password from messages, and opening one session over Connector/C.
// Plain functions without state of their own (libraryStarted runs the library's set-up once).
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace platform::sql {

// The connect, read and write limit that a data-source name leaves unsaid.
constexpr unsigned defaultTimeoutSeconds = 10;

struct MysqlConfig {
  std::string user;
  std::string passwd;
  std::string net;
  std::string addr;
  std::string dbName;
  bool parseTime = false;
  // Whole seconds; 0 is no limit.
  unsigned timeout = defaultTimeoutSeconds;
  unsigned readTimeout = defaultTimeoutSeconds;
  unsigned writeTimeout = defaultTimeoutSeconds;
};

// The parsed name; a failure never holds the password, wherever in the name it stood.
result::Result<MysqlConfig> parseDsn(std::string_view dsn);

// `message` with every occurrence of `password` cut out.
std::string withoutPassword(std::string message, const std::string& password);

// Connector/C's message; a server's own error as "Error <code> (<state>): <message>", without
// the password.
std::string errorText(MYSQL* mysql, const std::string& password);

// Whether Connector/C's global set-up succeeded; runs it on first use.
bool libraryStarted();

// A new session for `cfg`: TCP only, its limits, no local files, only login plugins that never
// send the password in clear. Fails with errorText's message.
result::Result<MYSQL*> connectMysql(const MysqlConfig& cfg);

}  // namespace platform::sql
