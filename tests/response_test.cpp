#include "core/response/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/errorHandler/errorHandler.h"
#include "core/request/request.h"
#include "core/scope/scope.h"
#include "platform/json/value.h"
#include "support/recorder.h"

namespace {

using core::errorHandler::apiError;
using core::errorHandler::apiErrorParameter;
using core::errorHandler::Errors;
using platform::http::Request;
using tests::support::Recorder;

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
    std::thread server([&] {
      try {
        Recorder w;
        Request r;
        r.method = "PATCH";
        core::scope::RequestScope scope(w, r);
        boundInside = core::request::Method() == "PATCH";
        if (throws) throw std::runtime_error("handler failed");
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
