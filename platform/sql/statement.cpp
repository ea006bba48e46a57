// Prepared statements on one session: values go to the server as bound parameters, never as
// part of the text, and the rows come back through bound result buffers.
#include <errmsg.h>

#include <memory>

#include "platform/sql/mysql.h"
#include "platform/sql/session.h"

namespace platform::sql {

namespace {

using result::Fail;
using result::Failure;
using result::Result;
using result::Status;

// The server's numbers for a session that it ended itself.
constexpr unsigned connectionKilled = 1927;
constexpr unsigned serverShutdown = 1053;
// The character set number of binary strings: such a column holds bytes, not text.
constexpr unsigned binaryCharset = 63;

// "sql: <number> <text>"; a client error, or the server ending the session, marks it lost.
Failure failure(Session& session, unsigned code, const char* message) {
  // The two server numbers are named because they lie below CR_MIN_ERROR. A duplicate key (1062)
  // matches none of the three tests, so the session stays usable after it.
  if (code >= CR_MIN_ERROR || code == connectionKilled || code == serverShutdown) {
    session.lost = true;
  }
  // The password is cut from the finished text, and the number travels beside it as the failure's
  // code, so callers can compare it with the constants in `codes` without parsing the message.
  std::string text = "sql: " + std::to_string(code) + " " + message;
  return Fail(withoutPassword(std::move(text), session.password), static_cast<int>(code));
}

Failure sessionFailure(Session& session) {
  return failure(session, mysql_errno(session.mysql), mysql_error(session.mysql));
}

// The statement's error; one that came while rows were read may be kept on the session instead.
Failure statementFailure(Session& session, MYSQL_STMT* stmt) {
  if (mysql_stmt_errno(stmt) == 0) return sessionFailure(session);
  return failure(session, mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
}

// Closing also discards rows not yet read, so a return halfway through a result leaves the
// connection ready for its next statement. Closing needs the session, so a Statement must end
// before its Session does.
struct StatementCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using Statement = std::unique_ptr<MYSQL_STMT, StatementCloser>;

struct ResultCloser {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};

// What the bound parameters point at besides the values themselves.
struct ParamBuffers {
  // Element i of each vector serves parameter i. The binds hold addresses into the other two
  // vectors, so none may be resized between binding and execution. Switches are kept as signed
  // char because the elements of a std::vector<bool> have no address.
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<signed char> switches;
};

void bindText(MYSQL_BIND& bind, enum_field_types type, const std::string& bytes) {
  bind.buffer_type = type;
  // Connector/C only reads a parameter's buffer.
  bind.buffer = const_cast<char*>(bytes.data());
  // The explicit length, not a terminating NUL, marks the end, so NUL bytes inside text or a blob
  // are sent too.
  bind.buffer_length = bytes.size();
}

// Fills one zeroed bind, setting only the fields its kind needs. Apart from NULL, the bind holds
// an address: into `value` for numbers, text and bytes, or into `time` or `flag` for the kinds
// that must be converted first. All three must therefore stay in place until the statement has
// run.
void bindParam(const Value& value, MYSQL_BIND& bind, MYSQL_TIME& time, signed char& flag) {
  const Value::Cell& cell = value.cell();
  switch (value.kind()) {
    case Value::Kind::null:
      bind.buffer_type = MYSQL_TYPE_NULL;
      break;
    case Value::Kind::integer:
    case Value::Kind::unsignedInteger:
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      // Both integer kinds send the same 64 bits, and this flag decides how the server reads them:
      // without it, the uint64 18446744073709551615 would arrive as -1.
      bind.is_unsigned = value.kind() == Value::Kind::unsignedInteger;
      bind.buffer =
          bind.is_unsigned
              ? const_cast<std::uint64_t*>(&std::get<std::uint64_t>(cell))
              : static_cast<void*>(const_cast<std::int64_t*>(&std::get<std::int64_t>(cell)));
      break;
    case Value::Kind::real:
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = const_cast<double*>(&std::get<double>(cell));
      break;
    case Value::Kind::text:
      bindText(bind, MYSQL_TYPE_STRING, std::get<std::string>(cell));
      break;
    case Value::Kind::blob:
      bindText(bind, MYSQL_TYPE_BLOB, std::get<Blob>(cell).bytes);
      break;
    case Value::Kind::dateTime: {
      const DateTime& t = std::get<DateTime>(cell);
      time = MYSQL_TIME{};
      time.year = static_cast<unsigned>(t.year);
      time.month = t.month;
      time.day = t.day;
      time.hour = t.hour;
      time.minute = t.minute;
      time.second = t.second;
      time.second_part = t.microsecond;
      time.time_type = MYSQL_TIMESTAMP_DATETIME;
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &time;
      break;
    }
    case Value::Kind::boolean:
      flag = std::get<bool>(cell) ? 1 : 0;
      bind.buffer_type = MYSQL_TYPE_TINY;
      bind.buffer = &flag;
      break;
  }
}

// Prepares `sql` and binds `params`, which must outlive the statement's execution.
Result<Statement> prepare(Session& session, std::string_view sql, const std::vector<Value>& params,
                          ParamBuffers& buffers) {
  // Owned from here on, so each early return below closes the statement, after the failure has
  // copied its error text.
  Statement stmt(mysql_stmt_init(session.mysql));
  if (stmt == nullptr) return sessionFailure(session);
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    return statementFailure(session, stmt.get());
  }
  // Checked before binding because the library reads as many binds as the statement has
  // placeholders, and would run past the end of a shorter array. Two placeholders with one value
  // fail here with "takes 2 parameters, 1 given"; the session is not marked lost, since nothing
  // went wrong on it.
  const unsigned long wanted = mysql_stmt_param_count(stmt.get());
  if (wanted != params.size()) {
    return Fail("sql: the statement takes " + std::to_string(wanted) + " parameters, " +
                std::to_string(params.size()) + " given");
  }
  // All three vectors get their full size before the loop takes addresses of their elements;
  // growing them one by one could move elements already bound.
  buffers.binds.assign(params.size(), MYSQL_BIND{});
  buffers.times.assign(params.size(), MYSQL_TIME{});
  buffers.switches.assign(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    bindParam(params[i], buffers.binds[i], buffers.times[i], buffers.switches[i]);
  }
  if (!params.empty() && mysql_stmt_bind_param(stmt.get(), buffers.binds.data()) != 0) {
    return statementFailure(session, stmt.get());
  }
  return stmt;
}

// Prepares, binds and runs `sql`.
Result<Statement> execute(Session& session, std::string_view sql,
                          const std::vector<Value>& params) {
  // Needed only until mysql_stmt_execute has sent the values. The statement returned below still
  // holds addresses into these buffers, so it may be read from but not executed again.
  ParamBuffers buffers;
  Result<Statement> stmt = prepare(session, sql, params, buffers);
  if (!stmt) return stmt.failure();
  if (mysql_stmt_execute(stmt->get()) != 0) return statementFailure(session, stmt->get());
  return stmt;
}

// How one result column is read, and where its value lands.
struct Column {
  Value::Kind kind = Value::Kind::text;
  // Holds the 64 bits of signed and unsigned columns alike; `kind` tells cellOf how to read them.
  std::int64_t integer = 0;
  double real = 0;
  MYSQL_TIME time{};
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool truncated = 0;
};

Value::Kind kindOf(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (field.flags & UNSIGNED_FLAG) != 0 ? Value::Kind::unsignedInteger
                                                : Value::Kind::integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Value::Kind::real;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_TIME:
      // Exact numbers and times of day keep their digits as text; their binary character set
      // does not make them bytes.
      return Value::Kind::text;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Value::Kind::dateTime;
    default:
      // VARCHAR and VARBINARY columns can arrive with the same type code, so the character set
      // decides between text and bytes.
      return field.charsetnr == binaryCharset ? Value::Kind::blob : Value::Kind::text;
  }
}

// Stores addresses inside `column`, which the library writes to on each fetch, so the column must
// not move while rows are being read.
void bindColumn(Column& column, MYSQL_BIND& bind) {
  bind.is_null = &column.isNull;
  bind.error = &column.truncated;
  bind.length = &column.length;
  switch (column.kind) {
    case Value::Kind::integer:
    case Value::Kind::unsignedInteger:
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.is_unsigned = column.kind == Value::Kind::unsignedInteger;
      bind.buffer = &column.integer;
      break;
    case Value::Kind::real:
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &column.real;
      break;
    case Value::Kind::dateTime:
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &column.time;
      break;
    default:
      // No room: the length comes with the row, and the bytes are fetched into a buffer of
      // that size.
      bind.buffer_type = column.kind == Value::Kind::blob ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      break;
  }
}

// Reads one text or bytes cell of the current row, so it must run before the next
// mysql_stmt_fetch. `bind` is a copy: the buffer set here belongs to this one cell, and the
// caller's bind keeps having none for the next row.
Result<std::string> fetchBytes(Session& session, MYSQL_STMT* stmt, MYSQL_BIND bind, unsigned index,
                               unsigned long length) {
  std::string bytes(length, '\0');
  // An empty value needs no fetch; it stays distinct from NULL, which cellOf has already returned.
  if (length == 0) return bytes;
  bind.buffer = bytes.data();
  bind.buffer_length = length;
  if (mysql_stmt_fetch_column(stmt, &bind, index, 0) != 0) return statementFailure(session, stmt);
  return bytes;
}

Result<Value> cellOf(Session& session, MYSQL_STMT* stmt, Column& column, const MYSQL_BIND& bind,
                     unsigned index) {
  // Tested first because the other fields may still hold an earlier row's value when this cell is
  // NULL.
  if (column.isNull) return Value();
  switch (column.kind) {
    case Value::Kind::integer:
      return Value(column.integer);
    case Value::Kind::unsignedInteger: {
      const auto number = static_cast<std::uint64_t>(column.integer);
      // An unsigned value past int64's range has its top bit set and so looks negative here. An
      // unsigned 5 becomes an int64 cell of 5, while 18446744073709551615 lands as -1 and is
      // returned as uint64.
      if (column.integer >= 0) return Value(column.integer);
      return Value(number);
    }
    case Value::Kind::real:
      return Value(column.real);
    case Value::Kind::dateTime: {
      const MYSQL_TIME& t = column.time;
      return Value(DateTime{static_cast<int>(t.year), t.month, t.day, t.hour, t.minute, t.second,
                            static_cast<unsigned>(t.second_part)});
    }
    default: {
      Result<std::string> bytes = fetchBytes(session, stmt, bind, index, column.length);
      if (!bytes) return bytes.failure();
      if (column.kind == Value::Kind::blob) return Value(Blob{std::move(*bytes)});
      return Value(std::move(*bytes));
    }
  }
}

// Every row of an executed statement that gives rows.
Result<std::vector<Row>> readRows(Session& session, MYSQL_STMT* stmt, MYSQL_RES* meta) {
  const unsigned count = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  auto names = std::make_shared<std::vector<std::string>>();
  // Sized once, since the binds point into these elements throughout the loop.
  std::vector<Column> columns(count);
  std::vector<MYSQL_BIND> binds(count, MYSQL_BIND{});
  for (unsigned i = 0; i < count; ++i) {
    names->emplace_back(fields[i].name, fields[i].name_length);
    columns[i].kind = kindOf(fields[i]);
    bindColumn(columns[i], binds[i]);
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return statementFailure(session, stmt);
  std::vector<Row> rows;
  for (;;) {
    const int fetched = mysql_stmt_fetch(stmt);
    if (fetched == MYSQL_NO_DATA) break;
    // Only 1 is an error. MYSQL_DATA_TRUNCATED must pass as a good row, because text and bytes
    // columns are bound with no room and can report it for ordinary values.
    if (fetched == 1) return statementFailure(session, stmt);
    std::vector<Value> cells;
    cells.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      Result<Value> cell = cellOf(session, stmt, columns[i], binds[i], i);
      // One unreadable cell fails the whole query; the rows gathered so far are dropped, not
      // returned as a partial answer.
      if (!cell) return cell.failure();
      cells.push_back(std::move(*cell));
    }
    rows.emplace_back(names, std::move(cells));
  }
  return rows;
}

}  // namespace

