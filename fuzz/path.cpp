// Path cleaning and decoding: a request target read as the server reads it (the URL grammar's
// request-target options, then percent decoding), CleanPath and EscapePath over the decoded
// path, and the multiplexer's answer to it. The properties: a cleaned path is rooted, has no
// empty, "." or ".." segment and cleans to itself; an escaped path decodes back to the path;
// and a redirect the multiplexer answers with leads, in one step, to a path it serves.
#include "fuzz/fuzz.h"
#include "platform/http/http.h"
#include "platform/server/request.h"
#include "platform/text/text.h"

namespace {

namespace http = platform::http;
namespace text = platform::text;
using fuzz::Require;

void checkCleanPath(std::string_view path) {
  const std::string clean = http::CleanPath(path);
  Require(!clean.empty() && clean[0] == '/', "a cleaned path is rooted", clean);
  Require(clean.find("//") == std::string::npos, "no empty segment", clean);
  for (std::string_view dots : {"/./", "/../"}) {
    Require(clean.find(dots) == std::string::npos, "no dot segment", clean);
  }
  for (std::string_view end : {"/.", "/.."}) {
    Require(clean.size() < end.size() || clean.substr(clean.size() - end.size()) != end,
            "no dot segment at the end", clean);
  }
  Require(http::CleanPath(clean) == clean, "a cleaned path cleans to itself", clean);
}

void checkEscapePath(std::string_view path) {
  const std::string escaped = http::EscapePath(path);
  for (const char c : escaped) {
    const auto u = static_cast<unsigned char>(c);
    Require(u > 0x20 && u < 0x7f && c != '?' && c != '#', "an escaped path is plain ASCII",
            escaped);
  }
  const auto decoded = text::PercentDecode(escaped);
  Require(decoded.ok() && *decoded == path, "an escaped path decodes back", escaped);
}

// The multiplexer of a server with a few patterns, as the default one dispatches.
const http::Multiplexer& mux() {
  static const http::Multiplexer value = [] {
    http::Multiplexer m;
    for (const char* pattern : {"/", "/api/", "/api/sign/user_data", "/static/", "/a/b/"}) {
      m.Handle(pattern, [](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });
    }
    return m;
  }();
  return value;
}

fuzz::Recorder serve(std::string_view target) {
  fuzz::Recorder w;
  http::Request r;
  r.method = "GET";
  r.target = std::string(target);
  r.host = "example.test";
  const auto parsed = platform::server::detail::ParseTarget(r.method, target);
  if (!parsed) return w;
  r.path = parsed->path;
  r.rawPath = parsed->rawPath;
  r.rawQuery = parsed->rawQuery;
  r.body = std::make_shared<http::StringBody>("");
  mux().Serve(w, r);
  return w;
}

void checkTarget(std::string_view target) {
  const auto parsed = platform::server::detail::ParseTarget("GET", target);
  if (!parsed) return;
  const auto decoded = text::PercentDecode(parsed->rawPath);
  Require(decoded.ok() && *decoded == parsed->path, "the path is the decoded raw path");
  checkCleanPath(parsed->path);
  checkEscapePath(parsed->path);

  const fuzz::Recorder first = serve(target);
  if (first.Status() != 301) return;
  const std::string location = first.Sent().Get("Location");
  const auto followed = platform::server::detail::ParseTarget("GET", location);
  Require(followed.ok(), "a redirect's Location is a request target", location);
  const fuzz::Recorder second = serve(location);
  Require(second.Status() != 301, "one redirect reaches a path that is served", location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  checkCleanPath(input);
  checkEscapePath(input);
  checkTarget(input);
  return 0;
}
