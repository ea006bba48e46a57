// Why a pool of easy handles rather than libcurl's shared connection cache: libcurl can bound
// its cache only in total, and keeps no per-host idle limit and no idle timer of its own. An easy
// handle limited to one connection (CURLOPT_MAXCONNECTS 1) and pooled here by host gives the
// exact limits: the pool's bounds per host and in all, each connection closed after 90 s idle.
#include "src/lib/curl/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace src::lib::curl {

Connection::Connection(CURLSH* share) : handle_(curl_easy_init()) {
  curl_easy_setopt(handle_, CURLOPT_SHARE, share);
  Reset();
}

Connection::~Connection() { curl_easy_cleanup(handle_); }

void Connection::Reset() {
  curl_easy_reset(handle_);
  openedNow_.clear();
  openFailure_ = 0;
  curl_easy_setopt(handle_, CURLOPT_OPENSOCKETFUNCTION, &Connection::open);
  curl_easy_setopt(handle_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(handle_, CURLOPT_CLOSESOCKETFUNCTION, &Connection::close);
  curl_easy_setopt(handle_, CURLOPT_CLOSESOCKETDATA, this);
}

curl_socket_t Connection::open(void* self, curlsocktype, curl_sockaddr* address) {
  auto* c = static_cast<Connection*>(self);
  const curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
  if (s == CURL_SOCKET_BAD) {
    c->openFailure_ = errno;
  } else {
    c->openedNow_.push_back(s);
  }
  return s;
}

// libcurl keeps the callback of the transfer that opened a socket for its close, so `self` is
// the connection even when the close comes with a later transfer or with the handle's cleanup.
int Connection::close(void* self, curl_socket_t socket) {
  auto& opened = static_cast<Connection*>(self)->openedNow_;
  opened.erase(std::remove(opened.begin(), opened.end(), socket), opened.end());
  return ::close(socket);
}

platform::result::Result<PoolBounds> readPoolBounds() {
  platform::result::Result<size_t> perHost = MaxIdlePerHost.Read();
  if (!perHost) return perHost.failure();
  platform::result::Result<size_t> total = MaxIdle.Read();
  if (!total) return total.failure();
  return PoolBounds{*perHost, *total};
}

class Pool::State {
 public:
  explicit State(PoolBounds bounds) : bounds_(bounds), share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &State::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &State::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~State() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (janitor_.joinable()) janitor_.join();
    idle_.clear();
    curl_share_cleanup(share_);
  }

  std::unique_ptr<Connection> Take(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          std::unique_ptr<Connection> c = std::move(it->connection);
          forget(std::next(it).base());
          return c;
        }
      }
    }
    return std::make_unique<Connection>(share_);
  }

  void Give(const std::string& key, std::unique_ptr<Connection> c) {
    std::unique_ptr<Connection> closing;  // closed after the lock is released
    std::lock_guard<std::mutex> lock(mu_);
    const auto sameHost = idlePerHost_.find(key);
    if (sameHost != idlePerHost_.end() && sameHost->second >= bounds_.perHost) {
      closing = std::move(c);
      return;
    }
    if (idle_.size() >= bounds_.total) {
      closing = std::move(idle_.front().connection);
      forget(idle_.begin());
    }
    // A connection is kept only while the sweeper runs to close it when its time is up.
    if (!janitor_.joinable() && !startSweeper()) {
      closing = std::move(c);
      return;
    }
    idle_.push_back({key, std::move(c), std::chrono::steady_clock::now() + idleTimeout});
    ++idlePerHost_[key];
    if (idle_.size() == 1) wake_.notify_all();
  }

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point expires;
  };

  // Starts the sweeper; false when the system gives no thread now (the process is at its limit
  // of threads): the call that gave the connection has its answer all the same, and a later one
  // tries again. Caller holds mu_.
  bool startSweeper() {
    try {
      janitor_ = std::thread([this] { sweep(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Takes an entry off the idle list, and off its host's count. Caller holds mu_.
  void forget(std::list<Idle>::iterator it) {
    const auto count = idlePerHost_.find(it->key);
    if (--count->second == 0) idlePerHost_.erase(count);
    idle_.erase(it);
  }

  // Closes each idle connection when its 90 s are up; the list is in order of expiry.
  void sweep() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      if (idle_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto expires = idle_.front().expires;
      if (std::chrono::steady_clock::now() < expires) {
        wake_.wait_until(lock, expires);
        continue;
      }
      std::unique_ptr<Connection> expired = std::move(idle_.front().connection);
      forget(idle_.begin());
      lock.unlock();
      expired.reset();
      lock.lock();
    }
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<State*>(self)->shareLocks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<State*>(self)->shareLocks_[data].unlock();
  }

  const PoolBounds bounds_;
  CURLSH* share_;
  std::mutex shareLocks_[CURL_LOCK_DATA_LAST];
  std::mutex mu_;
  std::condition_variable wake_;
  std::list<Idle> idle_;                                 // oldest first
  std::unordered_map<std::string, size_t> idlePerHost_;  // entries of idle_ by key
  bool stopping_ = false;
  std::thread janitor_;
};

Pool::Pool(PoolBounds bounds) {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);  // once, thread-safe
  static_cast<void>(initialised);
  state_ = std::make_unique<State>(bounds);
}

Pool::~Pool() = default;

// Once made, the pool is found without a lock; only the first uses, until the settings parse,
// take the lock and read them.
platform::result::Result<Pool*> Pool::Get() {
  static std::atomic<Pool*> made{nullptr};
  static std::mutex making;
  if (Pool* pool = made.load(std::memory_order_acquire)) return pool;
  std::lock_guard<std::mutex> lock(making);
  if (Pool* pool = made.load(std::memory_order_relaxed)) return pool;
  platform::result::Result<PoolBounds> bounds = readPoolBounds();
  if (!bounds) return bounds.failure();
  static Pool pool(*bounds);
  made.store(&pool, std::memory_order_release);
  return &pool;
}

std::unique_ptr<Connection> Pool::Take(const std::string& key) { return state_->Take(key); }

void Pool::Give(const std::string& key, std::unique_ptr<Connection> c) {
  state_->Give(key, std::move(c));
}

}  // namespace src::lib::curl
