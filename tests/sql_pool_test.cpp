// The pool of platform/sql against a real MariaDB server started for this executable, with a
// schema of its own: borrowing and its bounds, broken sessions, bound parameters, typed cells,
// transactions, statement limits and errors, and many threads at once.
#include "platform/sql/pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/metrics.h"
#include "support/mariadb.h"
#include "support/samples.h"

namespace {

using platform::result::Fail;
using platform::result::Result;
using platform::result::Status;
using platform::sql::Blob;
using platform::sql::Conn;
using platform::sql::DateTime;
using platform::sql::Pool;
using platform::sql::PoolOptions;
using platform::sql::Row;
using platform::sql::Tx;
using platform::sql::Value;

// Checks a pool from the outside: what a borrow or statement returns, which server session served
// it, and what the pool's counts say afterwards. The tests make their own pools, mostly through
// makePool, but share one server and the tables below, so rows left by one test are there for the
// next. Tests on accounts therefore empty it before they compare its contents, and notes must be
// written by a single test because that test counts all its rows. Kills, stops and starts go
// through env rather than through the pool under test, which has to notice them by itself.
const tests::support::MariaDBSchema schema{
    "sql_pool_test",
    "CREATE TABLE notes (id INT AUTO_INCREMENT PRIMARY KEY, body VARCHAR(255), raw BLOB)\n"
    " DEFAULT CHARSET = utf8mb4;\n"
    "CREATE TABLE typed (id INT PRIMARY KEY, i INT, u BIGINT UNSIGNED, d DOUBLE,"
    " v VARCHAR(64), b BLOB, t DATETIME(6))\n"
    " DEFAULT CHARSET = utf8mb4;\n"
    "CREATE TABLE accounts (id INT PRIMARY KEY, owner VARCHAR(64))\n"
    " DEFAULT CHARSET = utf8mb4;\n"};

// Must stay below schema: objects at namespace scope in one source file are initialised in order
// of definition, and this call reads schema.
auto* const env = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR, "", schema);

std::shared_ptr<Pool> makePool(PoolOptions options = {}) {
  Result<std::shared_ptr<Pool>> pool = Pool::Make(env->Server().DataSourceName(), options);
  // The ASSERT macros return without a value and so can't be used in a function that returns one.
  // The failure is recorded here and the caller gets a null pointer.
  if (!pool) ADD_FAILURE() << pool.error();
  return pool.value_or(nullptr);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Blocks until `done` holds for the pool's counts; each look takes the pool's lock, so the
// state seen is one the pool has reached.
template <class Done>
void waitForCounts(const Pool& pool, Done done) {
  while (!done(pool.Counts())) std::this_thread::yield();
}

TEST(Pool, ABorrowPastTheSizeWaitsThenFailsByItsLimit) {
  auto pool = makePool({.size = 2, .acquireTimeout = std::chrono::milliseconds(100)});
  Result<Conn> first = pool->Acquire();
  Result<Conn> second = pool->Acquire();
  ASSERT_TRUE(first && second) << first.error() << second.error();
  Result<Conn> third = pool->Acquire();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "sql: no free connection within 0.1s: all 2 are in use");
  // The refused borrow counts twice, once as a wait and once as a time-out. The two that found
  // room count as neither.
  const auto counts = pool->Counts();
  EXPECT_EQ(counts.open, 2u);
  EXPECT_EQ(counts.inUse, 2u);
  EXPECT_EQ(counts.waits, 1u);
  EXPECT_EQ(counts.timeouts, 1u);
}

