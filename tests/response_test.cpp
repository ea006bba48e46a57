#include "core/response/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/errorHandler/errorHandler.h"
#include "core/request/request.h"
#include "core/scope/scope.h"
#include "platform/json/value.h"

#include "platform/log/log.h"
#include "support/client.h"
#include "support/recorder.h"
#include "support/server.h"

namespace {

using core::errorHandler::apiError;
using core::errorHandler::apiErrorParameter;
using core::errorHandler::Errors;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::result::Status;
using tests::support::Recorder;
using tests::support::RoundTripOnce;
using tests::support::RunningServer;
using tests::support::WithoutDate;

std::string written(const platform::json::Writable& data) {
  platform::json::Writer out;
  EXPECT_EQ(data.WriteTo(out).error(), "");
  return out.Text();
}

// Sends `data` through JSON into a fresh recorder.
Recorder answer(const platform::json::Writable& data) {
  Recorder w;
  core::response::SetResponseWriter(w);
  core::response::JSON(data);
  return w;
}

void expectJsonAnswer(const Recorder& w, const std::string& body) {
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.Body(), body);
}

TEST(ErrorsJSON, ExactBodies) {
  const struct {
    const char* name;
    std::function<void(Errors&)> fill;
    std::string body;
  } cases[] = {
      {"no items", [](Errors&) {}, R"({"errors":null})"},
      {"database down",
       [](Errors& e) { e.InternalError("Conex\xC3\xA3o com a base de dados falhou!"); },
       "{\"errors\":[{\"type\":\"internal_error\",\"message\":\"Conex\xC3\xA3o com a base de dados "
       "falhou!\"}]}"},
      {"the sample controller's three",
       [](Errors& e) {
         e.InvalidParameter("username", "Usu\xC3\xA1rio n\xC3\xA3o dispon\xC3\xADvel");
         e.InternalError("Ocorreu um erro interno");
         e.ActionForbidden("Ocorreu um erro interno2");
       },
       "{\"errors\":[{\"type\":\"invalid_parameter\",\"parameter\":\"username\",\"message\":"
       "\"Usu\xC3\xA1rio n\xC3\xA3o dispon\xC3\xADvel\"},{\"type\":\"internal_error\",\"message\":"
       "\"Ocorreu um erro interno\"},{\"type\":\"action_forbidden\",\"message\":\"Ocorreu um erro "
       "interno2\"}]}"},
      {"empty texts keep their keys",
       [](Errors& e) {
         e.InvalidParameter("", "");
         e.ActionForbidden("");
       },
       R"({"errors":[{"type":"invalid_parameter","parameter":"","message":""},)"
       R"({"type":"action_forbidden","message":""}]})"},
      {"escaped messages",
       [](Errors& e) {
         e.InternalError("<b>");
         e.InternalError("a & b/c");
         e.InternalError("line\nnext\x1b");
         e.InvalidParameter("p\xFF", "\xFFz");
       },
       R"({"errors":[{"type":"internal_error","message":"\u003cb\u003e"},)"
       R"({"type":"internal_error","message":"a \u0026 b/c"},)"
       R"({"type":"internal_error","message":"line\nnext\u001b"},)"
       R"({"type":"invalid_parameter","parameter":"p\ufffd","message":"\ufffdz"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Errors errors;
    c.fill(errors);
    EXPECT_EQ(written(errors), c.body);
    expectJsonAnswer(answer(errors), c.body);
  }
  EXPECT_EQ(std::string(cases[1].body).size(), 87u);
}

TEST(ErrorsList, HasAndOrderOfItems) {
  Errors none;
  EXPECT_FALSE(none.Has());
  EXPECT_TRUE(none.Items().empty());

  const std::function<void(Errors&)> adders[] = {
      [](Errors& e) { e.InvalidParameter("p", "m"); },
      [](Errors& e) { e.ActionForbidden("m"); },
      [](Errors& e) { e.InternalError("m"); },
  };
  for (const auto& add : adders) {
    Errors one;
    add(one);
    EXPECT_TRUE(one.Has());
    EXPECT_EQ(one.Items().size(), 1u);
  }

  Errors mixed;
  mixed.ActionForbidden("first");
  mixed.InvalidParameter("name", "second");
  mixed.InternalError("third");
  mixed.ActionForbidden("fourth");
  ASSERT_EQ(mixed.Items().size(), 4u);
  const auto plain = [&](std::size_t i) { return std::get<apiError>(mixed.Items()[i]); };
  EXPECT_EQ(plain(0).ErrorType, "action_forbidden");
  EXPECT_EQ(plain(0).Message, "first");
  const auto& parameter = std::get<apiErrorParameter>(mixed.Items()[1]);
  EXPECT_EQ(parameter.ErrorType, "invalid_parameter");
  EXPECT_EQ(parameter.Parameter, "name");
  EXPECT_EQ(parameter.Message, "second");
  EXPECT_EQ(plain(2).ErrorType, "internal_error");
  EXPECT_EQ(plain(2).Message, "third");
  EXPECT_EQ(plain(3).Message, "fourth");
}

TEST(ResponseJson, ReplacesAnEarlierContentType) {
  Recorder w;
  w.Header().Set("Content-Type", "text/html");
  w.Header().Add("content-type", "text/plain");
  w.Header().Set("X-Kept", "yes");
  core::response::SetResponseWriter(w);
  Errors errors;
  errors.InternalError("x");
  core::response::JSON(errors);
  expectJsonAnswer(w, R"({"errors":[{"type":"internal_error","message":"x"}]})");
  EXPECT_EQ(w.SentHeader().Get("X-Kept"), "yes");
}

// A value that fails halfway through its encoding.
class Failing : public platform::json::Writable {
 public:
  platform::result::Status WriteTo(platform::json::Writer& out) const override {
    out.BeginObject();
    out.Key("partial");
    return platform::result::Fail("json: cannot encode this value");
  }
};

TEST(ResponseJson, EncodingFailureGivesThePlainTextReply) {
  Recorder w;
  w.Header().Set("Content-Type", "application/json");
  core::response::SetResponseWriter(w);
  core::response::JSON(Failing{});
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.SentHeader().Values("Content-Type"),
            std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Body(), "json: cannot encode this value\n");
}

