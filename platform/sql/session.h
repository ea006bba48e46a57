// One session of the pool and the statements run on it: prepared, with bound parameters, and
// their rows read into typed cells. A Session belongs to one thread at a time (the Conn that
// holds it); the calls here wait on the server and leave the BlockingScope to their callers.
#pragma once

#include <mysql.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"
#include "platform/sql/pool.h"

namespace platform::sql {

struct Session {
  Session(MYSQL* handle, std::string secret) : mysql(handle), password(std::move(secret)) {}
  ~Session() { mysql_close(mysql); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  MYSQL* mysql;
  // Cut out of every message, in case a server ever echoes it back.
  std::string password;
  std::chrono::steady_clock::time_point lastUsed = std::chrono::steady_clock::now();
  // Set once a call failed with the session itself gone; such a session is closed, not lent.
  bool lost = false;
  // Set while the session's statement limit is one a borrower chose, not the pool's.
  bool ownLimit = false;
};

// Runs `sql` as a prepared statement with `params` bound, and reads every row.
result::Result<std::vector<Row>> runQuery(Session& session, std::string_view sql,
                                          const std::vector<Value>& params);
// Runs `sql` as a prepared statement with `params` bound, for its counts.
result::Result<Executed> runExec(Session& session, std::string_view sql,
                                 const std::vector<Value>& params);
// Runs a fixed statement of the pool's own that takes no value (transaction control, the
// session's limits).
result::Status runCommand(Session& session, std::string_view sql);
// Checks that the server answers on the session.
result::Status pingSession(Session& session);

}  // namespace platform::sql