TEST(Pool, AWaitingBorrowGetsTheSessionGivenBack) {
  // The limit only bounds the test if the hand-over were lost; the waiter is released by the
  // session coming back.
  auto pool = makePool({.size = 1, .acquireTimeout = std::chrono::seconds(60)});
  // Held through a pointer so that the borrow can be ended at a chosen moment, by reset, while the
  // test goes on.
  auto held = std::make_unique<Result<Conn>>(pool->Acquire());
  ASSERT_TRUE(*held) << held->error();
  const std::uint64_t heldId = (*held)->SessionId();
  // Starts as a failure, so a waiter that never stored its result can't pass for one that got a
  // session.
  Result<std::uint64_t> waiterId = Fail("not run");
  std::thread waiter([&] {
    Result<Conn> conn = pool->Acquire();
    waiterId = conn ? Result<std::uint64_t>(conn->SessionId()) : conn.failure();
  });
  // The session may go back only once the other thread is counted as waiting. Given back earlier,
  // it would simply be found free, and the hand-over to a waiter would go untested.
  waitForCounts(*pool, [](const auto& c) { return c.waits == 1; });
  held.reset();
  // Joined before waiterId is read, as the thread writes it without a lock, and before the first
  // ASSERT that could leave the function with the thread still running.
  waiter.join();
  ASSERT_TRUE(waiterId) << waiterId.error();
  EXPECT_EQ(*waiterId, heldId);
  EXPECT_EQ(pool->Counts().timeouts, 0u);
}

// The session's id on the server, through a borrow of its own.
std::uint64_t sessionIdOf(Pool& pool) {
  Result<std::vector<Row>> rows = pool.Query("SELECT CONNECTION_ID() AS id");
  // 0 stands for a failed query, so callers check for it before they compare two ids.
  if (!rows || rows->size() != 1) return 0;
  return (*rows)[0].Get<std::uint64_t>("id").value_or(0);
}

TEST(Pool, AKilledIdleSessionIsReplacedUnseen) {
  // Pinged on every borrow, so that the kill is found whatever the time between the calls.
  auto pool = makePool({.size = 1, .pingAfterIdle = std::chrono::milliseconds(0)});
  const std::uint64_t before = sessionIdOf(*pool);
  ASSERT_NE(before, 0u);
  // The pool's only session is idle by now, since the query above gave it back, so the kill
  // strikes between two borrows.
  ASSERT_TRUE(env->Server().Execute("KILL " + std::to_string(before)));
  const std::uint64_t after = sessionIdOf(*pool);
  EXPECT_NE(after, 0u);
  EXPECT_NE(after, before);
  // The dead session was swapped for a new one: one replacement, and still one open session.
  EXPECT_EQ(pool->Counts().replaced, 1u);
  EXPECT_EQ(pool->Counts().open, 1u);
}

TEST(Pool, ASessionIdleForItsLimitIsClosed) {
  auto pool = makePool({.size = 1, .idleTimeout = std::chrono::milliseconds(0)});
  const std::uint64_t first = sessionIdOf(*pool);
  ASSERT_NE(first, 0u);
  // With a limit of 0 the session is already too old when it comes back, so it is closed instead
  // of kept.
  EXPECT_EQ(pool->Counts().open, 0u);
  const std::uint64_t second = sessionIdOf(*pool);
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  // Closing a session for its age is not a replacement; that count is for sessions found broken.
  EXPECT_EQ(pool->Counts().replaced, 0u);
}

TEST(Pool, ASessionLostMidStatementIsDroppedNotGivenBack) {
  auto pool = makePool({.size = 1});
  std::uint64_t killed = 0;
  {
    Result<Conn> conn = pool->Acquire();
    ASSERT_TRUE(conn) << conn.error();
    killed = conn->SessionId();
    ASSERT_TRUE(env->Server().Execute("KILL " + std::to_string(killed)));
    // The session dies while it is lent, after any check made at the borrow, so the statement
    // itself is the first to meet the loss.
    Result<std::vector<Row>> rows = conn->Query("SELECT 1");
    ASSERT_FALSE(rows);
    // The client's own "lost" (2006, 2013), or the server's word that it ended the session.
    EXPECT_TRUE(rows.code() >= 2000 || rows.code() == 1927) << rows.error();
  }
  // The borrow ended with the block above. A healthy session would now be idle and still counted
  // as open.
  EXPECT_EQ(pool->Counts().open, 0u);
  const std::uint64_t next = sessionIdOf(*pool);
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, killed);
}

