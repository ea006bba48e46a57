// talvero-api: start-up, the entry handler through which every request comes in, and the
// application's route table.
#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "core/admin/admin.h"
#include "core/database/database.h"
#include "core/errorHandler/errorHandler.h"
#include "core/request/request.h"
#include "core/response/response.h"
#include "core/router/router.h"
#include "core/scope/scope.h"
#include "platform/fmt/fmt.h"
#include "platform/http/http.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/log/log.h"
#include "platform/memory/memory.h"
#include "platform/server/server.h"
#include "src/access/access.h"
#include "src/answers/answers.h"
#include "src/cli/cli.h"
#include "src/controller/test/Test.h"
#include "src/lib/auth/auth.h"
#include "src/lib/curl/curl.h"
#include "src/middleware/login/login.h"

namespace {

namespace settings = src::cli;
using platform::lifecycle::Checked;

constexpr int SERVER_PORT = 8081;

// The listen port: the service's own port unless the deployment sets another.
const settings::PortSetting ListenPort{
    "TALVERO_PORT", "listen port; 0 takes a free port and logs listening on :<port>", SERVER_PORT};

// Every path without a line feed runs the login middleware and then the sample controller.
const core::router::Routes Routes = {
    {"\\/(.*)", src::controller::test::Inicial, {src::middleware::login::Logged}},
};

// "hml" and "hml_mkt_talvero" are the fixed account and database of this service's MySQL
// deployment; `host` (the deployment's server host), port and password are its settings. Runs
// the check once, its outcome standing for the life of the process; returns whether a failure
// must end the start (TALVERO_DB_REQUIRED).
bool checkDatabase(const std::string& host) {
  const bool required = Checked(settings::DbRequired.Read());
  core::database::Init({
      .Host = host,
      .Port = std::to_string(Checked(settings::DbPort.Read())),
      .User = "hml",
      .Pass = Checked(settings::DbPassword.Read()),
      .Schema = "hml_mkt_talvero",
  });
  return required;
}

// With TALVERO_DB_REQUIRED=1 a failed check ends the start, for a supervisor to start the service
// again. Called once every setting has been read, so that a refused setting stays the only line.
void requireDatabase(bool required) {
  if (required && !core::database::IsConnected) {
    platform::log::Fatal(core::database::Unreachable());
  }
}

// Logs a failed check, once. Called when the port is open: a start that ends on the way there
// (a port that is taken) says only why.
void reportDatabase() {
  if (!core::database::IsConnected) {
    platform::log::Print(platform::log::Priority::error, core::database::Unreachable());
  }
}

// The user-data service runs on the deployment's server host unless its address is set.
void initAuthService(const std::string& host) {
  src::lib::auth::Config(
      {.Endpoint = Checked(settings::UserDataUrl.ReadOr(settings::UserDataEndpoint(host)))});
  Checked(src::lib::curl::CheckSettings());
}

void serveEntry(platform::http::ResponseWriter& w, platform::http::Request& incoming) {
  const src::answers::FailureCount failure;
  // Every request carries the fixed caller name "Quorrin" under "Username"; route handlers
  // read it from the request they are given.
  platform::http::Request r = incoming.WithValue("Username", "Quorrin");
  core::scope::RequestScope scope(w, r);
  if (core::database::IsConnected) {
    // The route's handler counts its own answers.
    if (!Routes.Match(w, r)) src::answers::Count(src::answers::Kind::unmatched);
    return;
  }
  core::errorHandler::Errors Errors;
  Errors.InternalError("Conexão com a base de dados falhou!");
  core::response::JSON(Errors);
  src::answers::Count(src::answers::Kind::databaseDown);
}

// A request past TALVERO_MAX_IN_FLIGHT: the error list, as the database-down answer gives it,
// with 503 (the server adds "Retry-After: 1" and "Connection: close").
void serveOverloaded(platform::http::ResponseWriter& w, platform::http::Request&) {
  core::errorHandler::Errors Errors;
  Errors.InternalError("Serviço sobrecarregado");
  core::response::WriteJSON(w, Errors, 503);
  src::answers::Count(src::answers::Kind::overloaded);
}

// The server's handler: every request goes to the default multiplexer, where the entry handler
// is registered for "/".
void serveDefault(platform::http::ResponseWriter& w, platform::http::Request& r) {
  platform::http::DefaultMultiplexer().Serve(w, r);
}

// Prints to standard output and log lines to standard error wait this long for a stream that
// takes nothing before they are dropped and counted.
void initOutput() {
  const auto timeout = Checked(settings::StdoutTimeout.Read());
  platform::fmt::SetTimeout(timeout);
  platform::log::SetTimeout(timeout);
  // Both writers start now, so the service's thread count stands from start-up on.
  platform::fmt::Start();
  platform::log::Start();
}

platform::server::Options serverOptions() {
  platform::server::Options options;
  options.readHeaderTimeout = Checked(settings::ReadHeaderTimeout.Read());
  options.idleTimeout = Checked(settings::IdleTimeout.Read());
  // A client that stops reading an answer is as idle as one that sends nothing: the same bound
  // ends it, so that it cannot hold a worker for ever.
  options.writeTimeout = options.idleTimeout;
  options.maxWorkers = Checked(settings::MaxWorkers.Read());
  options.maxInFlight = Checked(settings::MaxInFlight.Read());
  options.overloaded = serveOverloaded;
  // Off, the access log costs a request one check of the server's.
  if (Checked(src::access::Enabled.Read())) options.answered = src::access::Write;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = src::cli::Handle(argc, argv, ListenPort)) return *status;
  // Before any line, a refusal of a setting's included, so that every line has its format.
  platform::log::SetFormat(Checked(platform::log::FormatSetting.Read()));
  // A client or a reader of our output that leaves early must never kill the process: the write
  // fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // First, before any thread starts: every thread keeps the signals the service takes blocked
  // for the one that waits for them.
  platform::lifecycle::Start();
  initOutput();
  // Memory that a burst of large answers took goes back to the system after it: blocks of
  // 256 KiB and more are mapped apart, and the rest gathers in one heap arena per core, where
  // the outbound budget's trim after the burst finds it.
  platform::memory::MapApartFrom(256 << 10);
  platform::memory::LimitArenas(
      static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  if (auto raised = platform::server::RaiseOpenFileLimit(); !raised) {
    platform::log::Print(platform::log::Priority::warning, "open files: " + raised.error());
  }
  // The deployment's server host serves both the database and the user-data service.
  const std::string host = Checked(settings::Host.Read());
  const bool databaseRequired = checkDatabase(host);
  initAuthService(host);
  platform::http::Handle("/", serveEntry);
  const int port = Checked(ListenPort.Read());
  platform::server::Server server(serveDefault, serverOptions());
  const std::string adminAddress = Checked(core::admin::Address.Read());
  requireDatabase(databaseRequired);
  core::admin::Listener admin;
  if (auto opened = admin.Listen(adminAddress); !opened) {
    platform::log::Fatal(opened.error());
  }
  platform::lifecycle::Listen(server, port);
  reportDatabase();
  // Readiness turns 503 the moment a shutdown begins; the listener answers through the drain.
  admin.StartWithShutdown();
  platform::lifecycle::Serve(server);
}
