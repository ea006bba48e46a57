/// \file
/// Route tables and the matching of a request path to a route. A table is filled before the
/// server starts and only read afterwards; Match may run on many serving threads at once.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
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

/// One entry of a route table: a pattern, the middlewares that run first, the handler and the
/// methods it answers.
struct Route {
  std::string Pattern;  ///< RE2 syntax; "(?m)" is put in front, and it must cover the whole path
  closure Handler;      ///< runs once every middleware has passed the request on
  std::vector<Middleware> Middlewares = {};  ///< may be left out: the handler runs at once
  /// The request methods the route takes, compared exactly ("GET" does not bring "HEAD");
  /// left out or empty, it takes every method.
  std::vector<std::string> Methods = {};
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

  /// Takes the first route whose pattern's leftmost-first match in r.path is the whole path
  /// and whose Methods take r.method, runs its middlewares in order and then its handler.
  /// Returns true when the handler ran, false when no route took the request or a middleware
  /// stopped it. Writes nothing itself, but for one case: when routes' patterns took the path
  /// and all of them name methods other than r.method, it answers 405 with "Allow" (the
  /// methods those routes name, in table order, each once) and an error list of one
  /// "action_forbidden" item. Throws PatternError when it reaches a route whose pattern does
  /// not compile.
  bool Match(platform::http::ResponseWriter& w, platform::http::Request& r) const;

  /// How Dispatch ended: for a table that answers the paths no route takes itself, where a
  /// route that takes every path would take every method too and leave no 405.
  enum class Outcome {
    handled,           ///< a route's handler ran
    stopped,           ///< a middleware stopped the request, having answered it
    methodNotAllowed,  ///< the 405 was answered, as Match answers it
    unmatched,         ///< no route's pattern took the path; nothing was written
  };
  /// Match, telling how it ended.
  Outcome Dispatch(platform::http::ResponseWriter& w, platform::http::Request& r) const;
};

/// The routes of a group: each of `routes` with its pattern behind the literal `prefix` and
/// the group's `middlewares` before its own, in the order given; methods are kept. The prefix
/// is quoted and the route's pattern enclosed in a group that captures nothing, so the route's
/// alternatives all stay behind the prefix and its Vars are numbered as without the group.
/// Groups nest: `routes` may itself come from Group or Join.
Routes Group(std::string_view prefix, std::vector<Middleware> middlewares, Routes routes);

/// The routes of `parts` one after another, in the order given: a table of routes and groups.
Routes Join(std::vector<Routes> parts);

}  // namespace core::router