TEST(Pool, AServerRestartIsSurvived) {
  auto pool = makePool({.size = 2, .pingAfterIdle = std::chrono::milliseconds(0)});
  ASSERT_NE(sessionIdOf(*pool), 0u);
  ASSERT_TRUE(env->Server().Stop());
  // Making a pool opens no session, so makePool succeeds with the server down and only Check
  // fails.
  Status down = makePool()->Check();
  EXPECT_FALSE(down);
  // Codes from 2000 on are the client library's own, as there is no server to send one.
  EXPECT_GE(down.code(), 2000) << down.error();
  ASSERT_TRUE(env->Server().Start());
  // The idle session from before the restart is found dead and replaced on the borrow.
  EXPECT_NE(sessionIdOf(*pool), 0u);
  // One, though the size is 2: sessions are opened on demand, and a single borrow at a time had
  // needed only one.
  EXPECT_EQ(pool->Counts().replaced, 1u);
  EXPECT_TRUE(pool->Check());
}

TEST(Pool, ParametersNeverChangeWhatAStatementMeans) {
  auto pool = makePool();
  // The text with a NUL is built with its length, 3 + 1 + 6 = 10, because a plain C string would
  // end at the NUL.
  const std::string hostile[] = {
      "' OR 1=1 --",
      "'; DROP TABLE notes; --",
      R"(" OR ""=")",
      "back\\slash\\' and \\\"",
      std::string("nul\0inside", 10),
      "Júlia \xe2\x80\x94 \xf0\x9f\x98\x80",
  };
  // 13 bytes, five escaped and eight plain, that are not valid UTF-8. They go only into the BLOB
  // column, which takes bytes as they are; body is utf8mb4 text.
  const std::string raw("\xff\xfe\x00\x80\xc3(invalid", 13);
  for (const auto& text : hostile) {
    SCOPED_TRACE(text);
    Result<platform::sql::Executed> put =
        pool->Exec("INSERT INTO notes (body, raw) VALUES (?, ?)", text, Blob{raw + text});
    ASSERT_TRUE(put) << put.error();
    Result<std::vector<Row>> got =
        pool->Query("SELECT body, raw FROM notes WHERE id = ?", put->lastInsertId);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Get<std::string>("body").value_or("?"), text);
    EXPECT_EQ((*got)[0].Get<Blob>("raw").value_or({}).bytes, raw + text);
    // As a parameter the text equals its own row alone. Spliced into the statement, the quote and
    // OR of the first entry would alter the condition.
    Result<std::vector<Row>> matched = pool->Query("SELECT id FROM notes WHERE body = ?", text);
    ASSERT_TRUE(matched) << matched.error();
    EXPECT_EQ(matched->size(), 1u);
  }
  Result<std::vector<Row>> all = pool->Query("SELECT COUNT(*) FROM notes");
  ASSERT_TRUE(all) << all.error();
  // One row for each text shows that the table is still there and that no text added or removed
  // rows.
  EXPECT_EQ((*all)[0].Get<std::int64_t>(0).value_or(-1),
            static_cast<std::int64_t>(std::size(hostile)));
}

TEST(Pool, EachColumnTypeGoesInAndComesBackTyped) {
  auto pool = makePool();
  const DateTime moment{2026, 12, 21, 8, 54, 39, 123456};
  // What comes back may differ in kind from what went in. A bool returns as int64 1, since the
  // column is an INT. In the unsigned column, 18446744073709551615 returns as uint64 because int64
  // can't hold it, while 7 returns as int64. Empty text and empty bytes return empty, not as NULL.
  const struct {
    const char* column;
    Value in;
    Value out;
  } cases[] = {
      {"i", -5, std::int64_t{-5}},
      {"i", true, std::int64_t{1}},
      {"i", nullptr, Value()},
      {"u", std::uint64_t{18446744073709551615u}, std::uint64_t{18446744073709551615u}},
      {"u", 7u, std::int64_t{7}},
      {"d", 2.5, 2.5},
      {"d", -1e300, -1e300},
      {"v", "Júlia", std::string("Júlia")},
      {"v", "", std::string()},
      {"b", Blob{std::string("\x00\xff\x01", 3)}, Blob{std::string("\x00\xff\x01", 3)}},
      {"b", Blob{}, Blob{}},
      {"t", moment, moment},
      {"t", nullptr, Value()},
  };
  int id = 0;
  for (const auto& c : cases) {
    // The increment here gives each case its row id, from 1 to 13, so this line has to run before
    // id is used below.
    SCOPED_TRACE(std::string(c.column) + " " + std::to_string(++id));
    // Joined into the SQL because a placeholder can stand for a value but not for a column name.
    // The names come only from the table above.
    const std::string column = c.column;
    Result<platform::sql::Executed> put =
        pool->Exec("INSERT INTO typed (id, " + column + ") VALUES (?, ?)", id, c.in);
    ASSERT_TRUE(put) << put.error();
    EXPECT_EQ(put->affectedRows, 1u);
    Result<std::vector<Row>> got = pool->Query("SELECT " + column + " FROM typed WHERE id = ?", id);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Cells().at(0).cell(), c.out.cell()) << (*got)[0].Cells().at(0).KindName();
  }
}

