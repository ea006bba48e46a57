#include "src/lib/auth/auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/server/server.h"
#include "platform/text/text.h"
#include "support/logs.h"
#include "support/server.h"

namespace src::lib::auth {
namespace {

using platform::http::Headers;
using platform::http::Request;
using platform::http::ResponseWriter;

constexpr const char* userDataPath = "/api/sign/user_data";

// What the user-data peer received in one request.
struct Received {
  std::string method;
  std::string target;
  std::vector<Headers::Field> headers;  // names in the case they arrived in
  std::string body;
};

// A user-data service on a loopback port, answering every request through `answer` and
// recording what it received. Serves on a thread of its own, stopped and joined on destruction.
class UserDataPeer {
 public:
  using answerFn = std::function<std::pair<int, std::string>(const Request&)>;

  UserDataPeer() : server_([this](ResponseWriter& w, Request& r) { serve(w, r); }) {
    EXPECT_TRUE(server_.Ready()) << server_.Failure();
  }

  std::string Endpoint() const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + userDataPath;
  }
  void Answer(int status, std::string body) {
    Answer([status, body](const Request&) { return std::make_pair(status, body); });
  }
  void Answer(answerFn answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(ResponseWriter& w, Request& r) {
    Received got{r.method, r.target, r.headers.Fields(), ""};
    got.body = platform::http::ReadAll(*r.body).value_or("");
    answerFn answer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(got));
      answer = answer_;
    }
    const auto [status, body] = answer(r);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  }

  std::mutex mu_;
  answerFn answer_ = [](const Request&) { return std::make_pair(200, std::string("{}")); };
  std::vector<Received> requests_;
  // Last, so that it serves only once the state above is made, and stops before it goes.
  tests::support::RunningServer server_;
};

// The message of a log line, without its stamp and line feed.
std::string message(const std::string& line) {
  const std::optional<std::string> m = tests::support::LogMessage(line);
  EXPECT_TRUE(m && !m->empty() && m->back() == '\n') << line;
  return m && !m->empty() ? m->substr(0, m->size() - 1) : line;
}

Request incoming(std::vector<Headers::Field> headers) {
  Request r;
  r.method = "GET";
  r.target = r.path = "/";
  for (auto& [name, value] : headers) r.headers.Add(name, value);
  r.body = std::make_shared<platform::http::StringBody>("");
  return r;
}

// A record with the given text fields set and the others empty.
UserData record(std::initializer_list<std::pair<std::string UserData::*, std::string>> fields) {
  UserData u;
  for (const auto& [member, value] : fields) u.*member = value;
  return u;
}

auto textFields(const UserData& u) {
  return std::tie(u.UserId, u.Email, u.Name, u.Username, u.Token, u.UrlToken, u.Avatar, u.Language);
}

class GetUserTest : public ::testing::Test {
 protected:
  void SetUp() override { Config({peer_.Endpoint()}); }
  void TearDown() override { Config({}); }

  UserDataPeer peer_;
  tests::support::LogCapture logs_;
};

