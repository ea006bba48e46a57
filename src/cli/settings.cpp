// The settings table: the one list of every setting the service reads, each row a declaration
// made once, here or in the package that reads it. The README's table holds the same rows, and
// a test holds the two against each other.
#include "src/cli/cli.h"

#include <chrono>

#include "core/admin/admin.h"
#include "platform/fmt/fmt.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/log/log.h"
#include "platform/server/server.h"
#include "platform/sql/sql.h"
#include "src/access/access.h"
#include "src/lib/curl/curl.h"

namespace src::cli {

namespace env = platform::env;

namespace {

// The server's own time limits, in the whole seconds that their settings are read in.
constexpr platform::server::Options serverDefaults{};

constexpr std::chrono::seconds wholeSeconds(std::chrono::milliseconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(limit);
}

}  // namespace

// TALVERO_DEFAULT_HOST is the build's, chosen when it is configured.
const env::Setting<env::Text> Host{
    "TALVERO_HOST", "server host of the deployment (database and user-data service)",
    TALVERO_DEFAULT_HOST, TALVERO_DEFAULT_HOST " (CMake cache variable TALVERO_DEFAULT_HOST)"};
const env::Setting<env::Secret> DbPassword{
    "TALVERO_DB_PASSWORD",
    "database password, or a file holding it (the file wins; one trailing newline dropped)", "",
    "empty"};
const env::Setting<env::Port> DbPort{"TALVERO_DB_PORT", "database port",
                                     platform::sql::DefaultPort};
const env::Setting<env::Switch> DbRequired{
    "TALVERO_DB_REQUIRED",
    "1: a failed database check at start-up ends the start with status 1, for a supervisor to "
    "start it again; 0: the service runs on and answers every request with the database error",
    false};
const env::Setting<env::HttpAddress> UserDataUrl{"TALVERO_USER_DATA_URL",
                                                 "the whole user-data endpoint"};
const env::Setting<env::Seconds> ReadHeaderTimeout{"TALVERO_READ_HEADER_TIMEOUT",
                                                   "seconds allowed for receiving a request header",
                                                   wholeSeconds(serverDefaults.readHeaderTimeout)};
const env::Setting<env::Seconds> IdleTimeout{
    "TALVERO_IDLE_TIMEOUT",
    "seconds an idle keep-alive connection may wait, and a client has to take each piece of an "
    "answer (one that reads too slowly or not at all loses the connection)",
    wholeSeconds(serverDefaults.idleTimeout)};
const env::Setting<WorkerCount> MaxWorkers{
    "TALVERO_MAX_WORKERS",
    "most threads serving requests at once, spares included; past it a request waits in its "
    "connection for a free one",
    serverDefaults.maxWorkers};
const env::Setting<RequestCount> MaxInFlight{
    "TALVERO_MAX_IN_FLIGHT",
    "most requests handled at once; past it a request is answered 503 at once, with Retry-After: "
    "1",
    serverDefaults.maxInFlight, "off"};
const env::Setting<env::FractionalSeconds> StdoutTimeout{
    "TALVERO_STDOUT_TIMEOUT",
    "seconds (fractions allowed) a print to standard output, or a log line to standard error, "
    "waits for a stream that takes nothing before it is dropped",
    platform::fmt::DefaultTimeout};

std::string UserDataEndpoint(std::string_view host) {
  return "http://" + std::string(host) + "/api/sign/user_data";
}

std::vector<env::Row> Settings(const PortSetting& listenPort) {
  return {
      Host.Describe(),
      DbPassword.Describe(),
      DbPort.Describe(),
      DbRequired.Describe(),
      listenPort.Describe(),
      UserDataUrl.Describe(UserDataEndpoint("$" + env::Variable(Host.name))),
      ReadHeaderTimeout.Describe(),
      IdleTimeout.Describe(),
      MaxWorkers.Describe(),
      MaxInFlight.Describe(),
      src::lib::curl::CallTimeout.Describe(),
      StdoutTimeout.Describe(),
      src::lib::curl::MaxBody.Describe(),
      src::lib::curl::MemoryBudget.Describe(),
      src::lib::curl::MaxIdlePerHost.Describe(),
      src::lib::curl::MaxIdle.Describe(),
      platform::lifecycle::ShutdownTimeout.Describe(),
      platform::lifecycle::ShutdownDelay.Describe(),
      core::admin::Address.Describe(),
      platform::log::FormatSetting.Describe(),
      src::access::Enabled.Describe(),
  };
}

}  // namespace src::cli
