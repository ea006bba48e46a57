// The pool: sessions lent and given back under one lock, opened and checked outside it, and the
// handles that give them back.
#include "platform/sql/pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/metrics/metrics.h"
#include "platform/server/server.h"
#include "platform/sql/mysql.h"
#include "platform/sql/session.h"

namespace platform::sql {

using result::Fail;
using result::Result;
using result::Status;

using Clock = std::chrono::steady_clock;

struct PoolState {
  PoolState(MysqlConfig c, PoolOptions o);
  ~PoolState();
  PoolState(const PoolState&) = delete;
  PoolState& operator=(const PoolState&) = delete;

  const MysqlConfig config;
  const PoolOptions options;
  mutable std::mutex mu;
  std::condition_variable freed;
  // The idle sessions, the one given back last at the end.
  std::vector<std::unique_ptr<Session>> idle;
  // Sessions open or being opened, lent or idle.
  std::size_t open = 0;
  std::uint64_t waits = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t replaced = 0;
};

namespace {

PoolCounts countsOf(const PoolState& pool) {
  std::lock_guard lock(pool.mu);
  return {pool.open,  pool.idle.size(), pool.open - pool.idle.size(),
          pool.waits, pool.timeouts,    pool.replaced};
}

// The pools alive and the counts of those gone, for the metrics page: a pool's counts are read
// under this lock, and a pool that ends adds its totals here under it, so that no total the page
// shows ever falls.
struct LivePools {
  std::mutex mu;
  std::vector<const PoolState*> pools;
  PoolCounts ended;  // waits, timeouts and replaced of the pools gone; the rest stays 0
};

LivePools& livePools() {
  static LivePools live;
  return live;
}

// The counts of every pool, those gone included, as `pick` takes one from them.
template <auto pick>
std::optional<double> sumOfPools() {
  LivePools& live = livePools();
  std::lock_guard lock(live.mu);
  double sum = static_cast<double>(live.ended.*pick);
  for (const PoolState* pool : live.pools) sum += static_cast<double>(countsOf(*pool).*pick);
  return sum;
}

// The pools' families, registered with the first pool, so that a program without one shows none.
void registerPoolFamilies() {
  using metrics::Sampled;
  static const Sampled families[] = {
      {"talvero_db_pool_connections_open", "database connections open, lent or idle",
       Sampled::Type::gauge, sumOfPools<&PoolCounts::open>},
      {"talvero_db_pool_connections_idle", "database connections open and not lent",
       Sampled::Type::gauge, sumOfPools<&PoolCounts::idle>},
      {"talvero_db_pool_connections_in_use", "database connections lent", Sampled::Type::gauge,
       sumOfPools<&PoolCounts::inUse>},
      {"talvero_db_pool_waits_total", "borrows that waited for a free database connection",
       Sampled::Type::counter, sumOfPools<&PoolCounts::waits>},
      {"talvero_db_pool_timeouts_total", "borrows that gave up waiting for a database connection",
       Sampled::Type::counter, sumOfPools<&PoolCounts::timeouts>},
      {"talvero_db_pool_replaced_total", "database connections closed because they failed",
       Sampled::Type::counter, sumOfPools<&PoolCounts::replaced>},
  };
  (void)families;
}

// Seconds as a decimal number ("0.25", "5"), written without the locale's decimal point.
std::string seconds(std::chrono::milliseconds limit) {
  std::string out = std::to_string(limit.count() / 1000);
  if (const auto rest = limit.count() % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out;
}

// Moves the sessions idle for the idle limit or longer into `expired`, to be closed once the
// lock is let go.
void takeExpired(PoolState& pool, std::vector<std::unique_ptr<Session>>& expired) {
  const auto oldest = Clock::now() - pool.options.idleTimeout;
  auto stale = std::stable_partition(pool.idle.begin(), pool.idle.end(),
                                     [&](const auto& s) { return s->lastUsed <= oldest; });
  expired.insert(expired.end(), std::make_move_iterator(pool.idle.begin()),
                 std::make_move_iterator(stale));
  pool.idle.erase(pool.idle.begin(), stale);
  pool.open -= expired.size();
}

// An idle session, or null with a place held for a new one, once either is free within the
// borrow's limit.
Result<std::unique_ptr<Session>> reserve(PoolState& pool) {
  std::vector<std::unique_ptr<Session>> expired;  // closed after the lock is let go
  std::unique_lock lock(pool.mu);
  const auto deadline = Clock::now() + pool.options.acquireTimeout;
  bool waited = false;
  for (;;) {
    takeExpired(pool, expired);
    if (!pool.idle.empty()) {
      std::unique_ptr<Session> session = std::move(pool.idle.back());
      pool.idle.pop_back();
      return session;
    }
    if (pool.open < pool.options.size) {
      ++pool.open;
      return std::unique_ptr<Session>();
    }
    if (!waited) ++pool.waits;
    waited = true;
    if (pool.freed.wait_until(lock, deadline) == std::cv_status::timeout && pool.idle.empty() &&
        pool.open >= pool.options.size) {
      ++pool.timeouts;
      return Fail("sql: no free connection within " + seconds(pool.options.acquireTimeout) +
                  "s: all " + std::to_string(pool.options.size) + " are in use");
    }
  }
}

// Gives up a place held for a session that is not there any more.
void forget(PoolState& pool, bool failed) {
  std::lock_guard lock(pool.mu);
  --pool.open;
  if (failed) ++pool.replaced;
  pool.freed.notify_one();
}

// The session's time limit for each statement, as a session setting.
std::string statementLimit(std::chrono::milliseconds limit) {
  return "SET SESSION max_statement_time = " + seconds(limit);
}

Result<std::unique_ptr<Session>> openSession(const PoolState& pool) {
  Result<MYSQL*> mysql = connectMysql(pool.config);
  if (!mysql) return mysql.failure();
  auto session = std::make_unique<Session>(*mysql, pool.config.passwd);
  if (pool.options.statementTimeout.count() > 0) {
    if (Status set = runCommand(*session, statementLimit(pool.options.statementTimeout)); !set) {
      return set.failure();
    }
  }
  return session;
}

// A session to lend: the reserved idle one when it answers, else a new one in its place.
Result<std::unique_ptr<Session>> borrow(PoolState& pool) {
  Result<std::unique_ptr<Session>> reserved = reserve(pool);
  if (!reserved) return reserved.failure();
  std::unique_ptr<Session> session = std::move(*reserved);
  if (session != nullptr) {
    if (Clock::now() - session->lastUsed < pool.options.pingAfterIdle || pingSession(*session)) {
      return session;
    }
    session.reset();
    std::lock_guard lock(pool.mu);
    ++pool.replaced;
  }
  Result<std::unique_ptr<Session>> fresh = openSession(pool);
  if (!fresh) forget(pool, false);
  return fresh;
}

void giveBack(PoolState& pool, std::unique_ptr<Session> session) {
  if (session->ownLimit && !session->lost) {
    server::BlockingScope blocking;
    session->lost = !runCommand(*session, statementLimit(pool.options.statementTimeout));
  }
  if (session->lost) {
    session.reset();
    forget(pool, true);
    return;
  }
  session->lastUsed = Clock::now();
  std::vector<std::unique_ptr<Session>> expired;  // closed after the lock is let go
  std::lock_guard lock(pool.mu);
  pool.idle.push_back(std::move(session));
  takeExpired(pool, expired);
  pool.freed.notify_one();
}

}  // namespace

PoolState::PoolState(MysqlConfig c, PoolOptions o) : config(std::move(c)), options(o) {
  registerPoolFamilies();
  LivePools& live = livePools();
  std::lock_guard lock(live.mu);
  live.pools.push_back(this);
}

PoolState::~PoolState() {
  const PoolCounts last = countsOf(*this);
  LivePools& live = livePools();
  std::lock_guard lock(live.mu);
  live.ended.waits += last.waits;
  live.ended.timeouts += last.timeouts;
  live.ended.replaced += last.replaced;
  live.pools.erase(std::find(live.pools.begin(), live.pools.end(), this));
}

// ---- Conn ---------------------------------------------------------------------------------

Conn::Conn(std::shared_ptr<PoolState> pool, std::unique_ptr<Session> session)
    : pool_(std::move(pool)), session_(std::move(session)) {}

Conn::~Conn() {
  if (session_ != nullptr) giveBack(*pool_, std::move(session_));
}

Conn::Conn(Conn&& other) noexcept
    : Statements(), pool_(std::move(other.pool_)), session_(std::move(other.session_)) {}

Status Conn::Ping() {
  server::BlockingScope blocking;
  return pingSession(*session_);
}

Status Conn::LimitStatements(std::chrono::milliseconds limit) {
  server::BlockingScope blocking;
  Status set = runCommand(*session_, statementLimit(limit));
  if (set) session_->ownLimit = limit != pool_->options.statementTimeout;
  return set;
}

std::uint64_t Conn::SessionId() const { return mysql_thread_id(session_->mysql); }

Result<std::vector<Row>> Conn::query(std::string_view sql, std::vector<Value> params) {
  server::BlockingScope blocking;
  return runQuery(*session_, sql, params);
}

Result<Executed> Conn::exec(std::string_view sql, std::vector<Value> params) {
  server::BlockingScope blocking;
  return runExec(*session_, sql, params);
}

// ---- Tx -----------------------------------------------------------------------------------

Result<Tx> Tx::Begin(Conn conn) {
  server::BlockingScope blocking;
  if (Status begun = runCommand(*conn.session_, "START TRANSACTION"); !begun) {
    return begun.failure();
  }
  return Tx(std::move(conn));
}

Tx::~Tx() {
  if (open_ && conn_.session_ != nullptr) (void)end(false);
}

Status Tx::Commit() { return end(true); }
Status Tx::Rollback() { return end(false); }

Status Tx::end(bool commit) {
  if (!open_) return Fail("sql: the transaction has ended already");
  open_ = false;
  server::BlockingScope blocking;
  Session& session = *conn_.session_;
  Status ended = runCommand(session, commit ? "COMMIT" : "ROLLBACK");
  // A commit that failed leaves nothing half done on a session that is lent again.
  if (!ended && commit && !session.lost) (void)runCommand(session, "ROLLBACK");
  return ended;
}

Result<std::vector<Row>> Tx::query(std::string_view sql, std::vector<Value> params) {
  if (!open_) return Fail("sql: the transaction has ended already");
  return conn_.query(sql, std::move(params));
}

Result<Executed> Tx::exec(std::string_view sql, std::vector<Value> params) {
  if (!open_) return Fail("sql: the transaction has ended already");
  return conn_.exec(sql, std::move(params));
}

// ---- Pool ---------------------------------------------------------------------------------

Result<std::shared_ptr<Pool>> Pool::Make(std::string_view dataSourceName, PoolOptions options) {
  if (!libraryStarted()) return Fail("mysql: the client library failed to start");
  if (options.size == 0) return Fail("sql: a pool of size 0 lends nothing");
  Result<MysqlConfig> config = parseDsn(dataSourceName);
  if (!config) return config.failure();
  return std::make_shared<Pool>(std::make_shared<PoolState>(std::move(*config), options));
}

Result<Conn> Pool::Acquire() {
  // The wait for a free session counts as waiting on the server too.
  server::BlockingScope blocking;
  Result<std::unique_ptr<Session>> session = borrow(*state_);
  if (!session) return session.failure();
  return Conn(state_, std::move(*session));
}

Status Pool::Transaction(const std::function<Status(Tx&)>& work) {
  Result<Conn> conn = Acquire();
  if (!conn) return conn.failure();
  Result<Tx> tx = Tx::Begin(std::move(*conn));
  if (!tx) return tx.failure();
  if (Status done = work(*tx); !done) {
    (void)tx->Rollback();
    return done;
  }
  return tx->Commit();
}

Status Pool::Check() {
  Result<Conn> conn = Acquire();
  if (!conn) return conn.failure();
  return conn->Ping();
}

PoolCounts Pool::Counts() const { return countsOf(*state_); }

Result<std::vector<Row>> Pool::query(std::string_view sql, std::vector<Value> params) {
  Result<Conn> conn = Acquire();
  if (!conn) return conn.failure();
  return conn->query(sql, std::move(params));
}

Result<Executed> Pool::exec(std::string_view sql, std::vector<Value> params) {
  Result<Conn> conn = Acquire();
  if (!conn) return conn.failure();
  return conn->exec(sql, std::move(params));
}

// ---- Settings -----------------------------------------------------------------------------

Result<PoolOptions> ReadPoolOptions() {
  PoolOptions options;
  Result<std::size_t> size = PoolSize.Read();
  if (!size) return size.failure();
  Result<std::chrono::duration<double>> acquire = PoolAcquireTimeout.Read();
  if (!acquire) return acquire.failure();
  Result<std::chrono::seconds> idle = PoolIdleTimeout.Read();
  if (!idle) return idle.failure();
  Result<std::chrono::seconds> statement = StatementTimeout.Read();
  if (!statement) return statement.failure();
  options.size = *size;
  options.acquireTimeout = std::chrono::ceil<std::chrono::milliseconds>(*acquire);
  options.idleTimeout = *idle;
  options.statementTimeout = *statement;
  return options;
}

}  // namespace platform::sql
