// The router's matching over arbitrary decoded paths, with the service's own route table and a
// richer one. The properties: the service's table takes every path from the root without a
// line feed (and the empty path, which any route takes), and gives the rest of the path as its
// group; a route that takes a path matched it
// whole; and captures cut the path's own bytes, so that a pattern of groups between fixed
// slashes gives back the path when they are joined, bytes outside UTF-8 included.
#include "core/router/router.h"
#include "fuzz/fuzz.h"

namespace {

namespace http = platform::http;
using core::router::Routes;
using core::router::Vars;
using fuzz::Require;

struct Seen {
  std::string route;
  Vars vars;
};
Seen seen;

core::router::closure record(std::string route) {
  return [route](http::ResponseWriter&, http::Request&, const Vars& vars) { seen = {route, vars}; };
}

// The service's table (main.cpp): one route for every path.
const Routes& serviceRoutes() {
  static const Routes routes = {{"\\/(.*)", record("service")}};
  return routes;
}

// A table with groups, alternatives, classes, optional parts, case folding, a literal past
// ASCII and a middleware that stops some paths, tried in order.
const Routes& richRoutes() {
  static const Routes routes = {
      {"/api/sign/user_data", record("exact")},
      {"/users/(\\d+)/(\\w+)", record("numbered")},
      {"(?i)/STATIC/(.+)\\.(css|js)", record("static")},
      {"/stop/(.*)",
       record("stopped"),
       {[](http::ResponseWriter&, http::Request&, const Vars& vars) {
         return vars[1].size() % 2 == 0;
       }}},
      {"/caf\xC3\xA9/([^/]*)", record("accent")},
      {"/opt(/x)?(/y)?", record("optional")},
      {"/(.*)/(.*)", record("split")},
      {"/[^/]*", record("single")},
  };
  return routes;
}

bool run(const Routes& routes, std::string_view path) {
  fuzz::Recorder w;
  http::Request r;
  r.method = "GET";
  r.path = std::string(path);
  seen = {};
  return routes.Match(w, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = fuzz::AsText(data, size);

  const bool served = run(serviceRoutes(), path);
  // A pattern without a match gives the one empty capture, which equals an empty path: every
  // route takes that.
  const bool expected =
      path.empty() || (path[0] == '/' && path.find('\n') == std::string_view::npos);
  Require(served == expected, "the service's table takes every rooted path without a line feed",
          path);
  if (served && !path.empty()) {
    Require(seen.vars.size() == 2 && seen.vars[0] == path && seen.vars[1] == path.substr(1),
            "the service's group is the path after its first slash");
  }

  const bool ran = run(richRoutes(), path);
  Require(ran == !seen.route.empty(), "Match says whether a handler ran");
  if (!ran) return 0;
  Require(!seen.vars.empty() && seen.vars[0] == path, "a route matches the whole path");
  for (const std::string& var : seen.vars) {
    Require(path.find(var) != std::string_view::npos, "a capture is a piece of the path");
  }
  if (seen.route == "split") {
    Require(seen.vars.size() == 3 && "/" + seen.vars[1] + "/" + seen.vars[2] == path,
            "groups between fixed slashes join to the path", path);
  }
  return 0;
}
