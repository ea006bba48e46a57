/// \file
/// The outbound HTTP call helper: sends one request described by a Request record through the
/// process-wide client and returns the whole answer body (Curl), or the final answer's status,
/// header fields and body (Call). The client (its connection pool and proxy settings) is shared
/// by every caller; Curl and Call are safe to call from many threads at once.
/// The metrics count the connections that calls open and the requests sent on kept ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/result/result.h"

namespace src::lib::curl {

/// The outbound calls' bounds, read at each call (so that a test may change them), and checked
/// at start-up by CheckSettings.
///@{
inline constexpr platform::env::Setting<platform::env::FractionalSeconds> CallTimeout{
    "TALVERO_CURL_TIMEOUT", "seconds one outbound call may take as a whole",
    std::chrono::seconds(60)};
inline constexpr platform::env::Setting<platform::env::Bytes> MaxBody{
    "TALVERO_CURL_MAX_BODY", "largest outbound answer body held in memory, in bytes",
    std::size_t{64} << 20};
inline constexpr platform::env::Setting<platform::env::Bytes> MemoryBudget{
    "TALVERO_CURL_MEMORY_BUDGET",
    "largest sum of the answer bytes that all outbound calls in flight hold at once, in bytes",
    std::size_t{256} << 20};
///@}

/// A bound of the pool: at least 1, and at most as many as the ports of one address, which bound
/// the connections toward one peer.
using PoolCount = platform::env::Count<1, 65536>;

/// The pool's bounds on the connections it keeps open between calls, read once, when the pool
/// is made at the first call, and checked at start-up by CheckSettings.
///@{
inline constexpr platform::env::Setting<PoolCount> MaxIdlePerHost{
    "TALVERO_CURL_MAX_IDLE_PER_HOST",
    "idle outbound connections kept open per host for later calls", 2};
inline constexpr platform::env::Setting<PoolCount> MaxIdle{
    "TALVERO_CURL_MAX_IDLE", "idle outbound connections kept open in all for later calls", 100};
///@}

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

/// A request body sent as it is, with the type it is named by ("application/json").
struct RawBody {
  std::string content;      ///< sent as it is
  std::string contentType;  ///< sent as "Content-Type" unless the request's headers name one
};

/// The bounds and the body of one Call beside its Request.
struct CallOptions {
  /// The answer body's bound, at most TALVERO_CURL_MAX_BODY; absent: that setting.
  std::optional<size_t> bodyLimit;
  /// The whole call's bound, redirects included; absent: TALVERO_CURL_TIMEOUT.
  std::optional<std::chrono::milliseconds> timeout;
  /// A body instead of the request's Parameters; a call may not have both.
  std::optional<RawBody> body;
};

/// The final answer of a call, after the redirects it followed.
struct Answer {
  long status = 0;  ///< the status code
  /// The header fields in the order they came, each name as sent, its value trimmed. When the
  /// helper decoded a gzip body, its "Content-Encoding" and "Content-Length" are left out: they
  /// describe the bytes on the wire, not `body`.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  ///< the whole body, decoded when the helper asked for gzip

  /// The first value of the field `name`, whose case does not matter; none when it is absent.
  std::optional<std::string> Header(std::string_view name) const;
};

/// Sends `input` as Curl does (the same header set, redirects, proxies, pool, budget and gzip
/// decoding) and returns the final answer whatever its status: a 404 is an answer, not a
/// failure. It fails where Curl gives an error, with the same text: before the answer (logged
/// once, as Curl logs it), or while its body is read, the bytes read so far then dropped. A
/// request with both Parameters and `options.body` fails before anything is sent or logged.
platform::result::Result<Answer> Call(const Request& input, const CallOptions& options = {});

/// Reads the outbound calls' settings (CallTimeout, MaxBody, MemoryBudget, then the pool's
/// MaxIdlePerHost and MaxIdle) and returns the failure of the first that does not parse, naming
/// it: called at start-up, so that a bad value ends the start rather than failing every call. A
/// call made while one does not parse fails with the same message, before anything is sent or
/// logged (the pool's only until the pool is made).
platform::result::Status CheckSettings();

}  // namespace src::lib::curl
