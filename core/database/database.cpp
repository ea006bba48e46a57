#include "core/database/database.h"

#include <utility>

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
std::string settle(bool connected, std::string error) {
  IsConnected = connected;
  Error = std::move(error);
  checkPassed.Set(connected ? 1 : 0);
  return Error;
}

}  // namespace

std::string DataSourceName(const Config& config) {
  return config.User + ":" + config.Pass + "@tcp(" + config.Host + ":" + config.Port + ")/" +
         config.Schema + "?parseTime=true";
}

std::string Init(const Config& config) {
  platform::result::Result<std::shared_ptr<platform::sql::DB>> opened =
      platform::sql::Open("mysql", DataSourceName(config));
  DB = opened.value_or(nullptr);
  if (!opened) return settle(false, opened.error());
  platform::result::Status ping = DB->Ping();
  // A pass also clears an earlier failure, which matters only if the check runs twice.
  return settle(ping.ok(), ping.error());
}

}  // namespace core::database
