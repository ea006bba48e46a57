/// \file
/// Database queries over a bounded pool of sessions with one MariaDB or MySQL server: prepared
/// statements whose values travel apart from the SQL text as bound parameters, rows of typed
/// cells, and transactions on one session. A Pool is safe to use from many threads; a Conn or a
/// Tx borrowed from it belongs to one thread at a time. Every wait on the server, and the wait
/// for a free session, runs inside platform::server::BlockingScope, so that a handler's query
/// never holds up the server's other connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/env/env.h"
#include "platform/result/result.h"

namespace platform::sql {

/// A date and a time of day as the server keeps a DATETIME, DATE or TIMESTAMP: wall-clock
/// fields without a time zone (a DATE has its time at 0).
struct DateTime {
  int year = 0;              ///< 0 to 9999
  unsigned month = 0;        ///< 1 to 12
  unsigned day = 0;          ///< 1 to 31
  unsigned hour = 0;         ///< 0 to 23
  unsigned minute = 0;       ///< 0 to 59
  unsigned second = 0;       ///< 0 to 59
  unsigned microsecond = 0;  ///< 0 to 999999
  /// Field by field.
  bool operator==(const DateTime&) const = default;
};

/// Bytes that are not text: a BLOB or BINARY value, sent and read as they are.
struct Blob {
  std::string bytes;  ///< the bytes, any of them
  /// Byte by byte.
  bool operator==(const Blob&) const = default;
};

/// One parameter or one cell: NULL, a signed or unsigned integer, a double, text, bytes, a date
/// and time, or a switch (sent as TINYINT 0 or 1; cells read back as integers).
class Value {
 public:
  /// The kinds a value can be, in the order of Cell's alternatives.
  enum class Kind { null, integer, unsignedInteger, real, text, blob, dateTime, boolean };
  /// What a value holds.
  using Cell = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, Blob,
                            DateTime, bool>;

  /// NULL.
  Value() = default;
  /// NULL.
  Value(std::nullptr_t) {}
  /// A switch, or an integer of any width: signed ones as int64, unsigned ones as uint64.
  template <class T>
  requires std::is_integral_v<T> Value(T number) : cell_(widen(number)) {}
  /// A double.
  Value(double number) : cell_(number) {}
  /// Text, its bytes as given.
  Value(std::string_view text) : cell_(std::string(text)) {}
  /// Text, its bytes as given.
  Value(const std::string& text) : cell_(text) {}
  /// Text, up to its NUL.
  Value(const char* text) : cell_(std::string(text)) {}
  /// Bytes.
  Value(Blob bytes) : cell_(std::move(bytes)) {}
  /// A date and time.
  Value(DateTime time) : cell_(time) {}

  /// Which kind the value is.
  Kind kind() const { return static_cast<Kind>(cell_.index()); }
  /// Whether it is NULL.
  bool IsNull() const { return kind() == Kind::null; }
  /// The value itself.
  const Cell& cell() const { return cell_; }
  /// The kind's name for messages: "NULL", "int64", "uint64", "double", "text", "bytes",
  /// "date-time", "bool".
  std::string_view KindName() const;

 private:
  template <class T>
  static Cell widen(T number) {
    if constexpr (std::is_same_v<T, bool>) {
      return number;
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(number);
    } else {
      return static_cast<std::uint64_t>(number);
    }
  }

  Cell cell_;
};

/// One row of a query's answer: its cells in the order of the columns, read by name or by
/// index. An integer column's cell is int64, or uint64 for an unsigned value past int64's
/// range; a floating or decimal column's is double (DECIMAL as text); a character column's is
/// text, a binary one's bytes; DATE, DATETIME and TIMESTAMP are date-times; NULL is NULL.
class Row {
 public:
  /// The column names, shared by the rows of one answer.
  using Columns = std::shared_ptr<const std::vector<std::string>>;
  /// A row of `cells` under `columns`.
  Row(Columns columns, std::vector<Value> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}

  /// The column names, in order.
  const std::vector<std::string>& ColumnNames() const { return *columns_; }
  /// The cells, in column order.
  const std::vector<Value>& Cells() const { return cells_; }

  /// The cell of the column named `column` (the first of that name), or a failure naming it.
  result::Result<Value> At(std::string_view column) const;
  /// The cell at `index`, or a failure for an index past the last column.
  result::Result<Value> At(std::size_t index) const;