TEST(Pool, ATypedGetterFailsOnAnotherKindOrAnUnknownColumn) {
  auto pool = makePool();
  Result<std::vector<Row>> rows = pool->Query(
      "SELECT 7 AS n, 'x' AS s, NULL AS z, CAST(1.5 AS DECIMAL(4,2)) AS m,"
      " CAST('10:30:00' AS TIME) AS h, CAST('ab' AS BINARY) AS y");
  ASSERT_TRUE(rows) << rows.error();
  // The row has six columns, 0 to 5, so index 6 used below is the first past the end.
  const Row& row = (*rows)[0];
  // The getters run while the table is built, and the loop only compares texts. A column asked for
  // by name is quoted in the message, one asked for by index is not.
  const struct {
    const char* name;
    std::string got;
    std::string message;
  } cases[] = {
      {"text as int64", row.Get<std::int64_t>("s").error(), "sql: column \"s\" is text, not int64"},
      {"int64 as text", row.Get<std::string>(0).error(), "sql: column 0 is int64, not text"},
      {"NULL as double", row.Get<double>("z").error(), "sql: column \"z\" is NULL, not double"},
      {"an unknown name", row.Get<std::int64_t>("nope").error(),
       "sql: no column \"nope\" in the row"},
      {"an index past the end", row.Get<std::int64_t>(6).error(), "sql: no column 6 in a row of 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.message);
  }
  EXPECT_EQ(row.Get<std::int64_t>("n").value_or(0), 7);
  // Getters don't convert: even a number that was stored from a bool has to be read as int64.
  EXPECT_EQ(row.Get<bool>("n").error(), "sql: column \"n\" is int64, not bool");
  // A DECIMAL is read as text and keeps its declared scale, so 1.5 with two decimals is "1.50".
  EXPECT_EQ(row.Get<std::string>("m").value_or("?"), "1.50");
  EXPECT_EQ(row.Get<std::string>("h").value_or("?"), "10:30:00");
  EXPECT_EQ(row.Get<Blob>("y").value_or({}).bytes, "ab");
  EXPECT_EQ(row.Get<std::string>("y").error(), "sql: column \"y\" is bytes, not text");
  // IsNull can fail too; the fallback of false makes such a failure fail the check.
  EXPECT_EQ(row.IsNull("z").value_or(false), true);
}

// [guide:sql-query]
// The owners of the accounts from `first` on, in id order.
Result<std::vector<std::string>> ownersFrom(Pool& pool, int first) {
  auto rows = pool.Query("SELECT owner FROM accounts WHERE id >= ? ORDER BY id", first);
  if (!rows) return rows.failure();
  std::vector<std::string> owners;
  for (const Row& row : *rows) {
    auto owner = row.Get<std::string>("owner");
    // One unreadable cell fails the whole call. A NULL owner would do so, as NULL is not text.
    if (!owner) return owner.failure();
    owners.push_back(*owner);
  }
  return owners;
}
// [/guide:sql-query]

// The owners of every account, or the failure's message.
std::vector<std::string> owners(Pool& pool) {
  Result<std::vector<std::string>> all = ownersFrom(pool, 0);
  // The message takes the place of the list, so a failed query shows up in the comparison's output
  // instead of as an empty table.
  return all ? *all : std::vector<std::string>{all.error()};
}

TEST(Pool, ATransactionKeepsOnlyWhatItCommits) {
  auto pool = makePool({.size = 2});
  ASSERT_TRUE(pool->Exec("DELETE FROM accounts"));
  // [guide:sql-transaction]
  Status moved = pool->Transaction([](Tx& tx) -> Status {
    if (auto put = tx.Exec("INSERT INTO accounts (id, owner) VALUES (?, ?)", 1, "ana"); !put) {
      return put.failure();
    }
    if (auto put = tx.Exec("INSERT INTO accounts (id, owner) VALUES (?, ?)", 2, "rui"); !put) {
      return put.failure();
    }
    // An empty Status is success, and it is what makes Transaction commit.
    return {};
  });
  // [/guide:sql-transaction]
  ASSERT_TRUE(moved) << moved.error();
  Status failed = pool->Transaction([](Tx& tx) -> Status {
    if (auto put = tx.Exec("INSERT INTO accounts (id, owner) VALUES (3, 'eva')"); !put) {
      return put.failure();
    }
    // The insert itself worked; returning a failure is enough to undo it. The caller gets this
    // failure back with its text unchanged.
    return Fail("changed my mind");
  });
  EXPECT_EQ(failed.error(), "changed my mind");
  {
    Result<Conn> conn = pool->Acquire();
    ASSERT_TRUE(conn) << conn.error();
    // The transaction takes over the borrowed session, so conn must not be used after the move.
    Result<Tx> tx = Tx::Begin(std::move(*conn));
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(tx->Exec("INSERT INTO accounts (id, owner) VALUES (4, 'ivo')"));
    // Ends here without a commit.
  }
  {
    Result<Conn> conn = pool->Acquire();
    ASSERT_TRUE(conn) << conn.error();
    Result<Tx> tx = Tx::Begin(std::move(*conn));
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(tx->Exec("INSERT INTO accounts (id, owner) VALUES (5, 'lia')"));
    ASSERT_TRUE(tx->Rollback());
    // A finished transaction refuses further statements. Had this one run on the bare session,
    // "max" would have been stored at once.
    EXPECT_FALSE(tx->Exec("INSERT INTO accounts (id, owner) VALUES (6, 'max')"));
  }
  // One look settles all the cases: eva, ivo, lia and max must be absent, each having met a
  // different end.
  EXPECT_EQ(owners(*pool), (std::vector<std::string>{"ana", "rui"}));
}

TEST(Pool, ADuplicateKeyGivesTheServersNumberAndText) {
  auto pool = makePool();
  ASSERT_TRUE(pool->Exec("DELETE FROM accounts"));
  ASSERT_TRUE(pool->Exec("INSERT INTO accounts (id, owner) VALUES (?, ?)", 7, "ana"));
  // [guide:sql-error]
  auto put = pool->Exec("INSERT INTO accounts (id, owner) VALUES (?, ?)", 7, "rui");
  if (!put && put.code() == platform::sql::codes::DuplicateEntry) {
    // put.error() is "sql: 1062 Duplicate entry '7' for key 'PRIMARY'"
  }
  // [/guide:sql-error]
  ASSERT_FALSE(put);
  // The bare number pins the value behind the named constant used above.
  EXPECT_EQ(put.code(), 1062);
  EXPECT_EQ(put.error(), "sql: 1062 Duplicate entry '7' for key 'PRIMARY'");
  EXPECT_EQ(owners(*pool), std::vector<std::string>{"ana"});
}

TEST(Pool, AStatementPastItsLimitIsInterruptedAndTheSessionServesOn) {
  auto pool = makePool({.size = 1, .statementTimeout = std::chrono::milliseconds(200)});
  Result<Conn> conn = pool->Acquire();
  ASSERT_TRUE(conn) << conn.error();
  Result<std::vector<Row>> slow = conn->Query("SELECT SLEEP(10)");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.code(), platform::sql::codes::StatementTimedOut) << slow.error();
  // Run on the same borrow, so it shows that the interrupted statement left neither an error nor a
  // stale result on the session.
  Result<std::vector<Row>> next = conn->Query("SELECT ? + 1 AS n", 41);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)[0].Get<std::int64_t>("n").value_or(0), 42);
}

