/// \file
/// Route tables and the matching of a request path to a route. A table is filled before the
/// server starts and only read afterwards; Match may run on many serving threads at once.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace core::router {

/// The captured groups: [0] the whole match, then one entry per capturing group ("" when the
/// group took no part).
using Vars = std::vector<std::string>;

/// A route's handler: answers the request, given the groups its route's pattern captured.
using closure = std::function<void(platform::http::ResponseWriter& w, platform::http::Request& r,
                                   const Vars& vars)>;

/// Returns true to pass the request on, false to stop it.
using Middleware = std::function<bool(platform::http::ResponseWriter& w, platform::http::Request& r,
                                      const Vars& vars)>;

/// One entry of a route table: a pattern, the middlewares that run first and the handler.
struct Route {
  std::string Pattern;  ///< RE2 syntax; "(?m)" is put in front, and it must cover the whole path
  closure Handler;      ///< runs once every middleware has passed the request on
  std::vector<Middleware> Middlewares = {};  ///< may be left out: the handler runs at once
};

/// A route pattern that does not compile. what() is
/// "regexp: Compile(`(?m)<pattern>`): <error>".
class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Routes in priority order: the first route that takes a path wins.
class Routes : public std::vector<Route> {
 public:
  using std::vector<Route>::vector;

  /// Takes the first route whose pattern's leftmost-first match in r.path is the whole path,
  /// runs its middlewares in order and then its handler. Returns true when the handler ran,
  /// false when no route took the path or a middleware stopped the request. Writes nothing
  /// itself. Throws PatternError when it reaches a route whose pattern does not compile.
  bool Match(platform::http::ResponseWriter& w, platform::http::Request& r) const;
};

}  // namespace core::router
