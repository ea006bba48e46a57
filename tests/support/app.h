// What the end-to-end tests of the application share: its fixed answer, requests for it, the
// messages of its log, what it prints for a user, and a loopback user-data service that answers
// each caller token with the reply a test chose, among them a table of answers that misbehave
// on purpose. A UserDataService is set up by one thread and then serves from its own threads.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/peer.h"

namespace tests::support {

// The application's answer body to every request whose form parses: the list of three errors.
extern const std::string AnswerBody;
// The whole answer with that body, its Date as WithoutDate (support/client.h) leaves it.
extern const std::string Answer;
// The whole answer to a request that no handler answered, such as one whose form fails.
extern const std::string EmptyAnswer;

// A whole answer as the service gives it when the connection ends after it (the client asked
// for that, or the service is stopping): "Connection: close" after the other fields.
std::string Closing(std::string answer);

// A GET of `target` with a Host and `headers`, each a whole line ending in CRLF.
std::string Get(const std::string& target, const std::string& headers = "");
// A POST of the form-encoded `body` to `target`, with `headers` as Get takes them.
std::string FormPost(const std::string& target, const std::string& body,
                     const std::string& headers = "");
// The line of an "Auth" header with `token`.
std::string AuthLine(const std::string& token);

// The messages of the log lines in `stderrText`, without their stamp and line feed; a line
// without the stamp is kept whole.
std::vector<std::string> LogMessages(std::string_view stderrText);
// Whether `text` is made of exactly `pieces`, each once, in any order and interleaving of
// whole pieces.
bool MadeOfPieces(std::string text, std::vector<std::string> pieces);

// A user record of the user-data service.
struct User {
  std::string id, email, name, username, token, urlToken, avatar, language;
};
// The user most end-to-end tests look up, and the caller token the user-data service knows
// her by.
inline const User Ana{"17", "ana@example.com", "Ana Lima", "ana", "tok-ana", "url-ana", "", "pt"};
inline const std::string AnaToken = "token-of-ana";
// The record as the user-data service sends it, with an empty "errors".
std::string UserJson(const User& user);
// What the application prints for the found user after the caller's name: the record with
// Token and UrlToken left empty, and a line feed.
std::string UserLine(const User& user);
// What the application prints for one request on the route, one piece a print: the caller's
// name, the record or "<nil>", and whether the lookup found it.
std::vector<std::string> Prints(const User* found);
// Those pieces one after another.
std::string Printed(const User* found);

// One misbehaving answer of the user-data service, and what the lookup makes of it.
struct UserDataFault {
  std::string name;
  Reply reply;
  bool found = false;        // the lookup still finds the user
  std::size_t logLines;      // 2 for a failed send (logged by the call and the lookup), else 1
  std::string logStart;      // the start of each log line's message
  std::string logHolds;      // and text each holds after that start
  std::size_t requests = 1;  // requests the user-data service gets for the lookup
};

// The table of misbehaving answers for a service whose endpoint is `endpoint` and whose
// outbound body bound is `maxBody`; `user` is the record the answers that still decode carry,
// and `echo` stands in every body they send (a token the service must not repeat).
std::vector<UserDataFault> UserDataFaults(const std::string& endpoint, const User& user,
                                          const std::string& echo, std::size_t maxBody);

// A user-data service on loopback that answers each "Auth" value with the reply set for it,
// and every other one with an answer whose "errors" says that no user was found.
class UserDataService {
 public:
  UserDataService();

  // Answers `token` with `reply` from now on; safe while the service serves.
  void Set(const std::string& token, Reply reply);
  // Answers `token` with `user`'s record.
  void SetUser(const std::string& token, const User& user);
  // The address the application posts to.
  std::string Endpoint() const { return peer_.Url("/api/sign/user_data"); }
  Peer& Server() { return peer_; }
  // The requests that carried `token`.
  std::size_t RequestsWith(const std::string& token) const;

 private:
  Reply answer(const Received& request);

  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  Peer peer_;  // last: its threads use the members above
};

}  // namespace tests::support
