// talvero-example: a small notes service built on the framework as any application would use it,
// apart from talvero-api. Its routes greet a caller by name, fetch a note's text from a notes
// store over HTTP (TALVERO_EXAMPLE_STORE_URL) and answer an error list for a malformed note id or
// a path no route takes. Every note route first checks that the request names its caller in an
// "X-Caller" header. It serves on TALVERO_EXAMPLE_PORT (its default is declared below; 0 takes a
// free port and logs "listening on :<port>") and stops in order on SIGTERM or SIGINT. The route
// table is filled before serving and only read afterwards; every handler keeps its state in
// locals, so any number of requests may run at once.
#include <csignal>
#include <map>
#include <string>

#include "api.h"
#include "core/admin/admin.h"
#include "core/errorHandler/errorHandler.h"
#include "core/request/request.h"
#include "core/response/response.h"
#include "core/router/router.h"
#include "core/scope/scope.h"
#include "platform/env/env.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/log/log.h"
#include "platform/server/server.h"
#include "platform/sql/pool.h"
#include "src/lib/curl/curl.h"

namespace {

using core::router::Vars;
using platform::http::Request;
using platform::http::ResponseWriter;

// The example's own settings; the outbound calls' are the curl package's.
constexpr platform::env::Setting<platform::env::HttpAddress> storeUrlSetting{
    "TALVERO_EXAMPLE_STORE_URL", "the notes store's base address", "http://127.0.0.1:8091"};
constexpr platform::env::Setting<platform::env::Port> portSetting{
    "TALVERO_EXAMPLE_PORT", "listen port; 0 takes a free port", 8090};
// The notes database, "user:password@tcp(host:port)/schema": a secret, since it holds the
// password, so it may come from the file TALVERO_EXAMPLE_DSN_FILE names. Unset: /api answers 503.
constexpr platform::env::Setting<platform::env::Secret> dsnSetting{
    "TALVERO_EXAMPLE_DSN", "the notes database's data-source name; unset: no database", ""};
constexpr platform::env::Setting<platform::env::HttpAddress> peopleUrlSetting{
    "TALVERO_EXAMPLE_PEOPLE_URL", "the people service's base address", "http://127.0.0.1:8092"};

// The notes store's base address, read once at start-up.
std::string storeUrl;

// [guide:writable]
// A greeting, {"hello":"<name>"}: any value that writes itself through the JSON writer can be
// answered with core::response::JSON.
struct Greeting : platform::json::Writable {
  std::string name;

  platform::result::Status WriteTo(platform::json::Writer& out) const override {
    out.BeginObject();
    out.Key("hello");
    out.String(name);
    out.EndObject();
    return {};
  }
};
// [/guide:writable]

// A note as this service answers it, {"id":"<id>","text":"<text>"}.
struct Note : platform::json::Writable {
  std::string id;
  std::string text;

