#include "src/lib/auth/auth.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string_view>
#include <utility>

#include "platform/json/reader.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "src/lib/curl/curl.h"

namespace src::lib::auth {

namespace {

namespace json = platform::json;
using platform::result::Fail;
using platform::result::Result;

// A user record is a few hundred bytes; an answer past this bound is no record, and the call
// that reads it fails like any other before it can hold much of the process's memory.
constexpr size_t maxRecordBytes = 1 << 20;

ServiceConfig serviceConfig;

// Outcomes, in the order of the label's values.
enum Outcome : std::size_t { ok, noAuth, failed };
const platform::metrics::Counter lookups(
    "talvero_user_lookups_total",
    "User lookups: the user found (ok), no \"Auth\" header to look up with (no_auth), or no "
    "user found or no answer from the user-data service (failed).",
    {{"outcome", {"ok", "no_auth", "failed"}}});
const platform::metrics::Histogram lookupDurations(
    "talvero_user_lookup_duration_seconds",
    "Time of the user lookups that asked the user-data service, in seconds.",
    platform::metrics::DurationBuckets());

// Why a lookup that asked the service found no user, in the order of the label's values.
enum Cause : std::size_t { unreachable, rejected, undecodable, userFound };
const platform::metrics::Counter failures(
    "talvero_user_lookup_failures_total",
    "User lookups that asked the user-data service and found no user, by cause: the call failed "
    "(unreachable: no connection, a time-out, a failed send, an answer cut off or over 1 MiB), "
    "the answer decoded as a user record whose \"errors\" list has an item, whatever its status "
    "(rejected), or the answer's body is no user record (undecodable).",
    {{"cause", {"unreachable", "rejected", "undecodable"}}});

// The outcome of the last lookup the calling thread made, as TakeOutcome tells it: a request
// is served on one thread from start to end, so this is the lookup of the request being served.
constexpr std::string_view outcomeNames[] = {"unreachable", "rejected", "undecodable", "ok",
                                             "no_auth"};
constexpr std::size_t noAuthName = 4;
thread_local const std::string_view* lastOutcome = nullptr;

// The call that asks the user-data service for the user of `request`'s token; fails when the
// request carries no "Auth" header.
Result<curl::Request> curlRequest(const platform::http::Request& request) {
  std::string authToken = request.headers.Get("Auth");
  if (authToken.empty()) return Fail("No auth token found in http request");
  curl::Request out;
  out.Url = serviceConfig.Endpoint;
  out.Method = "POST";
  out.Headers = std::map<std::string, std::string>{{"Auth", std::move(authToken)}};
  return out;
}

// The record the user-data service answers for `curlReq`'s token. Fails when the call fails or
// its answer does not decode; `cause` tells which, or that a record came back.
Result<UserData> lookUp(const curl::Request& curlReq, Cause& cause) {
  auto [response, curlErr] = curl::Curl(curlReq, maxRecordBytes);
  cause = unreachable;
  if (!curlErr.empty()) return Fail(std::move(curlErr));
  UserData userData;
  cause = undecodable;
  if (const auto decoded = json::Decode(response, UserDataRecord(userData)); !decoded) {
    return decoded.failure();
  }
  cause = userData.Errors.empty() ? userFound : rejected;
  return userData;
}

json::Record apiErrorRecord(apiError& e) {
  return {"apiError",
          {json::TextField("type", e.Type), json::TextField("parameter", e.Parameter),
           json::TextField("message", e.Message)}};
}

}  // namespace

void Config(const ServiceConfig& config) { serviceConfig = config; }

std::string_view TakeOutcome() {
  const std::string_view* outcome = std::exchange(lastOutcome, nullptr);
  return outcome != nullptr ? *outcome : "none";
}

json::Record UserDataRecord(UserData& u) {
  return {"UserData",
          {json::TextField("id_user", u.UserId), json::TextField("email", u.Email),
           json::TextField("name", u.Name), json::TextField("username", u.Username),
           json::TextField("token", u.Token), json::TextField("url_token", u.UrlToken),
           json::TextField("avatar", u.Avatar), json::TextField("language", u.Language),
           json::ListField("errors", "apiError", u.Errors, apiErrorRecord)}};
}

std::pair<std::optional<UserData>, bool> GetUser(const platform::http::Request& httpReq) {
  // The only failure here is a request without a token, and it is dropped on purpose: the
  // lookup's contract sends nothing, logs nothing and passes no error on for it, so the caller
  // sees only no record and false. Only the metrics tell it apart, as a lookup without "Auth".
  Result<curl::Request> curlReq = curlRequest(httpReq);
  if (!curlReq) {
    lookups.Add(noAuth);
    lastOutcome = &outcomeNames[noAuthName];
    return {std::nullopt, false};
  }
  const auto start = std::chrono::steady_clock::now();
  Cause cause = unreachable;
  Result<UserData> found = lookUp(*curlReq, cause);
  // Every failed call is logged here, whether or not Curl logged it: Curl itself logs only a
  // failed send, so a send failure leaves two identical lines and an answer lost while it is
  // read leaves one.
  if (!found) platform::log::Print(platform::log::Priority::error, found.error());
  lookupDurations.Observe(std::chrono::steady_clock::now() - start);
  // A non-empty "errors" means the service found no user; the lookup only counts the items.
  const bool named = found && found->Errors.empty();
  lookups.Add(named ? ok : failed);
  if (!named) failures.Add(cause);
  lastOutcome = &outcomeNames[cause];
  if (!named) return {std::nullopt, false};
  return {std::move(*found), true};
}

}  // namespace src::lib::auth