  /// The cell read as T: std::int64_t, std::uint64_t (an int64 cell of 0 or more too), double,
  /// std::string (text), Blob (bytes, or text as its bytes), DateTime or bool (an integer cell
  /// of 0 or 1). Fails for an unknown column, for NULL and for a cell of another kind, naming
  /// the column and both kinds.
  template <class T, class Column>
  result::Result<T> Get(const Column& column) const {
    result::Result<Value> cell = At(column);
    if (!cell) return cell.failure();
    return As<T>(*cell, describe(column));
  }
  /// Whether the cell is NULL; a failure for an unknown column.
  template <class Column>
  result::Result<bool> IsNull(const Column& column) const {
    result::Result<Value> cell = At(column);
    if (!cell) return cell.failure();
    return cell->IsNull();
  }

  /// `cell` read as T, as Get does; `column` names it in the failure.
  template <class T>
  static result::Result<T> As(const Value& cell, const std::string& column);

 private:
  static std::string describe(std::string_view column);
  static std::string describe(std::size_t index);

  Columns columns_;
  std::vector<Value> cells_;
};

/// What a statement that changes rows reports.
struct Executed {
  std::uint64_t affectedRows = 0;  ///< rows changed (or matched, as the server counts them)
  std::uint64_t lastInsertId = 0;  ///< the AUTO_INCREMENT value the statement made, or 0
};

/// The server's error numbers that a caller may want to tell apart.
namespace codes {
inline constexpr int DuplicateEntry = 1062;     ///< a unique key already holds the value
inline constexpr int StatementTimedOut = 1969;  ///< the statement ran past its time limit
}  // namespace codes

/// Running prepared statements. Every value is a bound parameter of the statement's "?"
/// placeholders, never part of its text, so no value can change what a statement means. A
/// failure's message is "sql: " and the server's number and text ("sql: 1062 Duplicate entry
/// '7' for key 'PRIMARY'"), or the client's own message; its code() is that number.
class Statements {
 public:
  virtual ~Statements() = default;

  /// Runs `sql` with `params` bound to its placeholders in order, and gives every row.
  template <class... Params>
  result::Result<std::vector<Row>> Query(std::string_view sql, const Params&... params) {
    return query(sql, {Value(params)...});
  }
  /// Runs `sql` with `params` bound, for its count of changed rows and its new id.
  template <class... Params>
  result::Result<Executed> Exec(std::string_view sql, const Params&... params) {
    return exec(sql, {Value(params)...});
  }

 protected:
  /// Query with the parameters made.
  virtual result::Result<std::vector<Row>> query(std::string_view sql,
                                                 std::vector<Value> params) = 0;
  /// Exec with the parameters made.
  virtual result::Result<Executed> exec(std::string_view sql, std::vector<Value> params) = 0;
};

/// The bounds of a pool.
struct PoolOptions {
  std::size_t size = 10;  ///< most sessions open at once, borrowed or idle
  /// How long a borrow waits for a free session before it fails.
  std::chrono::milliseconds acquireTimeout{std::chrono::seconds(5)};
  /// How long an idle session is kept; older ones are closed on the next borrow or return
  /// (0 keeps none).
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
  /// A session idle for longer is pinged before it is lent; one that fails is replaced.
  std::chrono::milliseconds pingAfterIdle{std::chrono::seconds(1)};
  /// The most time one statement may run on the server; 0 for no limit.
  std::chrono::milliseconds statementTimeout{0};
};

/// The pool's counts, for metrics.
struct PoolCounts {
  std::size_t open = 0;        ///< sessions open, borrowed or idle
  std::size_t idle = 0;        ///< sessions open and not borrowed
  std::size_t inUse = 0;       ///< sessions borrowed
  std::uint64_t waits = 0;     ///< borrows that had to wait for a free session
  std::uint64_t timeouts = 0;  ///< borrows that gave up waiting
  std::uint64_t replaced = 0;  ///< sessions closed because they failed, so far
};

class Pool;
struct PoolState;
struct Session;

/// One session borrowed from a pool; it goes back when the handle ends, or is closed instead
/// when it failed with the session lost (the server gone, the session killed).
class Conn : public Statements {
 public:
  /// A handle on `session`, lent by `pool`.
  Conn(std::shared_ptr<PoolState> pool, std::unique_ptr<Session> session);
  ~Conn() override;
  /// Takes the session over; `other` holds none after.
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&&) = delete;

