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
  platform::result::Result<std::shared_ptr<platform::sql::DB>> opened =
      platform::sql::Open("mysql", DataSourceName(config));
  DB = opened.value_or(nullptr);
  IsConnected = true;
  // Only matters if the check runs twice: an earlier failure must not outlive a pass.
  Error.clear();
  if (!opened) {
    IsConnected = false;
    Error = opened.error();
    return Error;
  }
  platform::result::Status ping = DB->Ping();
  if (!ping) {
    IsConnected = false;
    Error = ping.error();
  }
  return ping.error();
}

}  // namespace core::database