// A JSON value answers as any Writable does, through JSON and WriteJSON; a NaN in it cannot be
// written, so the plain-text reply goes out instead.
TEST(ResponseJson, AnswersWithAValue) {
  using platform::json::Value;
  const Value task = Value::Object(
      {{"id", 1}, {"done", true}, {"weight", 0.5}, {"tags", Value::Array({"a", nullptr})}});
  expectJsonAnswer(answer(task), R"({"id":1,"done":true,"weight":0.5,"tags":["a",null]})");

  Recorder w;
  core::response::WriteJSON(w, Value::Array({1.0, -2}), 201);
  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.Body(), "[1.0,-2]");

  const Recorder refused = answer(Value::Object({{"x", std::nan("")}}));
  EXPECT_EQ(refused.Code(), 500);
  EXPECT_EQ(refused.Body(), "json: NaN has no JSON form\n");
}

// A list of the application's own, {"id":"<id>","items":[...]}: any Writable can be answered
// with a status.
struct List : platform::json::Writable {
  std::string id;
  std::vector<std::string> items;

  platform::result::Status WriteTo(platform::json::Writer& out) const override {
    out.BeginObject();
    out.Key("id");
    out.String(id);
    out.Key("items");
    out.BeginArray();
    for (const std::string& item : items) out.String(item);
    out.EndArray();
    out.EndObject();
    return {};
  }
};

const List seven = [] {
  List list;
  list.id = "7";
  list.items = {"milk", "eggs"};
  return list;
}();
const std::string sevenJson = R"({"id":"7","items":["milk","eggs"]})";

// Nothing was written through `w`: no status, no header field, no body.
void expectUntouched(const Recorder& w) {
  EXPECT_FALSE(w.WroteHeader());
  EXPECT_TRUE(w.SentHeader().Fields().empty());
  EXPECT_EQ(w.Body(), "");
}

