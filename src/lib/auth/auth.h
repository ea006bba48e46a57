/// \file
/// The user lookup: forwards an incoming request's "Auth" header to the user-data service and
/// decodes the answer into a UserData record. The service's address is set once by Config at
/// start-up and only read afterwards; GetUser is safe to call from many threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/json/reader.h"

namespace src::lib::auth {

/// Where the user lookup asks.
struct ServiceConfig {
  std::string Endpoint;  ///< absolute address of the user-data service
};

/// Replaces the service settings. Call before any lookup runs; it takes no lock.
void Config(const ServiceConfig& config);

/// An error item of the user-data service's answer ("type", "parameter", "message").
struct apiError {
  std::string Type;       ///< "type": what kind of error
  std::string Parameter;  ///< "parameter": the parameter at fault, when the error names one
  std::string Message;    ///< "message": the service's own words
};

/// The user record of the user-data service. Token and UrlToken are credentials: never log or
/// print them.
struct UserData {
  std::string UserId;            ///< "id_user"
  std::string Email;             ///< "email"
  std::string Name;              ///< "name"
  std::string Username;          ///< "username"
  std::string Token;             ///< "token"
  std::string UrlToken;          ///< "url_token"
  std::string Avatar;            ///< "avatar"
  std::string Language;          ///< "language"
  std::vector<apiError> Errors;  ///< "errors"; empty when the user was found
};

/// The record's fields with their JSON keys, for decoding an answer into `record`. The order of
/// the fields decides which one a key written in another case fills.
platform::json::Record UserDataRecord(UserData& record);

/// Looks up the user who sent `httpReq`. Returns the record and true when the service answered
/// with a record whose "errors" is empty; otherwise no record and false. Failures to reach the
/// service or to decode its answer are logged (never the token); an answer over 1 MiB is such a
/// failure, read no further. Each lookup is counted in the metrics by its outcome (found, no
/// "Auth" header, failed), each failed one by its cause (the call failed, the service named no
/// user, the answer is no record), and the time of each that asked the service.
std::pair<std::optional<UserData>, bool> GetUser(const platform::http::Request& httpReq);

/// The outcome of the last lookup the calling thread made since the last call: "ok", "no_auth",
/// "unreachable", "rejected" or "undecodable"; "none" when it made none. A request is served on
/// one thread, so called once its answer has gone, it tells that request's lookup.
std::string_view TakeOutcome();

}  // namespace src::lib::auth
