#include "api.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/errorHandler/errorHandler.h"
#include "core/response/response.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/log/log.h"
#include "platform/url/url.h"
#include "src/lib/curl/curl.h"

namespace notes {
namespace {

using core::errorHandler::Errors;
using core::response::Answer;
using core::router::Vars;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Value;

// The most bytes a new note's body may have.
constexpr std::size_t maxBody = 16 << 10;

// The caller that RequireCaller found, handed to the handlers as a typed context value.
struct Caller {
  std::string name;
};

// Answers through `w` with `status`; an answer that could not be written (its 500 is sent
// instead) is logged.
void send(ResponseWriter& w, int status, const platform::json::Writable& body,
          std::initializer_list<core::response::Field> fields = {}) {
  if (auto sent = Answer(w, status, body, fields); !sent) {
    platform::log::Print(platform::log::Priority::error, "notes: no answer: " + sent.error());
  }
}

// An error list of one invalid parameter, answered with `status`.
void refuse(ResponseWriter& w, int status, const std::string& parameter,
            const std::string& message) {
  Errors errors;
  errors.InvalidParameter(parameter, message);
  send(w, status, errors);
}

// An error list of one internal error, answered with `status`: the fault is not the client's.
void fail(ResponseWriter& w, int status, const std::string& message) {
  Errors errors;
  errors.InternalError(message);
  send(w, status, errors);
}

// The database failed: the cause goes to the log, the client learns only that.
void databaseFailed(ResponseWriter& w, const std::string& cause) {
  platform::log::Print(platform::log::Priority::error, "notes: the database failed: " + cause);
  fail(w, 503, "the notes database is unavailable");
}

// [guide:api-caller]
// Lets a request through only when "X-Caller" names its caller, handed on as a Caller.
bool RequireCaller(ResponseWriter& w, Request& r, const Vars&) {
  const std::string name = r.headers.Get("X-Caller");
  if (name.empty()) {
    Errors errors;
    errors.ActionForbidden("the X-Caller header is required");
    send(w, 401, errors);
    return false;
  }
  r.context = r.context.WithValue<Caller>("caller", Caller{name});
  return true;
}
// [/guide:api-caller]

// A note's id from its path: none when it is past the largest id a row can have.
std::optional<std::int64_t> noteId(const std::string& digits) {
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// [guide:api-record]
// A new note as its body gives it: {"text": "...", "author": "...", "priority": 0 to 9,
// "done": true or false}; text and author are required.
struct NewNote {
  std::string text;
  std::string author;
  std::int64_t priority = 0;
  bool done = false;
  bool hasText = false;
  bool hasAuthor = false;
};

platform::json::Record describe(NewNote& note) {
  using namespace platform::json;
  return {"Note",
          {WithPresent(TextField("text", note.text), note.hasText),
           WithPresent(TextField("author", note.author), note.hasAuthor),
           IntegerField("priority", note.priority, 0, 9), BoolField("done", note.done)}};
}
// [/guide:api-record]

// Note `id` as it is answered.
Value noteJson(std::int64_t id, const NewNote& note) {
  return Value::Object({{"id", id},
                        {"text", note.text},
                        {"author", note.author},
                        {"priority", note.priority},
                        {"done", note.done}});
}

// The note as answered, from its row.
platform::result::Result<Value> noteOf(const platform::sql::Row& row) {
  auto id = row.Get<std::int64_t>("id");
  auto text = row.Get<std::string>("text");
  auto author = row.Get<std::string>("author");
  auto priority = row.Get<std::int64_t>("priority");
  auto done = row.Get<std::int64_t>("done");
  if (!id || !text || !author || !priority || !done) {
    return platform::result::Fail("a note's row is not as the notes table holds it");
  }
  return noteJson(*id,
                  {.text = *text, .author = *author, .priority = *priority, .done = *done != 0});
}

// The row of note `id`: none when there is no such note; a failure of the database.
platform::result::Result<std::optional<platform::sql::Row>> findNote(platform::sql::Pool& db,
                                                                     std::int64_t id) {
  auto rows = db.Query("SELECT id, text, author, priority, done FROM notes WHERE id = ?", id);
  if (!rows) return rows.failure();
  if (rows->empty()) return std::optional<platform::sql::Row>();
  return std::optional<platform::sql::Row>(std::move(rows->front()));
}

void noSuchNote(ResponseWriter& w) { refuse(w, 404, "id", "no note has this id"); }

// [guide:api-create]
// POST /api/notes: the body's note is stored, and answered with its id and its address.
void Create(const Api& api, ResponseWriter& w, Request& r) {
  auto body = platform::http::ReadAll(*r.body, maxBody + 1);
  if (!body) return refuse(w, 400, "body", "the body could not be read");
  if (body->size() > maxBody) return refuse(w, 413, "body", "a note is at most 16384 bytes");
  NewNote note;
  if (auto decoded = platform::json::Decode(*body, describe(note)); !decoded) {
    return refuse(w, 400, "body", decoded.error());
  }
  if (!note.hasText || note.text.empty()) return refuse(w, 400, "text", "a note needs a text");
  if (!note.hasAuthor || note.author.empty()) {
    return refuse(w, 400, "author", "a note needs an author");
  }
  auto stored = api.db->Exec("INSERT INTO notes (text, author, priority, done) VALUES (?, ?, ?, ?)",
                             note.text, note.author, note.priority, note.done);
  if (!stored) return databaseFailed(w, stored.error());
  const auto id = static_cast<std::int64_t>(stored->lastInsertId);
  const std::string location = "/api/notes/" + std::to_string(id);
  send(w, 201, noteJson(id, note), {{"Location", location}});
}
// [/guide:api-create]

// GET or HEAD /api/notes/<id>.
void Show(const Api& api, ResponseWriter& w, const Vars& vars) {
  const std::optional<std::int64_t> id = noteId(vars[1]);
  if (!id) return noSuchNote(w);
  auto found = findNote(*api.db, *id);
  if (!found) return databaseFailed(w, found.error());
  if (!*found) return noSuchNote(w);
  auto note = noteOf(**found);
  if (!note) return databaseFailed(w, note.error());
  send(w, 200, *note);
}

// DELETE /api/notes/<id>.
void Remove(const Api& api, ResponseWriter& w, const Vars& vars) {
  const std::optional<std::int64_t> id = noteId(vars[1]);
  if (!id) return noSuchNote(w);
  auto removed = api.db->Exec("DELETE FROM notes WHERE id = ?", *id);
  if (!removed) return databaseFailed(w, removed.error());
  if (removed->affectedRows == 0) return noSuchNote(w);
  send(w, 204, Value());
}

// [guide:api-call]
// GET /api/notes/<id>/author: the note's author as the people service knows them. The author's
// name is one segment of the people service's path, whatever bytes it holds.
void Author(const Api& api, ResponseWriter& w, Request& r, const Vars& vars) {
  const std::optional<std::int64_t> id = noteId(vars[1]);
  if (!id) return noSuchNote(w);
  auto found = findNote(*api.db, *id);
  if (!found) return databaseFailed(w, found.error());
  if (!*found) return noSuchNote(w);
  const std::string author = (*found)->Get<std::string>("author").value_or("");
  src::lib::curl::Request call;
  call.Url = api.peopleUrl + "/people/" + platform::url::EscapePathSegment(author);
  call.Headers = std::map<std::string, std::string>{
      {"X-Caller", r.context.Value<Caller>("caller").value().name}};
  src::lib::curl::CallOptions options;
  options.bodyLimit = 16 << 10;
  auto answer = src::lib::curl::Call(call, options);
  if (!answer) {
    platform::log::Print(platform::log::Priority::error,
                         "notes: the people service failed: " + answer.error());
    return fail(w, 502, "the people service did not answer");
  }
  if (answer->status == 404) {
    return refuse(w, 404, "author", "the people service knows no " + author);
  }
  auto person = platform::json::Parse(answer->body);
  if (answer->status != 200 || !person) {
    platform::log::Print(platform::log::Priority::error, "notes: the people service answered " +
                                                             std::to_string(answer->status) +
                                                             (person ? "" : " without JSON"));
    return fail(w, 502, "the people service failed");
  }
  send(w, 200, Value::Object({{"note", *id}, {"author", *person}}));
}
// [/guide:api-call]

// [guide:api-routes]
// The group's middleware runs before each route's handler; a path that routes take only with
// other methods is answered 405 with "Allow".
core::router::Routes table(const Api& api) {
  return core::router::Group(
      "/api", {RequireCaller},
      {
          {"/notes",
           [&api](ResponseWriter& w, Request& r, const Vars&) { Create(api, w, r); },
           {},
           {"POST"}},
          {"/notes/(\\d+)",
           [&api](ResponseWriter& w, Request&, const Vars& vars) { Show(api, w, vars); },
           {},
           {"GET", "HEAD"}},
          {"/notes/(\\d+)",
           [&api](ResponseWriter& w, Request&, const Vars& vars) { Remove(api, w, vars); },
           {},
           {"DELETE"}},
          {"/notes/(\\d+)/author",
           [&api](ResponseWriter& w, Request& r, const Vars& vars) { Author(api, w, r, vars); },
           {},
           {"GET"}},
      });
}
// [/guide:api-routes]

}  // namespace

platform::result::Status Prepare(platform::sql::Pool& db) {
  auto made = db.Exec(
      "CREATE TABLE IF NOT EXISTS notes ("
      " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
      " text TEXT NOT NULL,"
      " author VARCHAR(200) NOT NULL,"
      " priority TINYINT NOT NULL,"
      " done BOOLEAN NOT NULL"
      ") CHARACTER SET utf8mb4");
  if (!made) return made.failure();
  return {};
}

Routes::Routes(Api api) : api_(std::move(api)), table_(table(api_)) {}

// [guide:api-entry]
void Routes::Serve(ResponseWriter& w, Request& r) const {
  if (!api_.db) return fail(w, 503, "no notes database is configured");
  if (table_.Dispatch(w, r) == core::router::Routes::Outcome::unmatched) {
    refuse(w, 404, "path", "no route takes " + r.method + " on this path");
  }
}
// [/guide:api-entry]

}  // namespace notes