// One borrower's limit holds on its session alone, and the pool's comes back with the session.
TEST(Pool, ABorrowersOwnStatementLimitHoldsUntilTheSessionGoesBack) {
  auto pool = makePool({.size = 1});
  // Gives the session's limit in seconds, where 0 means none. A cell of another kind gives -1 and
  // a failed query -2, so neither passes for a limit.
  auto limitNow = [](Conn& conn) {
    auto rows = conn.Query("SELECT @@max_statement_time AS t");
    return rows ? (*rows)[0].Get<double>("t").value_or(-1) : -2;
  };
  {
    Result<Conn> conn = pool->Acquire();
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->LimitStatements(std::chrono::milliseconds(200)));
    EXPECT_EQ(limitNow(*conn), 0.2);
    Result<std::vector<Row>> slow = conn->Query("SELECT SLEEP(10)");
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.code(), platform::sql::codes::StatementTimedOut) << slow.error();
  }
  Result<Conn> again = pool->Acquire();
  ASSERT_TRUE(again) << again.error();
  // The pool has one session and replaced none, so this is the session that had the 0.2 second
  // limit, and the limit was really lifted.
  EXPECT_EQ(limitNow(*again), 0.0) << "the borrower's limit outlived its borrow";
  EXPECT_EQ(pool->Counts().replaced, 0u);
}

