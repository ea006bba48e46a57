// End to end on the real talvero-api binary: with a distinctive database password, caller
// tokens, user tokens, a password in the user-data address and a token that a broken answer
// echoes back, the faults and failures of the service's life leave none of them on its
// standard output or standard error, in any encoding a reader could undo.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/text/text.h"
#include "support/app.h"
#include "support/client.h"
#include "support/mariadb.h"
#include "support/ports.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Answer;
using tests::support::AuthLine;
using tests::support::Client;
using tests::support::ClosedPort;
using tests::support::EmptyAnswer;
using tests::support::FormPost;
using tests::support::Get;
using tests::support::LogMessages;
using tests::support::Response;
using tests::support::RoundTripOnce;
using tests::support::Service;
using tests::support::User;
using tests::support::UserDataFaults;
using tests::support::UserDataService;
using tests::support::WithoutDate;

// Each secret holds a long run of letters and digits that nothing else prints, and characters
// that each encoding writes in a way of its own.
const std::string dbPassword = "dbpw7x9qz";  // the form of the deployment's: 9 of [a-z0-9]
const std::string wrongDbPassword = "wrpw4k8vj";
const std::string callerToken = R"(K9callerSECRETq2"\/+%=&Zx7w)";
const std::string echoedToken = R"(E3echoedTOKENw8"\/+%=&Qm4)";
const std::string urlPassword = "U5addressPASSWORDv1";
const User carla{"31",
                 "carla@example.com",
                 "Carla Reis",
                 "carla",
                 R"(T6userTOKENp0"\/+%=&Lk9)",
                 R"(R2urlTOKENh5"\/+%=&Nb3)",
                 "",
                 "pt"};

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR, dbPassword);

constexpr std::size_t maxBody = 1 << 20;

std::string percentEscaped(const std::string& s, bool upper) {
  static constexpr char upperDigits[] = "0123456789ABCDEF", lowerDigits[] = "0123456789abcdef";
  const char* digits = upper ? upperDigits : lowerDigits;
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += {'%', digits[c >> 4], digits[c & 15]};
    }
  }
  return out;
}

std::string base64(const std::string& s) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) n |= static_cast<unsigned char>(s[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < s.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

std::string unquoted(const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); }

// The base64 text of `secret` wherever it starts in a longer text: at each of the three
// alignments, the characters that only its own bytes decide.
std::vector<std::string> base64Forms(const std::string& secret) {
  std::vector<std::string> out;
  for (std::size_t before = 0; before < 3; ++before) {
    const std::string text = base64(std::string(before, 'A') + secret);
    const std::size_t start = before == 0 ? 0 : 4;
    // The last group may hold bytes of what follows.
    if (text.size() >= start + 12) out.push_back(text.substr(start, text.size() - 4 - start));
  }
  return out;
}

// `secret` as it could stand in a line: plain, percent-escaped, JSON-escaped (by the service's
// writer and with "/" escaped too), quoted for a message, in base64, and each of its runs of
// eight letters and digits or more on its own.
std::vector<std::string> forms(const std::string& secret) {
  std::string slashEscaped;
  for (char c : unquoted(platform::json::Quote(secret))) {
    slashEscaped += c == '/' ? std::string("\\/") : std::string(1, c);
  }
  std::vector<std::string> out = {secret,
                                  percentEscaped(secret, true),
                                  percentEscaped(secret, false),
                                  unquoted(platform::json::Quote(secret)),
                                  slashEscaped,
                                  unquoted(platform::text::Quote(secret))};
  for (std::string& encoded : base64Forms(secret)) out.push_back(std::move(encoded));
  std::string run;
  for (char c : secret + ' ') {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      run += c;
      continue;
    }
    if (run.size() >= 8) out.push_back(run);
    run.clear();
  }
  return out;
}

// Fails the test for each form of each secret found in `output`, case aside, naming where.
void expectNoSecret(const std::string& what, const std::string& output) {
  const std::string folded = platform::text::LowerAscii(output);
  for (const std::string& secret : {dbPassword, wrongDbPassword, callerToken, echoedToken,
                                    urlPassword, carla.token, carla.urlToken}) {
    for (const std::string& form : forms(secret)) {
      const std::size_t at = folded.find(platform::text::LowerAscii(form));
      EXPECT_EQ(at, std::string::npos)
          << what << " shows " << form << " (a form of " << secret << ") in:\n"
          << output.substr(at == std::string::npos ? 0 : at - std::min<std::size_t>(at, 200), 400);
    }
  }
}

std::string answerOf(const std::optional<Response>& response) {
  return response ? WithoutDate(*response) : "no answer";
}

// The address of `userData` with a user name and password in it.
std::string withPassword(const std::string& endpoint) {
  return "http://svc:" + urlPassword + "@" + endpoint.substr(std::string("http://").size());
}

std::vector<std::string> settings(const std::string& userDataUrl, const std::string& password) {
  return {"TALVERO_HOST=127.0.0.1",
          "TALVERO_DB_PORT=" + std::to_string(database->Server().Port()),
          "TALVERO_DB_PASSWORD=" + password,
          "TALVERO_USER_DATA_URL=" + userDataUrl,
          "TALVERO_CURL_TIMEOUT=2",
          "TALVERO_CURL_MAX_BODY=" + std::to_string(maxBody)};
}