  platform::result::Status WriteTo(platform::json::Writer& out) const override {
    out.BeginObject();
    out.Key("id");
    out.String(id);
    out.Key("text");
    out.String(text);
    out.EndObject();
    return {};
  }
};

// [guide:middleware]
// Lets a request through only when it names its caller in "X-Caller", and hands the name on to
// the controller in the request's context; otherwise answers an error list and stops the route.
bool RequireCaller(ResponseWriter&, Request& r, const Vars&) {
  const std::string caller = r.headers.Get("X-Caller");
  if (caller.empty()) {
    core::errorHandler::Errors Errors;
    Errors.ActionForbidden("the X-Caller header is required");
    core::response::JSON(Errors);
    return false;
  }
  r.context = r.context.WithValue("Caller", caller);
  return true;
}
// [/guide:middleware]

// [guide:hello]
// GET /hello/<name>: vars[1] is the name, already percent-decoded.
void Hello(ResponseWriter&, Request&, const Vars& vars) {
  Greeting greeting;
  greeting.name = vars[1];
  core::response::JSON(greeting);
}
// [/guide:hello]

// [guide:curl-controller]
// GET /notes/<id>: asks the notes store for the note's text and answers it with its id. The
// store's failure is logged (Curl logs a failed send itself) and answered as an internal error,
// without the address or the cause, which are the service's business, not the client's.
void ShowNote(ResponseWriter&, Request& r, const Vars& vars) {
  src::lib::curl::Request call;
  call.Url = storeUrl + "/notes/" + vars[1];
  call.Headers =
      std::map<std::string, std::string>{{"X-Caller", r.context.Value("Caller").value_or("")}};
  auto [body, err] = src::lib::curl::Curl(call, 64 << 10);
  if (!err.empty()) {
    platform::log::Print(platform::log::Priority::error, "notes: the store failed: " + err);
    core::errorHandler::Errors Errors;
    Errors.InternalError("the notes store did not answer");
    core::response::JSON(Errors);
    return;
  }
  Note note;
  note.id = vars[1];
  note.text = body;
  core::response::JSON(note);
}
// [/guide:curl-controller]

// [guide:error-controller]
// GET /notes/<anything else>: the id is not a whole number.
void BadNoteId(ResponseWriter&, Request&, const Vars&) {
  core::errorHandler::Errors Errors;
  Errors.InvalidParameter("id", "a note id is a whole number");
  core::response::JSON(Errors);
}
// [/guide:error-controller]

// [guide:not-found]
// Every path that no other route takes, whatever the method.
void NotFound(ResponseWriter&, Request&, const Vars&) {
  core::errorHandler::Errors Errors;
  Errors.InvalidParameter("path", "no route takes " + core::request::Method() + " on this path");
  core::response::JSON(Errors);
}
// [/guide:not-found]

// [guide:route-table]
// The first route whose pattern covers the whole path wins, so the strict note id comes before
// the route that takes any other id, and the route that takes every path comes last.
const core::router::Routes Routes = {
    {"/hello/([^/]+)", Hello},
    {"/notes/(\\d+)", ShowNote, {RequireCaller}},
    {"/notes/([^/]*)", BadNoteId, {RequireCaller}},
    {"(?s).*", NotFound},
};
// [/guide:route-table]

// [guide:entry-handler]
// Every request the multiplexer hands over comes through here: the holders know the request
// and its writer until it ends, and the route table answers it.
void serveEntry(ResponseWriter& w, Request& r) {
  core::scope::RequestScope scope(w, r);
  Routes.Match(w, r);
}
// [/guide:entry-handler]

// The /api routes' database and peer. A database that cannot be reached at start is no reason
// not to start: the pool opens sessions when queries need them, and until then /api answers 503.
notes::Api openApi() {
  notes::Api api;
  api.peopleUrl = platform::lifecycle::Checked(peopleUrlSetting.Read());
  const std::string dsn = platform::lifecycle::Checked(dsnSetting.Read());
  const platform::sql::PoolOptions options =
      platform::lifecycle::Checked(platform::sql::ReadPoolOptions());
  if (dsn.empty()) return api;
  api.db = platform::lifecycle::Checked(platform::sql::Pool::Make(dsn, options));
  if (auto prepared = notes::Prepare(*api.db); !prepared) {
    platform::log::Print(platform::log::Priority::warning,
                         "notes: the notes table could not be made: " + prepared.error());
  }
  return api;
}

}  // namespace

// [guide:main]
int main() {
  // A client that leaves early makes a write fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // First, before any other thread starts: the stop signals are blocked for the thread that
  // waits for them.
  platform::lifecycle::Start();
  // A setting that does not parse ends the start with a line that names it.
  storeUrl = platform::lifecycle::Checked(storeUrlSetting.Read());
  platform::lifecycle::Checked(src::lib::curl::CheckSettings());
  const int port = platform::lifecycle::Checked(portSetting.Read());
  notes::Api parts = openApi();
  // /readyz, on the admin listener that TALVERO_ADMIN_ADDR opens, tells whether the notes
  // database answers now: 503 "notes database unreachable: <reason>" while it does not.
  core::admin::SetReadinessChecks({{"notes database unreachable", [db = parts.db] {
                                      return db ? db->Check() : platform::result::Status();
                                    }}});
  core::admin::Listener admin;
  platform::lifecycle::Checked(
      admin.Listen(platform::lifecycle::Checked(core::admin::Address.Read())));
  const notes::Routes api(std::move(parts));

  // The server serves with the handler it is given: a multiplexer of main's own, whose entry
  // handler covers every path but those under /api/, which the notes in the database take.
  platform::http::Multiplexer mux;
  mux.Handle("/", serveEntry);
  mux.Handle("/api/", [&api](ResponseWriter& w, Request& r) {
    core::scope::RequestScope scope(w, r);
    api.Serve(w, r);
  });
  platform::server::Server server([&mux](ResponseWriter& w, Request& r) { mux.Serve(w, r); });
  platform::lifecycle::Listen(server, port);
  admin.StartWithShutdown();
  platform::lifecycle::Serve(server);
}
// [/guide:main]