TEST(ResponseAnswer, RefusesAStatusOrAFieldNoAnswerMayCarry) {
  const struct {
    const char* name;
    int status;
    std::function<Status(Recorder&, int)> answer;
    std::string failure;
  } cases[] = {
      {"a status below 100", 99, {}, "response: invalid status 99"},
      {"a status past 599", 600, {}, "response: invalid status 600"},
      {"no status at all", 0, {}, "response: invalid status 0"},
      {"a negative status", -200, {}, "response: invalid status -200"},
      {"a name with a space", 201,
       [](Recorder& w, int s) {
         return core::response::Answer(w, s, seven, {{"Bad Name", "x"}});
       },
       R"(response: invalid header field name "Bad Name")"},
      {"an empty name", 201,
       [](Recorder& w, int s) {
         return core::response::Answer(w, s, seven, {{"", "x"}});
       },
       R"(response: invalid header field name "")"},
      {"a name with a colon", 201,
       [](Recorder& w, int s) {
         return core::response::Answer(w, s, seven, {{"Location:", "x"}});
       },
       R"(response: invalid header field name "Location:")"},
      {"a value that would split the answer", 201,
       [](Recorder& w, int s) {
         return core::response::Answer(w, s, seven, {{"Location", "/a\r\nSet-Cookie: id=1"}});
       },
       R"(response: invalid header field value for "Location")"},
      {"a line feed alone, after a good field", 201,
       [](Recorder& w, int s) {
         return core::response::Answer(w, s, seven, {{"X-Good", "1"}, {"X-Bad", "a\nb"}});
       },
       R"(response: invalid header field value for "X-Bad")"},
      {"a NUL byte", 201,
       [](Recorder& w, int s) {
         return core::response::Answer(w, s, seven, {{"X-Id", std::string_view("a\0b", 3)}});
       },
       R"(response: invalid header field value for "X-Id")"},
      {"a delete byte", 204,
       [](Recorder& w, int s) {
         return core::response::Answer(w, s, seven, {{"X-Id", "\x7f"}});
       },
       R"(response: invalid header field value for "X-Id")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    const Status got =
        c.answer ? c.answer(w, c.status) : core::response::Answer(w, c.status, seven);
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.failure);
    expectUntouched(w);
  }
}

TEST(ResponseAnswer, FieldsReplaceEarlierValuesAndMayNameTheType) {
  Recorder w;
  w.Header().Set("Content-Type", "text/html");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Kept", "yes");
  const Status got = core::response::Answer(w, 201, seven,
                                            {{"cache-control", "max-age=60"},
                                             {"Content-Type", "application/vnd.list+json"},
                                             {"Link", "</lists/6>; rel=prev"},
                                             {"Link", "</lists/8>; rel=next"}});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(w.Code(), 201);
  const auto& sent = w.SentHeader();
  EXPECT_EQ(sent.Values("Content-Type"), std::vector<std::string>{"application/vnd.list+json"});
  EXPECT_EQ(sent.Values("Cache-Control"), std::vector<std::string>{"max-age=60"});
  EXPECT_EQ(sent.Values("Link"),
            (std::vector<std::string>{"</lists/6>; rel=prev", "</lists/8>; rel=next"}));
  EXPECT_EQ(sent.Get("X-Kept"), "yes");
  EXPECT_EQ(w.Body(), sevenJson);
}

TEST(ResponseAnswer, JsonIsTheTypeOfEveryAnswerWithABody) {
  for (int status : {100, 200, 201, 202, 204, 299, 304, 400, 404, 422, 500, 599}) {
    SCOPED_TRACE(status);
    Recorder w;
    w.Header().Set("Content-Type", "text/html");
    ASSERT_TRUE(core::response::Answer(w, status, seven).ok());
    const bool hasBody = status >= 200 && status != 204 && status != 304;
    EXPECT_EQ(w.Code(), status);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), hasBody ? "application/json" : "text/html");
    EXPECT_EQ(w.Body(), hasBody ? sevenJson : "");
  }
}

TEST(ResponseAnswer, ABodyThatFailsToEncodeGivesA500ErrorListWithoutTheFields) {
  Recorder w;
  w.Header().Set("X-Kept", "yes");
  const Status got = core::response::Answer(w, 201, Failing{}, {{"Location", "/lists/7"}});
  EXPECT_EQ(got.error(),
            "response: the answer's body did not encode: json: cannot encode this value");
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_FALSE(w.SentHeader().Has("Location"));
  EXPECT_EQ(w.SentHeader().Get("X-Kept"), "yes");
  EXPECT_EQ(
      w.Body(),
      R"({"errors":[{"type":"internal_error","message":"the answer could not be written"}]})");
}

TEST(ResponseAnswer, ABodilessStatusNeverEncodesTheBody) {
  for (int status : {204, 304}) {
    Recorder w;
    EXPECT_TRUE(core::response::Answer(w, status, Failing{}).ok()) << status;
    EXPECT_EQ(w.Code(), status);
    EXPECT_EQ(w.Body(), "");
  }
}

