// End to end on the real talvero-api binary with its standard output on a pipe that the test
// holds: a reader that stays but stops reading stalls no request, and the prints dropped
// meanwhile are told in the log once the pipe is read again; a reader that goes away kills
// nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fmt/fmt.h"
#include "support/client.h"
#include "support/demo.h"
#include "support/mariadb.h"
#include "support/outputs.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Client;
using tests::support::Service;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

const std::string& answerBody = tests::support::AnswerBody;
// What one request prints, with and without a caller the user-data service knows.
const std::string& brunoLine = tests::support::BrunoLine;
constexpr int printsPerRequest = 3;  // the name, the user (or "<nil>"), true (or false)

// The last request's failure text: once it is out, so is everything printed before it.
const std::string lastTarget = "/last?%zz";
const std::string lastPrint = "ParseForm() err: invalid URL escape \"%zz\"";

std::string request(const std::string& target, bool auth) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + (auth ? "Auth: demo-token-bruno\r\n" : "") +
         "\r\n";
}

// A pipe for the service's standard output, with room for 4 KiB only; the test holds the read
// end.
struct OutputPipe {
  OutputPipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    read = ends[0];
    write = ends[1];
  }
  ~OutputPipe() {
    Close(read);
    Close(write);
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int read = -1;
  int write = -1;
};

// Sends `count` requests over `connections` keep-alive connections at once, every other one
// with "Auth" when `auth`; returns how many got the application's answer. A connection whose
// request goes unanswered sends no more.
int answered(int port, int count, int connections, bool auth) {
  std::atomic<int> next{0}, good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      Client client(port);
      for (int i; (i = next++) < count;) {
        auto response = client.RoundTrip(request("/p", auth && i % 2 == 0));
        if (!response) return;  // a stalled request ends its connection's share
        if (response->body == answerBody) good++;
      }
    });
  }
  for (std::thread& c : clients) c.join();
  return good.load();
}

int occurrences(const std::string& text, const std::string& piece) {
  int n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

// One demo user-data service for the suite; each test starts its own API on a pipe of its own.
class StandardOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { userData_ = tests::support::StartDemoUserData(); }
  static void TearDownTestSuite() { userData_.reset(); }
  void SetUp() override { ASSERT_TRUE(userData_->Ready()) << userData_->Failure(); }

  // The API with its standard output on `out`'s write end, which only the API holds afterwards.
  // A short timeout: the one print that finds the stream stuck waits for it.
  static std::unique_ptr<Service> startApi(OutputPipe& out) {
    auto settings = database->Server().ServiceSettings();
    settings.push_back("TALVERO_USER_DATA_URL=" + tests::support::UserDataUrl(userData_->Port()));
    settings.push_back("TALVERO_STDOUT_TIMEOUT=0.05");
    auto api = std::make_unique<Service>(TALVERO_API_BINARY, settings, "TALVERO_PORT",
                                         std::vector<std::string>{}, out.write);
    OutputPipe::Close(out.write);
    return api;
  }

  static inline std::unique_ptr<Service> userData_;
};

TEST_F(StandardOutput, AReaderThatStopsReadingStallsNoRequestAndTheDropsAreToldOnceItReads) {
  OutputPipe out;
  // Full from the start, so the service's writer waits from its first print on.
  const int fillers = tests::support::Fill(out.write);
  auto api = startApi(out);
  ASSERT_TRUE(api->Ready()) << api->Failure();
  // Enough to fill the service's queue, without "Auth"; then more, half of them with "Auth",
  // while the stream stays stuck.
  const int filling = static_cast<int>(platform::fmt::MaxQueuedPrints) / printsPerRequest + 1000;
  const int whileStuck = 200;
  EXPECT_EQ(answered(api->Port(), filling, 4, false), filling);
  EXPECT_EQ(answered(api->Port(), whileStuck, 4, true), whileStuck);

  const std::string dropped = " prints to standard output were dropped while it was not being read";
  std::string printed;
  {
    tests::support::Reader reader;
    reader.Start(out.read);
    EXPECT_TRUE(api->Program().WaitForStderr(dropped, 1min)) << api->Stderr();
    EXPECT_TRUE(tests::support::RoundTripOnce(api->Port(), request(lastTarget, false)));
    EXPECT_TRUE(reader.WaitFor(lastPrint));
    printed = reader.Text();
    api->Program().Stop();  // ends the pipe, and so the reader
  }

  // The filler comes first; every print that went out after it is whole: the pieces account
  // for every byte.
  const std::string filler = std::string(tests::support::FillerLine);
  ASSERT_GT(fillers, 0);
  ASSERT_GE(printed.size(), fillers * filler.size());
  std::string filled;
  for (int i = 0; i < fillers; ++i) filled += filler;
  EXPECT_EQ(printed.substr(0, filled.size()), filled);
  printed.erase(0, filled.size());
  const int names = occurrences(printed, "Quorrin"), users = occurrences(printed, brunoLine),
            nils = occurrences(printed, "<nil>\n"), trues = occurrences(printed, "true\n"),
            falses = occurrences(printed, "false\n"), lasts = occurrences(printed, lastPrint);
  EXPECT_EQ(printed.size(), names * std::string("Quorrin").size() + users * brunoLine.size() +
                                nils * std::string("<nil>\n").size() + trues * 5 + falses * 6 +
                                lasts * lastPrint.size());
  EXPECT_EQ(lasts, 1);
  EXPECT_EQ(printed.substr(printed.size() - lastPrint.size()), lastPrint);
  const int received = names + users + nils + trues + falses + lasts;
  const int issued = (filling + whileStuck + 1) * printsPerRequest + 1;
  // One line tells how many were dropped: all that did not go out.
  const std::string log = api->Stderr();
  const std::regex report("fmt: (\\d+)" + dropped + "\n");
  std::vector<std::string> counts;
  for (std::sregex_iterator m(log.begin(), log.end(), report), end; m != end; ++m) {
    counts.push_back((*m)[1]);
  }
  EXPECT_EQ(counts, std::vector<std::string>{std::to_string(issued - received)}) << log;
  EXPECT_LT(received, issued);
}

TEST_F(StandardOutput, AReaderThatGoesAwayKillsNothing) {
  OutputPipe out;
  auto api = startApi(out);
  ASSERT_TRUE(api->Ready()) << api->Failure();
  OutputPipe::Close(out.read);  // each print's write now fails with EPIPE
  // One connection, one request after another: a death by a print would fail those after it.
  constexpr int requests = 100;
  EXPECT_EQ(answered(api->Port(), requests, 1, true), requests);
  EXPECT_TRUE(api->Program().Running()) << "exit code " << api->Program().ExitCode();
  EXPECT_EQ(api->Program().Stop(), 0) << "ended otherwise than by its orderly stop";
}

}  // namespace