TEST_F(GetUserTest, NoTokenSendsNothingAndLogsNothing) {
  const std::vector<std::vector<Headers::Field>> cases = {
      {},
      {{"Auth", ""}},
      {{"Authorization", "Bearer abc"}},
  };
  for (const auto& headers : cases) {
    const auto [user, ok] = GetUser(incoming(headers));
    EXPECT_FALSE(user.has_value());
    EXPECT_FALSE(ok);
  }
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(GetUserTest, ForwardsTheFirstAuthHeaderAsAuth) {
  struct ForwardCase {
    std::vector<Headers::Field> headers;
    std::string wantToken;
  };
  const std::vector<ForwardCase> cases = {
      {{{"Auth", "tok-1"}}, "tok-1"},
      {{{"auth", "tok-2"}}, "tok-2"},
      {{{"AUTH", "Tok 3=+&%"}}, "Tok 3=+&%"},
      {{{"Auth", "first"}, {"Auth", "second"}}, "first"},
      {{{"auth", "lower"}, {"Auth", "upper"}}, "lower"},
  };
  peer_.Answer(200, R"({"id_user":"7","errors":[]})");
  for (const auto& c : cases) {
    Request r = incoming(c.headers);
    r.body = std::make_shared<platform::http::StringBody>("a=1");
    const auto [user, ok] = GetUser(r);
    EXPECT_TRUE(ok) << c.wantToken;

    const std::vector<Received> requests = peer_.Requests();
    ASSERT_FALSE(requests.empty());
    const Received& got = requests.back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, userDataPath);
    EXPECT_EQ(got.body, "");
    std::vector<std::string> authValues;
    for (const auto& [name, value] : got.headers) {
      if (platform::text::EqualFold(name, "Auth")) {
        EXPECT_EQ(name, "Auth") << "the header name as it went out";
        authValues.push_back(value);
      }
      EXPECT_FALSE(platform::text::EqualFold(name, "Content-Type")) << "a POST without a body";
    }
    EXPECT_EQ(authValues, std::vector<std::string>{c.wantToken});

    // The lookup leaves the caller's body for the form parser.
    char buffer[8];
    EXPECT_EQ(r.body->Read(buffer, sizeof buffer).value_or(0), 3u);
  }
  EXPECT_EQ(peer_.Requests().size(), cases.size());
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(GetUserTest, RecordIsReturnedWhateverTheStatus) {
  for (const int status : {200, 201, 401, 404, 500, 503}) {
    peer_.Answer(status, R"({"id_user":"7","username":"ana","errors":[]})");
    const auto [user, ok] = GetUser(incoming({{"Auth", "demo"}}));
    ASSERT_TRUE(user.has_value()) << status;
    EXPECT_TRUE(ok);
    EXPECT_EQ(textFields(*user), textFields(UserData{"7", "", "", "ana", "", "", "", "", {}}));
    EXPECT_TRUE(user->Errors.empty());
  }
  EXPECT_TRUE(logs_.Lines().empty());
}

// The lookup's side of decoding: which answers give a user, and that a failed decoding is one
// log line with the decoder's message and never a value of the answer. The reader's own rules
// and messages are tested in json_test.cpp.
TEST_F(GetUserTest, DecodesTheAnswer) {
  struct DecodeCase {
    std::string name;
    std::string body;
    std::optional<UserData> want;  // the record when the lookup finds a user
    std::string wantLog;           // the one decoder message logged, or "" for none
  };
  const std::vector<DecodeCase> cases = {
      {"full record",
       R"({"id_user":"7","email":"a@x","name":"Ana","username":"ana","token":"answer-secret-1",
           "url_token":"answer-secret-2","avatar":"a.png","language":"pt","errors":[]})",
       UserData{"7", "a@x", "Ana", "ana", "answer-secret-1", "answer-secret-2", "a.png", "pt", {}},
       ""},
      {"empty object", "{}", record({}), ""},
      {"null", " \r\n\tnull \n", record({}), ""},
      {"errors null", R"({"username":"ana","errors":null})", record({{&UserData::Username, "ana"}}),
       ""},
      {"upper-case key", R"({"ID_USER":"8","UserName":"bo"})",
       record({{&UserData::UserId, "8"}, {&UserData::Username, "bo"}}), ""},
      {"unknown keys skipped", R"({"nick":{"a":[1]},"username":"ana"})",
       record({{&UserData::Username, "ana"}}), ""},

      {"errors with an item", R"({"id_user":"7","errors":[{"type":"t","message":"m"}]})",
       std::nullopt, ""},
      {"errors with a null item", R"({"errors":[null]})", std::nullopt, ""},

      {"empty body", "", std::nullopt, "unexpected end of JSON input"},
      {"HTML page", "<html><body>502 Bad Gateway</body></html>", std::nullopt,
       "invalid character '<' looking for beginning of value"},
      {"number for id_user", R"({"id_user":7})", std::nullopt,
       "json: cannot unmarshal number into field UserData.id_user of type string"},
      {"errors item field", R"({"errors":[{"type":5}]})", std::nullopt,
       "json: cannot unmarshal number into field apiError.errors.type of type string"},
      {"object for a text", R"({"token":{"v":"answer-secret-1"}})", std::nullopt,
       "json: cannot unmarshal object into field UserData.token of type string"},
      {"string at the top", R"("answer-secret-1")", std::nullopt,
       "json: cannot unmarshal string into value of type UserData"},
      {"array at the top", R"([{"id_user":"7"}])", std::nullopt,
       "json: cannot unmarshal array into value of type UserData"},
  };
  std::size_t wantLines = 0;
  for (const auto& c : cases) {
    peer_.Answer(200, c.body);
    const auto [user, ok] = GetUser(incoming({{"Auth", "caller-secret"}}));
    EXPECT_EQ(ok, c.want.has_value()) << c.name;
    EXPECT_EQ(user.has_value(), c.want.has_value()) << c.name;
    if (user && c.want) {
      EXPECT_EQ(textFields(*user), textFields(*c.want)) << c.name;
      EXPECT_TRUE(user->Errors.empty()) << c.name;
    }
    const std::vector<std::string> lines = logs_.Lines();
    if (!c.wantLog.empty()) ++wantLines;
    ASSERT_EQ(lines.size(), wantLines) << c.name;
    if (!c.wantLog.empty()) {
      EXPECT_EQ(message(lines.back()), c.wantLog) << c.name;
    }
  }
  for (const std::string& line : logs_.Lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// A user record is a few hundred bytes, and the lookup reads no more than 1 MiB of an answer: one
// that is longer fails like any call that fails while its answer is read (one log line, no
// record), while a record that is large but within the bound is decoded as ever.
TEST_F(GetUserTest, AnAnswerOverOneMebibyteIsAFailedCall) {
  const std::string start = R"({"id_user":"7","avatar":")", end = R"(","errors":[]})";
  struct BoundCase {
    std::string name;
    size_t bytes;  // the whole answer
    bool found;
  };
  const std::vector<BoundCase> cases = {
      {"500 KiB record", 500 << 10, true},
      {"2 MiB record", 2 << 20, false},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    const std::string avatar(c.bytes - start.size() - end.size(), 'a');
    peer_.Answer(200, start + avatar + end);
    const auto [user, ok] = GetUser(incoming({{"Auth", "caller-secret"}}));
    EXPECT_EQ(ok, c.found) << c.name;
    EXPECT_EQ(user.has_value(), c.found) << c.name;
    if (user) {
      EXPECT_EQ(user->Avatar, avatar) << c.name;
    }
    const std::vector<std::string> lines = logs_.Lines();
    if (c.found) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(message(lines[0]),
                "Post " + peer_.Endpoint() + ": response body exceeds 1048576 bytes");
    }
  }
}