// The metrics page shows the pools' connections as they stand and their waits, time-outs and
// replacements as totals that never fall, also once a pool is gone.
TEST(Pool, ItsCountsAreOnTheMetricsPage) {
  using tests::support::Sample;
  auto page = [] { return tests::support::ParseSamples(platform::metrics::Text()); };
  // The totals cover the whole process, and earlier tests have raised them already, so only the
  // growth from here on is compared.
  const auto before = page();
  {
    auto pool = makePool({.size = 1, .acquireTimeout = std::chrono::milliseconds(50)});
    Result<Conn> held = pool->Acquire();
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(pool->Acquire());  // waits, then gives up
    // The connection figures are compared as they stand, which holds only while no other pool has
    // sessions open.
    const auto lent = page();
    EXPECT_EQ(Sample(lent, "talvero_db_pool_connections_open"), 1);
    EXPECT_EQ(Sample(lent, "talvero_db_pool_connections_in_use"), 1);
    EXPECT_EQ(Sample(lent, "talvero_db_pool_connections_idle"), 0);
  }
  // Leaving the block ended the borrow first and then the pool, in reverse order of declaration.
  // Its connections leave the page, while its waits and time-outs stay in the totals.
  const auto after = page();
  EXPECT_EQ(Sample(after, "talvero_db_pool_connections_open"), 0);
  for (const char* total : {"talvero_db_pool_waits_total", "talvero_db_pool_timeouts_total"}) {
    EXPECT_EQ(Sample(after, total) - Sample(before, total), 1) << total;
  }
}

TEST(Pool, ErrorsNeverHoldThePassword) {
  const std::string secret = "Pw-never-shown-9";
  const std::string dsn = "hml:" + secret +
                          "@tcp(127.0.0.1:" + std::to_string(env->Server().Port()) + ")/" +
                          schema.name;
  // Succeeds with a wrong password because nothing connects yet; Check below is the first to log
  // in.
  Result<std::shared_ptr<Pool>> pool = Pool::Make(dsn, {});
  ASSERT_TRUE(pool) << pool.error();
  Status checked = (*pool)->Check();
  ASSERT_FALSE(checked);
  EXPECT_FALSE(contains(checked.error(), secret)) << checked.error();
  // 1045 is the server's "access denied", so the message under test comes from a login that really
  // used the password.
  EXPECT_EQ(checked.code(), 1045) << checked.error();
}