TEST(ResponseAnswer, TheCurrentWriterAnswersAndNoneIsAFault) {
  Recorder w;
  Request r;
  {
    core::scope::RequestScope scope(w, r);
    EXPECT_TRUE(core::response::Answer(202, seven, {{"Location", "/jobs/1"}}).ok());
  }
  EXPECT_EQ(w.Code(), 202);
  EXPECT_EQ(w.SentHeader().Get("Location"), "/jobs/1");
  EXPECT_EQ(w.Body(), sevenJson);
  bool threw = false;
  std::thread fresh([&] {
    try {
      (void)core::response::Answer(200, seven);
    } catch (const std::logic_error&) {
      threw = true;
    }
  });
  fresh.join();
  EXPECT_TRUE(threw);
}

// The handlers of the wire cases below, as an application writes them.
// [guide:answer-created]
// POST /lists: the new list is answered with 201 and where it lives from now on.
void CreateList(ResponseWriter&, Request&) {
  List list;
  list.id = "7";
  list.items = {"milk", "eggs"};
  const auto answered = core::response::Answer(201, list, {{"Location", "/lists/" + list.id}});
  if (!answered.ok()) platform::log::Print(platform::log::Priority::error, answered.error());
}
// [/guide:answer-created]

// [guide:answer-not-found]
// GET /lists/<id> of a list that is not there: 404, with the error list as the body.
void MissingList(ResponseWriter& w, Request&) {
  core::errorHandler::Errors Errors;
  Errors.InvalidParameter("id", "no list has this id");
  // An error list always encodes, and no field is given: this answer cannot fail.
  (void)core::response::Answer(w, 404, Errors);
}
// [/guide:answer-not-found]
// The failures that the wire cases' handlers were given, by request target.
class Failures {
 public:
  void Add(const std::string& target, const Status& s) {
    std::lock_guard lock(mutex_);
    if (!s.ok()) byTarget_[target] = s.error();
  }
  std::string Of(const std::string& target) {
    std::lock_guard lock(mutex_);
    return byTarget_.count(target) ? byTarget_[target] : "";
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> byTarget_;
};

// Answers each path as its case asks, in a request scope as an entry handler does.
platform::http::Handler listAnswers(Failures& failures) {
  return [&failures](ResponseWriter& w, Request& r) {
    core::scope::RequestScope scope(w, r);
    const List& list = seven;
    if (r.path == "/create") return CreateList(w, r);
    if (r.path == "/missing") return MissingList(w, r);
    if (r.path == "/unwritable")
      return failures.Add(r.path, core::response::Answer(201, Failing{}));
    const std::map<std::string, std::function<Status()>> answers = {
        {"/empty",
         [&] {
           return core::response::Answer(204, list, {{"X-List", "7"}});
         }},
        {"/same",
         [&] {
           return core::response::Answer(304, list, {{"ETag", "\"v7\""}});
         }},
        {"/status", [&] { return core::response::Answer(1000, list); }},
        {"/split",
         [&] {
           return core::response::Answer(201, list, {{"Location", "/a\r\nSet-Cookie: id=1"}});
         }},
    };
    failures.Add(r.path, answers.at(r.path)());
  };
}

std::string wire(const std::string& head, const std::string& body) {
  return head + "Date: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Each answer as a client reads it off the wire, byte for byte, and the failure its handler got.
TEST(ResponseAnswer, ThroughTheServer) {
  Failures failures;
  RunningServer server(listAnswers(failures));
  ASSERT_TRUE(server.Ready()) << server.Failure();
  const std::string missing =
      R"({"errors":[{"type":"invalid_parameter","parameter":"id","message":"no list has this id"}]})";
  const std::string unwritable =
      R"({"errors":[{"type":"internal_error","message":"the answer could not be written"}]})";
  const std::string nothingWritten = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
  const struct {
    const char* name;
    std::string method;
    std::string path;
    std::string want;
    std::string failure;
  } cases[] = {
      {"201 with where it lives", "POST", "/create",
       wire("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nLocation: /lists/7\r\n",
            sevenJson),
       ""},
      {"HEAD gets the header of the same answer", "HEAD", "/create",
       "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nLocation: /lists/7\r\n"
       "Date: <date>\r\nContent-Length: " +
           std::to_string(sevenJson.size()) + "\r\n\r\n",
       ""},
      {"204 without a body", "DELETE", "/empty",
       "HTTP/1.1 204 No Content\r\nX-List: 7\r\nDate: <date>\r\n\r\n", ""},
      {"304 without a body", "GET", "/same",
       "HTTP/1.1 304 Not Modified\r\nEtag: \"v7\"\r\nDate: <date>\r\n\r\n", ""},
      {"404 with an error list", "GET", "/missing",
       wire("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n", missing), ""},
      {"a body that does not encode", "POST", "/unwritable",
       wire("HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n", unwritable),
       "response: the answer's body did not encode: json: cannot encode this value"},
      {"a refused status writes nothing", "GET", "/status", nothingWritten,
       "response: invalid status 1000"},
      {"a refused field value writes nothing", "POST", "/split", nothingWritten,
       R"(response: invalid header field value for "Location")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool head = c.method == "HEAD";
    auto r = RoundTripOnce(server.Port(), c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n",
                           head);
    ASSERT_TRUE(r);
    EXPECT_EQ(WithoutDate(*r), c.want);
    EXPECT_EQ(failures.Of(c.path), c.failure);
  }
}

TEST(RequestHolder, MethodOfTheRequestSet) {
  Request post;
  post.method = "POST";
  core::request::SetRequest(post);
  EXPECT_EQ(core::request::Method(), "POST");
  Request get;
  get.method = "GET";
  core::request::SetRequest(get);
  EXPECT_EQ(core::request::Method(), "GET");
}

// Requests served at once on two threads each see their own request and writer.
TEST(Holders, PerThread) {
  constexpr int threadCount = 2;
  const std::string methods[threadCount] = {"POST", "DELETE"};
  std::string seen[threadCount];
  Recorder writers[threadCount];
  std::latch bothSet(threadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      Request r;
      r.method = methods[t];
      core::request::SetRequest(r);
      core::response::SetResponseWriter(writers[t]);
      bothSet.arrive_and_wait();
      seen[t] = core::request::Method();
      Errors errors;
      errors.InternalError(seen[t]);
      core::response::JSON(errors);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < threadCount; ++t) {
    EXPECT_EQ(seen[t], methods[t]);
    expectJsonAnswer(writers[t],
                     R"({"errors":[{"type":"internal_error","message":")" + methods[t] + R"("}]})");
  }
}

// Whether the calling thread's holders are both unset: Method and JSON each throw.
bool holdersUnset() {
  bool methodThrew = false;
  bool jsonThrew = false;
  try {
    core::request::Method();
  } catch (const std::logic_error&) {
    methodThrew = true;
  }
  try {
    core::response::JSON(Errors{});
  } catch (const std::logic_error&) {
    jsonThrew = true;
  }
  return methodThrew && jsonThrew;
}

TEST(Holders, UnsetOnAFreshThreadIsAFault) {
  bool unset = false;
  std::thread fresh([&] { unset = holdersUnset(); });
  fresh.join();
  EXPECT_TRUE(unset);
}

// A request served in a scope leaves nothing behind on its thread, whether its handling
// returned or threw: the holders must not point at a request and a writer that are gone.
TEST(Holders, AScopeUnbindsBothWhenItsRequestEnds) {
  const std::vector<std::pair<const char*, bool>> endings = {{"returned", false}, {"threw", true}};
  for (const auto& [ending, throws] : endings) {
    SCOPED_TRACE(ending);
    bool boundInside = false;
    bool unsetAfter = false;
    std::thread server([&, fails = throws] {
      try {
        Recorder w;
        Request r;
        r.method = "PATCH";
        core::scope::RequestScope scope(w, r);
        boundInside = core::request::Method() == "PATCH";
        if (fails) throw std::runtime_error("handler failed");
      } catch (const std::runtime_error&) {
      }
      unsetAfter = holdersUnset();
    });
    server.join();
    EXPECT_TRUE(boundInside);
    EXPECT_TRUE(unsetAfter);
  }
}

// A scope opened inside another hands the outer request back when it ends, not an unset holder.
TEST(Holders, AnInnerScopeGivesBackTheOuterRequest) {
  Recorder outerWriter;
  Request outer;
  outer.method = "GET";
  core::scope::RequestScope outerScope(outerWriter, outer);
  {
    Recorder innerWriter;
    Request inner;
    inner.method = "DELETE";
    core::scope::RequestScope innerScope(innerWriter, inner);
    EXPECT_EQ(core::request::Method(), "DELETE");
  }
  EXPECT_EQ(core::request::Method(), "GET");
  Errors errors;
  errors.InternalError("outer");
  core::response::JSON(errors);
  expectJsonAnswer(outerWriter, R"({"errors":[{"type":"internal_error","message":"outer"}]})");
}

}  // namespace
