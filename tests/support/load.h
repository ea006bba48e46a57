// A bounded load of keep-alive clients for rollout tests: each of a few threads keeps one
// connection, sends one request after another on it and reads each answer whole, and opens a
// new connection only when the server ended the last one ("Connection: close", or a failure).
// No request is sent twice: a request that gets anything but the expected answer is counted as
// failed, with its reason, whether the connection was fresh or reused. The load stops by
// itself after a number of requests or a time, or when told. Its accessors may be called from
// any thread while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tests::support {

// One kind of request of the mix: its name in the counts ("GET", "POST") and its bytes.
struct LoadRequest {
  std::string name;
  std::string bytes;
};

// What the requests of one kind came to.
struct Tally {
  long requests = 0;
  long failed = 0;
  std::chrono::steady_clock::duration longest{};
  std::map<std::string, long> reasons;  // why requests failed, "reused: " before those sent
                                        // on a connection that had carried one already

  // Adds `other`'s counts to these.
  void Add(const Tally& other);
};

// The bounds and the mix of a load.
struct LoadPlan {
  int port = 0;                         // on 127.0.0.1
  std::vector<LoadRequest> mix;         // each client goes through it in turn
  std::string expectedBody;             // a 200 with this body is the one right answer
  int clients = 8;                      // connections at once
  long maxRequests = 1'000'000;         // in all
  std::chrono::seconds bound{120};      // at most this long
  std::chrono::seconds answerWait{30};  // for one answer
};

class Load {
 public:
  // Starts the clients.
  explicit Load(LoadPlan plan);
  // Finish.
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Requests done so far, whatever their outcome.
  long Done() const { return done_.load(); }
  // Stops the clients once the request each has under way is done, and joins them.
  void Finish();
  // The counts so far, by kind of request.
  std::map<std::string, Tally> Counts() const;

 private:
  void client(int number);
  void record(const std::string& kind, std::chrono::steady_clock::duration took,
              const std::string& failure);

  const LoadPlan plan_;
  const std::chrono::steady_clock::time_point until_;
  std::atomic<bool> stop_{false};
  std::atomic<long> begun_{0};
  std::atomic<long> done_{0};
  mutable std::mutex mutex_;  // guards counts_
  std::map<std::string, Tally> counts_;
  std::vector<std::thread> threads_;
};

}  // namespace tests::support
