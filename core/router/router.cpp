#include "core/router/router.h"

#include <re2/re2.h>

#include "core/errorHandler/errorHandler.h"
#include "core/response/response.h"
#include "platform/result/result.h"
#include "platform/utf8/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

namespace core::router {

namespace {

// RE2 never lets a character match a byte outside valid UTF-8, while a path must read such a
// byte as one character U+FFFD of its own. So when `path` holds any, `text` gets the path
// with each of them replaced by the encoding of U+FFFD, and `origin` maps every offset of
// `text` back to the path, so that captures still cut the path's own bytes. Returns false,
// building nothing, when the path is valid UTF-8 throughout.
bool translate(std::string_view path, std::string& text, std::vector<std::size_t>& origin) {
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t n = platform::utf8::ValidSequence(path.substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i == path.size()) return false;
  text.reserve(path.size() + 8);
  origin.reserve(path.size() + 9);
  for (i = 0; i < path.size();) {
    const std::size_t n = platform::utf8::ValidSequence(path.substr(i));
    if (n == 0) {
      text += "\xEF\xBF\xBD";
      origin.insert(origin.end(), 3, i);
      ++i;
    } else {
      text.append(path.substr(i, n));
      for (std::size_t k = 0; k < n; ++k) origin.push_back(i + k);
      i += n;
    }
  }
  origin.push_back(path.size());
  return true;
}

// The escapes of a pattern that matter here, found in one scan that skips quoted text.
struct Escapes {
  // "\C" matches single bytes, which the U+FFFD translation above would cut apart; the
  // system's regular expressions have no such escape, so it does not compile here either.
  bool anyByte = false;
  // A "\Q" that runs to the pattern's end, with no "\E" after it.
  bool quoteOpen = false;
};

Escapes escapesOf(std::string_view pattern) {
  Escapes found;
  for (std::size_t i = 0; i + 1 < pattern.size();) {
    if (pattern[i] != '\\') {
      ++i;
    } else if (pattern[i + 1] == 'Q') {
      const std::size_t end = pattern.find("\\E", i + 2);
      if (end == std::string_view::npos) {
        found.quoteOpen = true;
        return found;
      }
      i = end + 2;
    } else {
      found.anyByte = found.anyByte || pattern[i + 1] == 'C';
      i += 2;
    }
  }
  return found;
}

// The compiled "(?m)" + `regex`, or the failure as the server logs it.
using Compiled = platform::result::Result<std::unique_ptr<const RE2>>;

Compiled compile(const std::string& regex) {
  const std::string expr = "(?m)" + regex;
  auto failed = [&expr](const std::string& error) {
    return platform::result::Fail("regexp: Compile(`" + expr + "`): " + error);
  };
  if (escapesOf(expr).anyByte) return failed("invalid escape sequence: \\C");
  RE2::Options options;
  options.set_log_errors(false);  // the server reports the failure
  auto re = std::make_unique<const RE2>(expr, options);
  if (!re->ok()) return failed(re->error());
  return Compiled(std::move(re));
}

// Route tables are fixed, so every pattern is compiled once on first use and kept; a pattern
// that does not compile stays failed and fails every request that reaches it.
const RE2& toRegex(const std::string& regex) {
  static std::shared_mutex mu;
  static std::unordered_map<std::string, Compiled> cache;
  const Compiled* c = nullptr;
  {
    std::shared_lock lock(mu);
    if (auto it = cache.find(regex); it != cache.end()) c = &it->second;
  }
  if (c == nullptr) {
    std::unique_lock lock(mu);
    auto it = cache.find(regex);
    if (it == cache.end()) it = cache.emplace(regex, compile(regex)).first;
    c = &it->second;  // map nodes stay put, and entries never change once made
  }
  if (!c->ok()) throw PatternError(c->error());
  return *c->value();
}

// The captured groups of the leftmost-first match of `pattern` in `str`, or {""} when there
// is none.
Vars regexSubmatch(const RE2& pattern, std::string_view str) {
  std::string translated;
  std::vector<std::size_t> origin;
  const std::string_view text = translate(str, translated, origin) ? translated : str;
  const int groups = pattern.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(groups);
  if (!pattern.Match(text, 0, text.size(), RE2::UNANCHORED, sub.data(), groups)) return {""};
  Vars vars(groups);
  for (int i = 0; i < groups; ++i) {
    if (sub[i].data() == nullptr) continue;  // the group took no part
    std::size_t begin = sub[i].data() - text.data();
    std::size_t end = begin + sub[i].size();
    if (!origin.empty()) {
      begin = origin[begin];
      end = origin[end];
    }
    vars[i] = std::string(str.substr(begin, end - begin));
  }
  return vars;
}

bool takesMethod(const Route& route, const std::string& method) {
  return route.Methods.empty() ||
         std::find(route.Methods.begin(), route.Methods.end(), method) != route.Methods.end();
}

// Adds the methods that `route` names to `allowed`, in its order, leaving out those already
// there.
void addMethods(const Route& route, std::vector<std::string>& allowed) {
  for (const std::string& method : route.Methods) {
    if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) {
      allowed.push_back(method);
    }
  }
}

void answerMethodNotAllowed(platform::http::ResponseWriter& w, const std::string& method,
                            const std::vector<std::string>& allowed) {
  std::string list;
  for (const std::string& m : allowed) list += (list.empty() ? "" : ", ") + m;
  w.Header().Set("Allow", list);
  core::errorHandler::Errors errors;
  errors.ActionForbidden("the method " + method + " is not allowed here; allowed: " + list);
  core::response::WriteJSON(w, errors, 405);
}

}  // namespace

bool Routes::Match(platform::http::ResponseWriter& w, platform::http::Request& r) const {
  return Dispatch(w, r) == Outcome::handled;
}

Routes::Outcome Routes::Dispatch(platform::http::ResponseWriter& w,
                                 platform::http::Request& r) const {
  const std::string& path = r.path;
  std::vector<std::string> allowed;
  for (const Route& route : *this) {
    const Vars vars = regexSubmatch(toRegex(route.Pattern), path);
    if (vars[0] != path) continue;
    if (!takesMethod(route, r.method)) {
      addMethods(route, allowed);
      continue;
    }
    for (const Middleware& middleware : route.Middlewares) {
      if (!middleware(w, r, vars)) return Outcome::stopped;
    }
    route.Handler(w, r, vars);
    return Outcome::handled;
  }
  if (allowed.empty()) return Outcome::unmatched;
  answerMethodNotAllowed(w, r.method, allowed);
  return Outcome::methodNotAllowed;
}

Routes Group(std::string_view prefix, std::vector<Middleware> middlewares, Routes routes) {
  const std::string quoted = RE2::QuoteMeta(re2::StringPiece(prefix.data(), prefix.size()));
  for (Route& route : routes) {
    // A "\Q" that the pattern leaves open is closed, so that the parenthesis stays syntax.
    const char* close = escapesOf(route.Pattern).quoteOpen ? "\\E)" : ")";
    route.Pattern = quoted + "(?:" + route.Pattern + close;
    route.Middlewares.insert(route.Middlewares.begin(), middlewares.begin(), middlewares.end());
  }
  return routes;
}

Routes Join(std::vector<Routes> parts) {
  Routes all;
  for (Routes& part : parts) {
    all.insert(all.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return all;
}

}  // namespace core::router
