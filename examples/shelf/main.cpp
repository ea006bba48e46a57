// talvero-shelf: the smallest service of its own on the installed framework, with its own names:
// the framework's settings are read as SHELF_... (SHELF_ADMIN_ADDR, SHELF_SHUTDOWN_TIMEOUT, ...),
// its metrics shown as shelf_... Its one route, GET /shelf, answers {"shelf":"open"}; its
// readiness is its own check, that the file SHELF_STOCK_FILE names exists. It serves on
// SHELF_PORT (0 takes a free port and logs "listening on :<port>") and stops in order on
// SIGTERM or SIGINT. The route table and the stock file's name are set before serving and only
// read afterwards.
#include <csignal>
#include <filesystem>
#include <string>

#include "core/admin/admin.h"
#include "core/response/response.h"
#include "core/router/router.h"
#include "core/scope/scope.h"
#include "platform/env/env.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/metrics/metrics.h"
#include "platform/server/server.h"
#include "platform/text/text.h"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::lifecycle::Checked;

// The service's own settings, declared under its own name.
constexpr platform::env::Setting<platform::env::Port> portSetting{
    "SHELF_PORT", "listen port; 0 takes a free port", 8095};
constexpr platform::env::Setting<platform::env::Text> stockSetting{
    "SHELF_STOCK_FILE", "file that must exist for the service to be ready; empty: always ready",
    ""};

std::string stockFile;

// {"shelf":"open"}
struct Shelf : platform::json::Writable {
  platform::result::Status WriteTo(platform::json::Writer& out) const override {
    out.BeginObject();
    out.Key("shelf");
    out.String("open");
    out.EndObject();
    return {};
  }
};

void ShowShelf(ResponseWriter&, Request&, const core::router::Vars&) {
  core::response::JSON(Shelf{});
}

const core::router::Routes Routes = {{"/shelf", ShowShelf}};

void serveEntry(ResponseWriter& w, Request& r) {
  core::scope::RequestScope scope(w, r);
  Routes.Match(w, r);
}

// [guide:readiness-check]
// Ready while the stock file is there; a check is quick, since it runs at every /readyz.
platform::result::Status stocked() {
  if (stockFile.empty() || std::filesystem::exists(stockFile)) return {};
  return platform::result::Fail("no file at " + platform::text::Quote(stockFile));
}
// [/guide:readiness-check]

}  // namespace

int main() {
  // [guide:prefixes]
  // First of all, before any setting is read or any metric shown: the framework's settings are
  // the service's, SHELF_..., and its metrics shelf_...
  Checked(platform::env::UsePrefix("SHELF"));
  Checked(platform::metrics::UsePrefix("shelf"));
  // [/guide:prefixes]
  std::signal(SIGPIPE, SIG_IGN);
  platform::lifecycle::Start();
  const int port = Checked(portSetting.Read());
  stockFile = Checked(stockSetting.Read());

  // [guide:readiness]
  // /readyz runs the service's own checks instead of the database check at start-up: 503
  // "shelf unstocked: <reason>" while one fails.
  core::admin::SetReadinessChecks({{"shelf unstocked", stocked}});
  core::admin::Listener admin;
  Checked(admin.Listen(Checked(core::admin::Address.Read())));
  // [/guide:readiness]

  platform::http::Multiplexer mux;
  mux.Handle("/", serveEntry);
  platform::server::Server server([&mux](ResponseWriter& w, Request& r) { mux.Serve(w, r); });
  platform::lifecycle::Listen(server, port);
  admin.StartWithShutdown();
  platform::lifecycle::Serve(server);
}
