/// \file
/// The outbound HTTP call helper: sends one request described by a Request record through the
/// process-wide client and returns the whole answer body. The client (its connection pool and
/// proxy settings) is shared by every caller; Curl is safe to call from many threads at once.
/// The metrics count the connections that calls open and the requests sent on kept ones.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace src::lib::curl {

/// One outbound call: the address, the method, the header fields and the form parameters.
struct Request {
  std::string Url;     ///< absolute address, parsed unchanged
  std::string Method;  ///< sent unchanged; empty means GET
  std::optional<std::map<std::string, std::string>> Headers;     ///< name -> value
  std::optional<std::map<std::string, std::string>> Parameters;  ///< absent: no body at all
};

/// Sends `input` and returns {body, err}. On success err is empty and body is the whole answer
/// body whatever the status. A failure before the answer gives no body; a failure while the
/// body is read gives the bytes read so far. A failed send is logged once.
///
/// A body is bounded twice while it is read: per call (TALVERO_CURL_MAX_BODY), and for the
/// process, by the answer bytes that all calls in flight hold at once
/// (TALVERO_CURL_MEMORY_BUDGET). An answer that would pass either ends the call as a failure
/// while the body is read: past the call's bound with the bytes up to it, over the budget with
/// no body at all, as the call gives back what it held the moment it fails. The returned body
/// is the caller's: its bytes leave the budget when Curl returns.
std::pair<std::string, std::string> Curl(const Request& input);

/// As Curl(input), with the answer's body bounded at `maxBody` bytes, or at the per-call bound
/// when that is lower: for a caller whose answers are known to be small.
std::pair<std::string, std::string> Curl(const Request& input, size_t maxBody);

/// Reads the outbound call's settings (TALVERO_CURL_TIMEOUT, TALVERO_CURL_MAX_BODY,
/// TALVERO_CURL_MEMORY_BUDGET), so that a value that does not parse ends the process at
/// start-up, naming the setting, not at the first call.
void CheckSettings();

}  // namespace src::lib::curl