TEST(Pool, ManyThreadsBorrowAndQueryAtOnce) {
  // Six threads share three sessions, so borrows have to queue; the long limit keeps a slow
  // machine from turning a wait into a failure.
  auto pool = makePool({.size = 3, .acquireTimeout = std::chrono::seconds(60)});
  constexpr int threads = 6;
  constexpr int queries = 20;
  // Each thread writes only its own element, and the vector is read after the joins, so no lock is
  // needed.
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < queries; ++i) {
        // Each query sends a number of its own, as i stays below 1000: thread 2 at step 5 sends
        // 2005 and expects 4010. A reply that reached the wrong thread would show.
        Result<std::vector<Row>> rows = pool->Query("SELECT ? * 2 AS n", t * 1000 + i);
        if (!rows || (*rows)[0].Get<std::int64_t>("n").value_or(-1) != (t * 1000 + i) * 2) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& t : running) t.join();
  EXPECT_EQ(wrong, std::vector<int>(threads, 0));
  const auto counts = pool->Counts();
  EXPECT_EQ(counts.inUse, 0u);
  // Up to three, not exactly three: a session is opened only when a borrow finds none idle.
  EXPECT_LE(counts.open, 3u);
  EXPECT_EQ(counts.timeouts, 0u);
}

// [guide:sql-pool]
// The service's pool, bounded by the pool's settings; no session is opened yet.
Result<std::shared_ptr<Pool>> poolFromSettings(const std::string& dataSourceName) {
  auto options = platform::sql::ReadPoolOptions();
  if (!options) return options.failure();
  return Pool::Make(dataSourceName, *options);
}
// [/guide:sql-pool]

TEST(PoolSettings, AreReadWithTheirBounds) {
  // An empty failure means that only the start of the message, the setting's name, is checked.
  const struct {
    const char* name;
    const char* value;
    std::string failure;
  } refused[] = {
      {"TALVERO_DB_POOL_SIZE", "0", "TALVERO_DB_POOL_SIZE: must be a whole number from 1 to 1024"},
      {"TALVERO_DB_POOL_SIZE", "1025",
       "TALVERO_DB_POOL_SIZE: must be a whole number from 1 to 1024"},
      {"TALVERO_DB_POOL_ACQUIRE_TIMEOUT", "-1", ""},
      {"TALVERO_DB_POOL_IDLE_TIMEOUT", "soon", ""},
      {"TALVERO_DB_STATEMENT_TIMEOUT", "1.5", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ::setenv(c.name, c.value, 1);
    Result<PoolOptions> options = platform::sql::ReadPoolOptions();
    ::unsetenv(c.name);
    // Checked after the variable is removed, because a failed ASSERT leaves the test at once and
    // would leave the bad value set for later tests.
    ASSERT_FALSE(options);
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // prefix.
    EXPECT_EQ(options.error().rfind(std::string(c.name) + ": ", 0), 0u) << options.error();
    if (!c.failure.empty()) {
      EXPECT_EQ(options.error(), c.failure);
    }
  }
  ::setenv("TALVERO_DB_POOL_SIZE", "4", 1);
  Result<std::shared_ptr<Pool>> pool = poolFromSettings(env->Server().DataSourceName());
  ASSERT_TRUE(pool) << pool.error();
  // No test uses an id as high as 1000, so the right answer is an empty list. The fallback entry
  // keeps a failed query from looking the same.
  EXPECT_EQ(ownersFrom(**pool, 1000).value_or({"failed"}), std::vector<std::string>());
  // The size of 4 is a bound, not a number opened in advance; the one query opened one session.
  EXPECT_EQ((*pool)->Counts().open, 1u);
  ::setenv("TALVERO_DB_POOL_ACQUIRE_TIMEOUT", "0.25", 1);
  ::setenv("TALVERO_DB_STATEMENT_TIMEOUT", "3", 1);
  Result<PoolOptions> options = platform::sql::ReadPoolOptions();
  ::unsetenv("TALVERO_DB_POOL_SIZE");
  ::unsetenv("TALVERO_DB_POOL_ACQUIRE_TIMEOUT");
  ::unsetenv("TALVERO_DB_STATEMENT_TIMEOUT");
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->size, 4u);
  // This setting takes fractions of a second: "0.25" gives 250 ms. The statement limit refused
  // "1.5" above.
  EXPECT_EQ(options->acquireTimeout, std::chrono::milliseconds(250));
  // This variable is not set here, so the value is the default.
  EXPECT_EQ(options->idleTimeout, std::chrono::seconds(300));
  EXPECT_EQ(options->statementTimeout, std::chrono::seconds(3));
}

}  // namespace
