// The notes that talvero-example keeps in MariaDB, under /api: create one from a JSON body, read
// it, delete it, and look up its author at the people service. Every route asks for the caller's
// name in "X-Caller" and answers with the status that says what happened: 201 with "Location"
// for a note made, 204 for one deleted, 404, 405 with "Allow", 400 and 413 for a body refused,
// 502 when the people service fails, 503 when the database does.
#pragma once

#include <memory>
#include <string>

#include "core/router/router.h"
#include "platform/http/http.h"
#include "platform/result/result.h"
#include "platform/sql/pool.h"

namespace notes {

// What the /api routes reach: set once at start, only read while serving.
struct Api {
  std::shared_ptr<platform::sql::Pool> db;  // none: no database is configured
  std::string peopleUrl;                    // the people service's base address
};

// Makes the notes table when it is missing.
platform::result::Status Prepare(platform::sql::Pool& db);

// The /api routes on one Api; made once at start, then used by any number of requests at once.
class Routes {
 public:
  explicit Routes(Api api);
  // Answers one request whose path is under /api/.
  void Serve(platform::http::ResponseWriter& w, platform::http::Request& r) const;

 private:
  Api api_;
  core::router::Routes table_;
};

}  // namespace notes
