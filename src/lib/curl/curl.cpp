// Curl over libcurl. libcurl performs one transfer at a time (transfer.cpp); everything above
// one transfer is done by the helper, so that it behaves like the common web clients rather
// than like libcurl: following redirects (redirect.cpp), choosing the proxy (proxy.cpp), the
// header set on the wire (request.cpp), gzip decoding (gunzip.cpp), and the failure classes (a
// failure before the answer's header block is a send failure and is logged; one after it is a
// read failure and is not).
#include "src/lib/curl/curl.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "src/lib/curl/budget.h"
#include "src/lib/curl/client.h"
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

// The answer that ended a call: its status, its header fields, its body, and how reading the
// body ended, a failure in the form "Method address: cause" with the bytes read so far in `body`.
struct Received {
  long status = 0;
  Fields fields;
  std::string body;
  Status read;
};

// A call's bounds as the settings stand when it starts.
struct Limits {
  Clock::duration call;  // the whole call, redirects included
  size_t maxBody;        // one answer's body
  size_t budget;         // the bytes of all calls in flight
};

Result<Limits> readLimits() {
  Result<std::chrono::duration<double>> seconds = CallTimeout.Read();
  if (!seconds) return seconds.failure();
  Result<size_t> maxBody = MaxBody.Read();
  if (!maxBody) return maxBody.failure();
  Result<size_t> budget = MemoryBudget.Read();
  if (!budget) return budget.failure();
  return Limits{std::chrono::duration_cast<Clock::duration>(*seconds), *maxBody, *budget};
}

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
  return method.substr(0, 1) + text::LowerAscii(method.substr(1));
}

// The call's first request, or the construction error that ends the call before anything is
// sent or logged.
Result<Hop> firstHop(const Request& input, const std::optional<std::string>& body,
                     std::string contentType) {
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
  return Hop{std::move(*address), method, &body, std::move(contentType), std::move(headers)};
}

// The failure of a send, "Method address: cause", logged once.
Failure sendFailure(const std::string& word, const std::string& where) {
  std::string message = word + " " + where;
  platform::log::Print(platform::log::Priority::error, message);
  return Fail(std::move(message));
}

// Sends `hop` and the follow-ups its answers lead to through `pool`, until one answer is the
// call's result, within `limits` and with each answer's body bounded at `maxBody` bytes. Fails
// when no answer is the result. The body's bytes leave the budget as they are handed to the
// caller.
Result<Received> runChain(Hop hop, size_t maxBody, const Limits& limits, Pool& pool) {
  const Clock::time_point deadline = Clock::now() + limits.call;
  const Bounds bounds{maxBody, limits.budget};
  const std::string word = methodWord(hop.method);
  const url::Address first = hop.url;
  const HeaderMap callerHeaders = hop.headers;
  const Chain chain{first, callerHeaders};
  for (size_t sent = 1;; ++sent) {
    Result<HopAnswer> answer = sendHop(hop, deadline, bounds, pool);
    if (!answer) return sendFailure(word, hop.url.Redacted() + ": " + answer.error());
    if (!answer->bodyRead) {
      return Received{answer->status, std::move(answer->fields), answer->body.Take(),
                      Fail(word + " " + hop.url.Redacted() + ": " + answer->bodyRead.error())};
    }
    Result<std::optional<Hop>> next = followUp(hop, *answer, chain, sent);
    if (!next) return sendFailure(word, next.error());
    if (!next->has_value()) {
      return Received{answer->status, std::move(answer->fields), answer->body.Take(), {}};
    }
    hop = std::move(**next);
  }
}

// What one call sends beyond its Request, and the bounds it sets for itself.
struct Extras {
  size_t maxBody = std::numeric_limits<size_t>::max();
  std::optional<Clock::duration> timeout;
  const RawBody* body = nullptr;
};

// The call that Curl and Call wrap: its first request built, then the chain it leads to through
// `pool`, or through the process's pool when none is given.
Result<Received> call(const Request& input, const Extras& extras, Pool* pool) {
  if (extras.body != nullptr && input.Parameters) {
    return Fail("curl: a call sends either form parameters or a raw body, not both");
  }
  const std::optional<std::string> body = extras.body != nullptr
                                              ? std::optional<std::string>(extras.body->content)
                                              : getParams(input.Parameters);
  Result<Hop> first =
      firstHop(input, body, extras.body != nullptr ? extras.body->contentType : std::string());
  if (!first) return first.failure();
  Result<Limits> limits = readLimits();
  if (!limits) return limits.failure();
  if (extras.timeout) limits->call = *extras.timeout;
  if (pool == nullptr) {
    Result<Pool*> shared = Pool::Get();
    if (!shared) return shared.failure();
    pool = *shared;
  }
  return runChain(std::move(*first), std::min(extras.maxBody, limits->maxBody), *limits, *pool);
}

// Curl's shape over a call: the body and the failure's message, "" for none.
std::pair<std::string, std::string> answered(Result<Received> received) {
  if (!received) return {"", received.error()};
  return {std::move(received->body), received->read.error()};
}

}  // namespace

platform::result::Status CheckSettings() {
  if (Result<Limits> read = readLimits(); !read) return read.failure();
  if (Result<PoolBounds> bounds = readPoolBounds(); !bounds) return bounds.failure();
  return {};
}

std::pair<std::string, std::string> Curl(const Request& input) {
  return Curl(input, std::numeric_limits<size_t>::max());
}

std::pair<std::string, std::string> Curl(const Request& input, size_t maxBody) {
  Extras extras;
  extras.maxBody = maxBody;
  return answered(call(input, extras, nullptr));
}

std::pair<std::string, std::string> curlThrough(Pool& pool, const Request& input) {
  return answered(call(input, Extras{}, &pool));
}

std::optional<std::string> Answer::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (text::EqualFold(field, name)) return value;
  }
  return std::nullopt;
}

Result<Answer> Call(const Request& input, const CallOptions& options) {
  Extras extras;
  if (options.bodyLimit) extras.maxBody = *options.bodyLimit;
  if (options.timeout) extras.timeout = *options.timeout;
  if (options.body) extras.body = &*options.body;
  Result<Received> received = call(input, extras, nullptr);
  if (!received) return received.failure();
  if (!received->read) return received->read.failure();
  return Answer{received->status, std::move(received->fields), std::move(received->body)};
}

}  // namespace src::lib::curl