Result<std::vector<Row>> runQuery(Session& session, std::string_view sql,
                                  const std::vector<Value>& params) {
  Result<Statement> stmt = execute(session, sql, params);
  if (!stmt) return stmt.failure();
  std::unique_ptr<MYSQL_RES, ResultCloser> meta(mysql_stmt_result_metadata(stmt->get()));
  // No metadata means either a statement without a result set, such as an UPDATE, or a failure to
  // get it. The field count tells them apart: at 0 the answer is an empty list, otherwise an
  // error.
  if (meta == nullptr) {
    if (mysql_stmt_field_count(stmt->get()) != 0) return statementFailure(session, stmt->get());
    return std::vector<Row>();
  }
  return readRows(session, stmt->get(), meta.get());
}

Result<Executed> runExec(Session& session, std::string_view sql, const std::vector<Value>& params) {
  Result<Statement> stmt = execute(session, sql, params);
  if (!stmt) return stmt.failure();
  // Both counts are read while the statement is still open; it closes as this function returns.
  return Executed{mysql_stmt_affected_rows(stmt->get()), mysql_stmt_insert_id(stmt->get())};
}

// Sends the text as it stands, with no placeholders, so a caller must never build `sql` from
// outside values.
Status runCommand(Session& session, std::string_view sql) {
  if (mysql_real_query(session.mysql, sql.data(), sql.size()) != 0) {
    return sessionFailure(session);
  }
  // None of the pool's own statements gives rows; a result is read off all the same, so that
  // the session stays in step.
  std::unique_ptr<MYSQL_RES, ResultCloser> rows(mysql_store_result(session.mysql));
  // A null result is normal for a statement without rows; it is an error only when the server
  // announced columns.
  if (rows == nullptr && mysql_field_count(session.mysql) != 0) return sessionFailure(session);
  return {};
}

// A failure passes through the same classification as statement errors, so a ping that finds the
// server gone also marks the session lost.
Status pingSession(Session& session) {
  if (mysql_ping(session.mysql) == 0) return {};
  return sessionFailure(session);
}

}  // namespace platform::sql