// Every output of `api`, the line that reported its port included.
std::string everything(Service& api) { return api.Program().Stdout() + api.Program().Stderr(); }

TEST(Secrets, NoFaultOrFailureShowsAPasswordOrAToken) {
  ASSERT_EQ(database->Server().Password(), dbPassword);
  UserDataService userData;
  userData.SetUser(callerToken, carla);
  const std::string address = withPassword(userData.Endpoint());
  Service api(TALVERO_API_BINARY, settings(address, dbPassword));
  ASSERT_TRUE(api.Ready()) << api.Failure();
  const std::size_t errStart = api.Program().Stderr().size();

  // The lookup that finds Carla, every misbehaving answer, each with a caller token of its own.
  EXPECT_EQ(answerOf(RoundTripOnce(api.Port(), Get("/found", AuthLine(callerToken)))), Answer);
  std::size_t logLines = 0;
  const auto faults =
      UserDataFaults("http://svc:***@" + userData.Server().HostPort() + "/api/sign/user_data",
                     carla, echoedToken, maxBody);
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const std::string token = callerToken + "-" + std::to_string(i);
    userData.Set(token, faults[i].reply);
    EXPECT_EQ(answerOf(RoundTripOnce(api.Port(), Get("/fault", AuthLine(token)))), Answer)
        << faults[i].name;
    logLines += faults[i].logLines;
  }
  // A form that fails, and callers that leave halfway, all with a token.
  EXPECT_EQ(answerOf(RoundTripOnce(api.Port(), FormPost("/form", "a=%zz", AuthLine(callerToken)))),
            EmptyAnswer);
  const std::string post = FormPost("/half", std::string(40, 'a'), AuthLine(callerToken));
  for (const std::string& half : {post.substr(0, 60), post.substr(0, post.size() - 11)}) {
    Client leaving(api.Port());
    ASSERT_TRUE(leaving.Send(half));
  }
  // The database going away and coming back.
  ASSERT_TRUE(database->Server().Stop());
  EXPECT_EQ(answerOf(RoundTripOnce(api.Port(), Get("/gone", AuthLine(callerToken)))), Answer);
  ASSERT_TRUE(database->Server().Start());
  // The last request's own failure text ends standard output: everything before it is out.
  const std::string last = "ParseForm() err: invalid URL escape \"%zy\"";
  EXPECT_EQ(answerOf(RoundTripOnce(api.Port(), Get("/last?%zy", AuthLine(callerToken)))),
            EmptyAnswer);
  ASSERT_TRUE(api.Program().WaitForOutput(
      [&](const std::string& out, const std::string& err) {
        return out.find(last) != std::string::npos &&
               LogMessages(err.substr(errStart)).size() >= logLines;
      },
      30s))
      << everything(api);
  // What was shown is what the lookups did: Carla found, with her tokens left out.
  EXPECT_NE(api.Stdout().find(tests::support::Printed(&carla)), std::string::npos) << api.Stdout();
  EXPECT_EQ(LogMessages(api.Program().Stderr().substr(errStart)).size(), logLines) << api.Stderr();
  // A caller that left may still be served after the last answer; once the process has ended,
  // all it printed and logged is out.
  EXPECT_EQ(api.Program().Stop(), 0);
  expectNoSecret("the service", everything(api));
}

TEST(Secrets, AWrongDatabasePasswordAndAServiceDownShowNeither) {
  const std::string downBody =
      R"({"errors":[{"type":"internal_error","message":"Conexão com a base de dados falhou!"}]})";
  ClosedPort down;
  const std::string address = "http://svc:" + urlPassword +
                              "@127.0.0.1:" + std::to_string(down.Port()) + "/api/sign/user_data";
  Service refused(TALVERO_API_BINARY, settings(address, wrongDbPassword));
  Service unreachable(TALVERO_API_BINARY, settings(address, dbPassword));
  ASSERT_TRUE(refused.Ready()) << refused.Failure();
  ASSERT_TRUE(unreachable.Ready()) << unreachable.Failure();
  const std::size_t errStart = unreachable.Program().Stderr().size();
  auto refusedAnswer = RoundTripOnce(refused.Port(), Get("/r", AuthLine(callerToken)));
  ASSERT_TRUE(refusedAnswer);
  EXPECT_EQ(refusedAnswer->body, downBody);
  EXPECT_EQ(answerOf(RoundTripOnce(unreachable.Port(), Get("/u", AuthLine(callerToken)))), Answer);
  // The failed send, logged by the call and by the lookup, names the address with its password
  // masked.
  const std::string shown = "Post http://svc:***@127.0.0.1:" + std::to_string(down.Port());
  ASSERT_TRUE(unreachable.Program().WaitForOutput(
      [&](const std::string&, const std::string& err) {
        return LogMessages(err.substr(errStart)).size() >= 2;
      },
      10s));
  const auto log = LogMessages(unreachable.Program().Stderr().substr(errStart));
  EXPECT_EQ(log.size(), 2u);
  for (const std::string& line : log) {
    EXPECT_EQ(line.rfind(shown, 0), 0u) << line;
  }
  // Once both have ended, all they printed and logged is out.
  EXPECT_EQ(refused.Program().Stop(), 0);
  EXPECT_EQ(unreachable.Program().Stop(), 0);
  expectNoSecret("the service whose login is refused", everything(refused));
  expectNoSecret("the service whose user-data service is down", everything(unreachable));
}

}  // namespace
