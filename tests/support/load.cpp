/*
 * Drives a server with several client threads, each sending the plan's requests over a connection
 * of its own. The constructor starts the threads, client loops until stopped, out of time or out
 * of requests, and record adds each result to counts_ under mutex_. The threads use the object's
 * members, so the destructor joins them through Finish before those go.
 */
#include "support/load.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "platform/text/text.h"
#include "support/client.h"

namespace tests::support {

void Tally::Add(const Tally& other) {
  requests += other.requests;
  failed += other.failed;
  longest = std::max(longest, other.longest);
  for (const auto& [reason, count] : other.reasons) reasons[reason] += count;
}

Load::Load(LoadPlan plan)
    : plan_(std::move(plan)), until_(std::chrono::steady_clock::now() + plan_.bound) {
  for (int i = 0; i < plan_.clients; ++i) threads_.emplace_back([this, i] { client(i); });
}

Load::~Load() { Finish(); }

void Load::Finish() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::map<std::string, Tally> Load::Counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void Load::client(int number) {
  std::unique_ptr<Client> connection;
  int carried = 0;  // requests the connection has carried
  // Client i begins at entry i of the mix, wrapping round: with 2 entries, client 3 starts at 3 %
  // 2 = 1. The mix must not be empty. The ticket from begun_ is taken last, so a client that stops
  // for another reason uses none up.
  for (std::size_t n = static_cast<std::size_t>(number);
       !stop_ && std::chrono::steady_clock::now() < until_ &&
       begun_.fetch_add(1) < plan_.maxRequests;
       ++n) {
    const LoadRequest& request = plan_.mix[n % plan_.mix.size()];
    const auto start = std::chrono::steady_clock::now();
    if (!connection) {
      connection = std::make_unique<Client>(plan_.port);
      carried = 0;
    }
    std::string failure;
    std::optional<Response> answer;
    if (!connection->Connected()) {
      failure = connection->Error();
    } else {
      answer = connection->RoundTrip(request.bytes, false, plan_.answerWait);
      if (!answer) {
        failure = connection->Error();
      } else if (answer->status != 200 || answer->body != plan_.expectedBody) {
        failure = "status " + std::to_string(answer->status) +
                  (answer->status == 200 ? ", another body" : "");
      }
    }
    if (!failure.empty() && carried > 0) failure = "reused: " + failure;
    ++carried;
    record(request.name, std::chrono::steady_clock::now() - start, failure);
    // After a failure the rest of a late answer could still arrive and be read as the next
    // request's, so the connection is dropped.
    if (!failure.empty() || !answer ||
        platform::text::EqualFold(answer->Header("Connection"), "close")) {
      connection.reset();
    }
  }
}

void Load::record(const std::string& kind, std::chrono::steady_clock::duration took,
                  const std::string& failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++done_;
  Tally& tally = counts_[kind];
  ++tally.requests;
  tally.longest = std::max(tally.longest, took);
  if (failure.empty()) return;
  ++tally.failed;
  ++tally.reasons[failure];
}

}  // namespace tests::support
