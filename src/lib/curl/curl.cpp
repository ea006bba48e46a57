// Curl over libcurl. libcurl performs one transfer at a time (transfer.cpp); everything above
// one transfer is done by the helper, so that it behaves like the common web clients rather
// than like libcurl: following redirects (redirect.cpp), choosing the proxy (proxy.cpp), the
// header set on the wire (request.cpp), gzip decoding (gunzip.cpp), and the failure classes (a
// failure before the answer's header block is a send failure and is logged; one after it is a
// read failure and is not).
#include "src/lib/curl/curl.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "src/lib/curl/budget.h"
#include "src/lib/curl/redirect.h"
#include "src/lib/curl/request.h"
#include "src/lib/curl/transfer.h"

namespace src::lib::curl {
namespace {

using platform::result::Fail;
using platform::result::Failure;
using platform::result::Result;
using platform::result::Status;
namespace text = platform::text;
namespace url = platform::url;

// The answer that ended a call: its body, and how reading the body ended, a failure in the form
// "Method address: cause" with the bytes read so far in `body`.
struct Received {
  std::string body;
  Status read;
};

// Bounds of our own choosing, settable from the environment.
constexpr double kDefaultCallSeconds = 60;
constexpr size_t kDefaultMaxBody = 64 << 20;

Clock::duration callBound() {
  auto seconds = platform::env::FractionalSeconds(
      "TALVERO_CURL_TIMEOUT", std::chrono::duration<double>(kDefaultCallSeconds));
  return std::chrono::duration_cast<Clock::duration>(seconds);
}

size_t bodyBound() { return platform::env::Bytes("TALVERO_CURL_MAX_BODY", kDefaultMaxBody); }

std::optional<std::string> getParams(
    const std::optional<std::map<std::string, std::string>>& params) {
  if (!params) return std::nullopt;
  std::string body;
  for (const auto& [key, value] : *params) {
    body += key;
    body += '=';
    body += value;
    body += '&';
  }
  // A trim of the set {"&"}: a last value ending in "&" loses it too.
  while (!body.empty() && body.back() == '&') body.pop_back();
  return body;
}

std::string methodWord(const std::string& method) {
  return method.substr(0, 1) + text::LowerASCII(method.substr(1));
}

// The call's first request, or the construction error that ends the call before anything is
// sent or logged.
Result<Hop> firstHop(const Request& input, const std::optional<std::string>& body) {
  const std::string method = input.Method.empty() ? "GET" : input.Method;
  if (!text::IsToken(method)) return Fail("curl: invalid method " + text::Quote(method));
  Result<url::Address> address = url::Parse(input.Url);
  if (!address) return Fail("parse " + url::RedactText(input.Url) + ": " + address.error());
  HeaderMap headers;
  if (input.Headers) {
    for (const auto& [name, value] : *input.Headers) {
      headers[text::CanonicalHeaderKey(name)] = value;
    }
  }
  return Hop{std::move(*address), method, &body, std::move(headers)};
}

// The failure of a send, "Method address: cause", logged once.
Failure sendFailure(const std::string& word, const std::string& where) {
  std::string message = word + " " + where;
  platform::log::Print(message);
  return Fail(std::move(message));
}

// Sends `hop` and the follow-ups its answers lead to, until one answer is the call's result,
// with each answer's body bounded at `maxBody` bytes. Fails when no answer is the result. The
// body's bytes leave the budget as they are handed to the caller.
Result<Received> runChain(Hop hop, size_t maxBody) {
  const Clock::time_point deadline = Clock::now() + callBound();
  const Bounds bounds{maxBody, memoryBudget()};
  const std::string word = methodWord(hop.method);
  const url::Address first = hop.url;
  const HeaderMap callerHeaders = hop.headers;
  const Chain chain{first, callerHeaders};
  for (size_t sent = 1;; ++sent) {
    Result<Answer> answer = sendHop(hop, deadline, bounds);
    if (!answer) return sendFailure(word, hop.url.Redacted() + ": " + answer.error());
    if (!answer->bodyRead) {
      return Received{answer->body.Take(),
                      Fail(word + " " + hop.url.Redacted() + ": " + answer->bodyRead.error())};
    }
    Result<std::optional<Hop>> next = followUp(hop, *answer, chain, sent);
    if (!next) return sendFailure(word, next.error());
    if (!next->has_value()) return Received{answer->body.Take(), {}};
    hop = std::move(**next);
  }
}

// The call that Curl wraps: its first request built, then the chain it leads to.
Result<Received> call(const Request& input, size_t maxBody) {
  const std::optional<std::string> body = getParams(input.Parameters);
  Result<Hop> first = firstHop(input, body);
  if (!first) return first.failure();
  return runChain(std::move(*first), std::min(maxBody, bodyBound()));
}

}  // namespace

void CheckSettings() {
  callBound();
  bodyBound();
  memoryBudget();
}

std::pair<std::string, std::string> Curl(const Request& input) { return Curl(input, bodyBound()); }

std::pair<std::string, std::string> Curl(const Request& input, size_t maxBody) {
  Result<Received> received = call(input, maxBody);
  if (!received) return {"", received.error()};
  return {std::move(received->body), received->read.error()};
}

}  // namespace src::lib::curl
