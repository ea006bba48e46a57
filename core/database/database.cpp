#include "core/database/database.h"

namespace core::database {

std::shared_ptr<platform::sql::DB> DB;
bool IsConnected = false;
std::string Error;

std::string DataSourceName(const Config& config) {
  return config.User + ":" + config.Pass + "@tcp(" + config.Host + ":" + config.Port + ")/" +
         config.Schema + "?parseTime=true";
}

std::string Init(const Config& config) {
  auto [db, err] = platform::sql::Open("mysql", DataSourceName(config));
  DB = db;
  IsConnected = true;
  // Only matters if the check runs twice: an earlier failure must not outlive a pass.
  Error.clear();
  if (!err.empty()) {
    IsConnected = false;
    Error = err;
    return err;
  }
  err = DB->Ping();
  if (!err.empty()) {
    IsConnected = false;
    Error = err;
  }
  return err;
}

}  // namespace core::database
