// End to end on the real talvero-api binary: the log's formats (text as it always was, journal
// with each line's priority in front) and the access log (one line per request once it is
// answered, its path escaped, never the query or a header value; none while it is off).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/app.h"
#include "support/client.h"
#include "support/mariadb.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::AuthLine;
using tests::support::ClosedPort;
using tests::support::FormPost;
using tests::support::Get;
using tests::support::RoundTripOnce;
using tests::support::Service;
using tests::support::UserDataService;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

const std::string& anaToken = tests::support::AnaToken;

std::vector<std::string> settings(const std::string& userData,
                                  const std::vector<std::string>& extra) {
  auto out = database->Server().ServiceSettings();
  out.push_back("TALVERO_USER_DATA_URL=" + userData);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The lines of `text`, each with its line feed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, next - at));
    at = next;
  }
  return out;
}

std::size_t accessLines(const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : linesOf(text)) n += line.find(" access: ") != std::string::npos;
  return n;
}

// One log line taken apart: its mark ("" in the text format), and its message after the stamp.
struct LogLine {
  std::string mark;
  std::string message;
};

std::optional<LogLine> parsed(const std::string& line) {
  static const std::regex shape(R"(^(<[0-7]>)?\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*\n)$)");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return std::nullopt;
  return LogLine{m.str(1), m.str(2)};
}

// Each format on a service whose user lookups fail (an error line each, from the call and from
// the lookup), then stopped (information lines): every line is the stamp and the message, with
// the priority's mark in front in the journal format and nothing in the text format; the access
// log, on in one row, is information; off, it writes nothing.
TEST(LogFormat, EachLineCarriesItsPriorityInTheJournalFormatAndNothingInText) {
  ClosedPort closed;
  const std::string hostPort = "127.0.0.1:" + std::to_string(closed.Port());
  const std::string unreachable = "http://" + hostPort + "/user";
  const struct {
    std::vector<std::string> env;
    std::string info, error;  // the marks expected
    bool accessLog;
  } cases[] = {
      {{}, "", "", false},
      {{"TALVERO_LOG_FORMAT=text"}, "", "", false},
      {{"TALVERO_LOG_FORMAT=journal"}, "<6>", "<3>", false},
      {{"TALVERO_LOG_FORMAT=journal", "TALVERO_ACCESS_LOG=1"}, "<6>", "<3>", true},
  };
  for (const auto& c : cases) {
    const std::string label = c.env.empty() ? "(unset)" : c.env.back();
    Service api(TALVERO_API_BINARY, settings(unreachable, c.env));
    ASSERT_TRUE(api.Ready()) << label << ": " << api.Failure();
    ASSERT_TRUE(RoundTripOnce(api.Port(), Get("/", AuthLine(anaToken)))) << label;
    // Once it has ended, everything it logged is in.
    api.Program().Stop();
    const std::vector<std::string> lines = linesOf(api.Program().Stderr());
    std::size_t errors = 0, infos = 0, access = 0;
    for (const std::string& line : lines) {
      const std::optional<LogLine> l = parsed(line);
      ASSERT_TRUE(l) << label << ": " << line;
      // The failed call's and the failed lookup's lines name the address.
      const bool isError = l->message.find(hostPort) != std::string::npos;
      if (isError) {
        EXPECT_EQ(l->mark, c.error) << label << ": " << line;
        ++errors;
      } else {
        EXPECT_EQ(l->mark, c.info) << label << ": " << line;
        ++infos;
      }
      access += l->message.rfind("access: ", 0) == 0;
    }
    EXPECT_EQ(errors, 2u) << label << ":\n" << api.Program().Stderr();
    // "listening on", "shutdown: stopping", "shutdown: done", and the access line when on.
    EXPECT_EQ(infos, c.accessLog ? 4u : 3u) << label << ":\n" << api.Program().Stderr();
    EXPECT_EQ(access, c.accessLog ? 1u : 0u) << label;
    if (c.accessLog) {
      EXPECT_NE(api.Program().Stderr().find("access: GET / 200 "), std::string::npos);
      EXPECT_NE(api.Program().Stderr().find("ms lookup=unreachable\n"), std::string::npos);
    }
  }
}

// Requests of each outcome, one at a time, each followed by its line: the fields in order, the
// path's outside bytes escaped so that it stays one line of the same fields, and neither the
// query nor a token anywhere in the log.
TEST(AccessLog, OneLinePerRequestWithItsFieldsAndNeitherQueryNorToken) {
  UserDataService userData;
  userData.SetUser(anaToken, tests::support::Ana);
  userData.Set("token-broken", tests::support::Respond(500, "not json"));
  Service api(TALVERO_API_BINARY, settings(userData.Endpoint(), {"TALVERO_ACCESS_LOG=1"}));
  ASSERT_TRUE(api.Ready()) << api.Failure();
  const std::string answer = std::to_string(tests::support::AnswerBody.size());
  const struct {
    std::string request;
    std::string line;  // the message, up to the duration, and what follows it
    std::string lookup;
  } cases[] = {
      {Get("/first?query-secret=1", AuthLine(anaToken)), "access: GET /first 200 " + answer, "ok"},
      {Get("/a%0Ab?x=1"), "access: GET /a\\x0ab 200 0", "none"},
      {Get("/%01%20x", AuthLine("token-unknown")), "access: GET /\\x01\\x20x 200 " + answer,
       "rejected"},
      {Get("/?a=%zz"), "access: GET / 200 0", "no_auth"},
      {Get("/b", AuthLine("token-broken")), "access: GET /b 200 " + answer, "undecodable"},
      {"HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n", "access: HEAD /h 200 0", "no_auth"},
      {FormPost("/p", "a=1", AuthLine(anaToken)), "access: POST /p 200 " + answer, "ok"},
  };
  std::size_t told = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(RoundTripOnce(api.Port(), c.request, c.request.rfind("HEAD", 0) == 0)) << c.request;
    ++told;
    ASSERT_TRUE(api.Program().WaitForOutput(
        [&](const std::string&, const std::string& err) { return accessLines(err) >= told; }, 10s))
        << c.request << api.Stderr();
  }
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(api.Stderr())) {
    if (line.find(" access: ") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), std::size(cases));
  static const std::regex duration(R"( [0-9]+\.[0-9]+ms lookup=)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::optional<LogLine> l = parsed(lines[i]);
    ASSERT_TRUE(l) << lines[i];
    EXPECT_EQ(l->mark, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l->message, m, duration)) << lines[i];
    EXPECT_EQ(m.prefix().str(), cases[i].line);
    EXPECT_EQ(m.suffix().str(), cases[i].lookup + "\n");
  }
  const std::string err = api.Program().Stderr();
  for (const std::string& secret : {std::string("query-secret"), std::string("x=1"), anaToken,
                                    std::string("token-unknown"), std::string("token-broken")}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " is in the log:\n" << err;
  }
}

}  // namespace