TEST_F(GetUserTest, ServiceDownLogsTwoIdenticalLines) {
  // A port that was just open and is closed again refuses connections.
  std::string closed;
  {
    UserDataPeer gone;
    closed = gone.Endpoint();
  }
  Config({closed});
  const auto [user, ok] = GetUser(incoming({{"Auth", "caller-secret"}}));
  EXPECT_FALSE(user.has_value());
  EXPECT_FALSE(ok);

  const std::vector<std::string> lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(message(lines[0]).rfind("Post " + closed + ": ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("caller-secret"), std::string::npos);
}

TEST_F(GetUserTest, EmptyEndpointFailsAtSending) {
  Config({});
  const auto [user, ok] = GetUser(incoming({{"Auth", "caller-secret"}}));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(user.has_value());
  const std::vector<std::string> lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[0].find("caller-secret"), std::string::npos);
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(GetUserTest, ConcurrentLookupsGetTheirOwnRecords) {
  // The peer answers with the caller's token as the user name.
  peer_.Answer([](const Request& r) {
    return std::make_pair(200, R"({"username":")" + r.headers.Get("Auth") + R"(","errors":[]})");
  });
  constexpr int threads = 8, lookups = 5;
  std::vector<std::vector<std::string>> names(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &names] {
      for (int i = 0; i < lookups; ++i) {
        const auto [user, ok] = GetUser(incoming({{"Auth", "u" + std::to_string(t * 100 + i)}}));
        names[t].push_back(ok && user ? user->Username : "<none>");
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < lookups; ++i) EXPECT_EQ(names[t][i], "u" + std::to_string(t * 100 + i));
  }
  EXPECT_EQ(peer_.Requests().size(), static_cast<std::size_t>(threads * lookups));
}

}  // namespace
}  // namespace src::lib::auth
