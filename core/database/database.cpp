#include "core/database/database.h"

#include "platform/metrics/metrics.h"

namespace core::database {

std::shared_ptr<platform::sql::DB> DB;
bool IsConnected = false;
std::string Error;

namespace {

const platform::metrics::SetGauge checkPassed(
    "talvero_database_check_success",
    "1 when the database check at start-up passed, 0 when it failed or has not run.");

// Sets the check's outcome, and its gauge with it.
platform::result::Status settle(platform::result::Status outcome) {
  IsConnected = outcome.ok();
  // A pass also clears an earlier failure, which matters only if the check runs twice.
  Error = outcome.error();
  checkPassed.Set(outcome ? 1 : 0);
  return outcome;
}

// The check's two steps: DB opened from the data-source name, then the server's answer to a
// ping through it.
platform::result::Status check(const Config& config) {
  platform::result::Result<std::shared_ptr<platform::sql::DB>> opened =
      platform::sql::Open("mysql", DataSourceName(config));
  DB = opened.value_or(nullptr);
  if (!opened) return opened.failure();
  return DB->Ping();
}

}  // namespace

std::string DataSourceName(const Config& config) {
  return config.User + ":" + config.Pass + "@tcp(" + config.Host + ":" + config.Port + ")/" +
         config.Schema + "?parseTime=true";
}

std::string Init(const Config& config) { return settle(check(config)).error(); }

std::string Unreachable() {
  if (IsConnected) return "";
  const std::string reason = "database unreachable";
  return Error.empty() ? reason : reason + ": " + Error;
}

}  // namespace core::database