  /// Checks that the server answers on this session.
  result::Status Ping();
  /// Bounds each statement on this session from now on to `limit` (0: no bound) instead of the
  /// pool's statement limit, for a call that needs a shorter or a longer one; a statement past
  /// it fails with codes::StatementTimedOut. The pool's limit is set again when the session
  /// goes back, and a session where that fails is closed instead.
  result::Status LimitStatements(std::chrono::milliseconds limit);
  /// The server's id of this session (what KILL takes).
  std::uint64_t SessionId() const;

 protected:
  result::Result<std::vector<Row>> query(std::string_view sql, std::vector<Value> params) override;
  result::Result<Executed> exec(std::string_view sql, std::vector<Value> params) override;

 private:
  friend class Pool;
  friend class Tx;
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Session> session_;
};

/// A transaction on one borrowed session: every statement runs on it. One that ends without
/// Commit is rolled back.
class Tx : public Statements {
 public:
  /// Starts a transaction on `conn`.
  static result::Result<Tx> Begin(Conn conn);
  ~Tx() override;
  /// Takes the transaction over; `other` is ended after.
  Tx(Tx&& other) noexcept = default;
  Tx& operator=(Tx&&) = delete;

  /// Makes the changes lasting; the transaction is ended whether it succeeds or not.
  result::Status Commit();
  /// Discards the changes; the transaction is ended.
  result::Status Rollback();

 protected:
  result::Result<std::vector<Row>> query(std::string_view sql, std::vector<Value> params) override;
  result::Result<Executed> exec(std::string_view sql, std::vector<Value> params) override;

 private:
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}
  result::Status end(bool commit);

  Conn conn_;
  bool open_ = true;
};

/// A bounded pool of sessions with one server. Query and Exec borrow a session for one
/// statement; Acquire lends one for several; Transaction runs a function in a transaction.
class Pool : public Statements {
 public:
  /// A pool of the "mysql" data-source name `dataSourceName` (the form that Open takes) with
  /// `options`; opens no session yet. Fails when the name is malformed or a bound is 0.
  static result::Result<std::shared_ptr<Pool>> Make(std::string_view dataSourceName,
                                                    PoolOptions options);
  /// The pool; made by Make.
  explicit Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}

  /// A free session: an idle one (pinged first when idle for long; replaced when that fails) or
  /// a new one while fewer than `size` are open; otherwise waits for one to come back, up to
  /// `acquireTimeout`, then fails with "sql: no free connection ...".
  result::Result<Conn> Acquire();
  /// Runs `work` in a transaction on one session: committed when it succeeds, rolled back when
  /// it fails (its failure is returned) or throws (the exception goes on).
  result::Status Transaction(const std::function<result::Status(Tx&)>& work);
  /// For a readiness check: borrows a session and pings the server on it.
  result::Status Check();
  /// The counts at this moment.
  PoolCounts Counts() const;

 protected:
  result::Result<std::vector<Row>> query(std::string_view sql, std::vector<Value> params) override;
  result::Result<Executed> exec(std::string_view sql, std::vector<Value> params) override;

 private:
  std::shared_ptr<PoolState> state_;
};

/// The pool's settings, for a service that uses a pool to list in its settings table.
///@{
inline constexpr env::Setting<env::Count<1, 1024>> PoolSize{
    "TALVERO_DB_POOL_SIZE", "most open database connections of the pool", 10};
inline constexpr env::Setting<env::FractionalSeconds> PoolAcquireTimeout{
    "TALVERO_DB_POOL_ACQUIRE_TIMEOUT",
    "seconds a query waits for a free database connection before it fails",
    std::chrono::duration<double>(5)};
inline constexpr env::Setting<env::Seconds> PoolIdleTimeout{
    "TALVERO_DB_POOL_IDLE_TIMEOUT", "seconds an unused database connection is kept open",
    std::chrono::seconds(300)};
inline constexpr env::Setting<env::SecondsOrZero> StatementTimeout{
    "TALVERO_DB_STATEMENT_TIMEOUT", "most seconds one database statement may run; 0 for no limit",
    std::chrono::seconds(0)};
///@}

/// The pool's options from its settings (the other options at their defaults), or the first
/// setting's failure ("TALVERO_DB_POOL_SIZE: must be ...").
result::Result<PoolOptions> ReadPoolOptions();

}  // namespace platform::sql
