/*
 * Builds the exact requests, answers and printed text that end-to-end tests send or compare, and
 * runs a stand-alone user-data service for them. The service's JSON and the expected print are
 * both made from one User, so a test can set a record and check what comes out. A request reaches
 * answer, which looks up its Auth value in the map that Set fills; a mutex guards that map.
 * UserDataFaults pairs broken replies with the log text expected for each.
 */
#include "support/app.h"

#include <algorithm>
#include <utility>

#include "platform/json/json.h"
#include "support/curl_fixture.h"
#include "support/logs.h"

namespace tests::support {

const std::string AnswerBody =
    R"({"errors":[{"type":"invalid_parameter","parameter":"username","message":"Usuário não disponível"},)"
    R"({"type":"internal_error","message":"Ocorreu um erro interno"},)"
    R"({"type":"action_forbidden","message":"Ocorreu um erro interno2"}]})";

// The length counts bytes, not characters: the body has 226 characters, and three accented letters
// take two bytes each in UTF-8, which makes 229. Change it together with AnswerBody, which must
// stay defined above this string because it is read during static initialization.
const std::string Answer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: "
    "229\r\n\r\n" +
    AnswerBody;

const std::string EmptyAnswer = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";

std::string Closing(std::string answer) {
  // The offset skips the CRLF that ends the last field, so the new line lands just before the
  // blank line. The answer must therefore contain a blank line.
  return answer.insert(answer.find("\r\n\r\n") + 2, "Connection: close\r\n");
}

std::string Get(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

std::string FormPost(const std::string& target, const std::string& body,
                     const std::string& headers) {
  // Content-Length comes from the body's size in bytes, so `headers` must not bring one of its
  // own.
  return "POST " + target +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string AuthLine(const std::string& token) { return "Auth: " + token + "\r\n"; }

std::vector<std::string> LogMessages(std::string_view stderrText) {
  std::vector<std::string> messages;
  while (!stderrText.empty()) {
    // Without a line feed find gives npos, and the minimum falls back to the last character, so an
    // unfinished last line is still taken. For "a\nb" the lines are "a\n" and then "b".
    const std::size_t end = std::min(stderrText.find('\n'), stderrText.size() - 1);
    std::string_view line = stderrText.substr(0, end + 1);
    stderrText.remove_prefix(end + 1);
    std::string message = LogMessage(line).value_or(std::string(line));
    // Takes off one line feed at most; an empty line stays in the result as an empty message.
    if (!message.empty() && message.back() == '\n') message.pop_back();
    messages.push_back(std::move(message));
  }
  return messages;
}

bool MadeOfPieces(std::string text, std::vector<std::string> pieces) {
  // Longest first, so that no piece is taken out of a longer one.
  std::sort(pieces.begin(), pieces.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // With the pieces "a" and "ab", the text "aba" loses "ab" first and then "a", and matches.
  // Taking "a" first would leave "ba", where "ab" is not found. A piece listed twice must occur
  // twice.
  for (const std::string& piece : pieces) {
    const std::size_t at = text.find(piece);
    if (at == std::string::npos) return false;
    text.erase(at, piece.size());
  }
  return text.empty();
}

std::string UserJson(const User& user) {
  platform::json::Writer out;
  out.BeginObject();
  // Pointers avoid copying the strings, and the order of this table is the order of the keys in
  // the record.
  const std::pair<const char*, const std::string*> fields[] = {
      {"id_user", &user.id},        {"email", &user.email},       {"name", &user.name},
      {"username", &user.username}, {"token", &user.token},       {"url_token", &user.urlToken},
      {"avatar", &user.avatar},     {"language", &user.language},
  };
  for (const auto& [key, value] : fields) {
    out.Key(key);
    out.String(*value);
  }
  out.Key("errors");
  out.BeginArray();
  out.EndArray();
  out.EndObject();
  return out.Text();
}

std::string UserLine(const User& user) {
  return "&{UserId:" + user.id + " Email:" + user.email + " Name:" + user.name +
         " Username:" + user.username + " Token: UrlToken: Avatar:" + user.avatar +
         " Language:" + user.language + " Errors:[]}\n";
}

std::vector<std::string> Prints(const User* found) {
  // The name has no line feed of its own, so Printed(nullptr) gives "Quorrin<nil>\nfalse\n".
  if (found == nullptr) return {"Quorrin", "<nil>\n", "false\n"};
  return {"Quorrin", UserLine(*found), "true\n"};
}

std::string Printed(const User* found) {
  std::string out;
  for (const std::string& piece : Prints(found)) out += piece;
  return out;
}

std::vector<UserDataFault> UserDataFaults(const std::string& endpoint, const User& user,
                                          const std::string& echo, std::size_t maxBody) {
  const std::string post = "Post " + endpoint + ": ";
  const std::string record = UserJson(user);
  const std::string quoted = platform::json::Quote(echo);
  // A whole record, cut short and sent as gzip, and one whose deflate data is damaged (a block
  // type that does not exist).
  const std::string gzipped = Gzip(record + std::string(4000, ' '));
  std::string damaged = gzipped;
  // zlib's plain gzip header is 10 bytes long, so index 10 is the first deflate byte. Its bits 1
  // and 2 hold the block type, and both set is the reserved value 3.
  damaged[10] = '\xff';
  std::vector<std::pair<std::string, std::string>> shortLines, longLines;
  for (int i = 0; i < 10000; ++i) {
    shortLines.emplace_back("X-Line-" + std::to_string(i), "v");
    // The values alone come to 10,000 × 1,100 = 11,000,000 bytes, more than 10 MiB (10,485,760),
    // while the short lines stay far below 300 KiB.
    longLines.emplace_back("X-Line-" + std::to_string(i), std::string(1100, 'h'));
  }
  // Promises 100 bytes more than the record and sends only half of it, so the connection always
  // ends inside the body.
  const std::string partial =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(record.size() + 100) + "\r\n\r\n" +
      record.substr(0, record.size() / 2);
  // Values follow the field order of UserDataFault, and `requests` stays 1 where a row leaves it
  // out. The bomb packs 16 times the bound into a small body, so it tests that unpacked bytes are
  // counted. Cutting 12 bytes removes the 8-byte gzip trailer and the last 4 bytes of deflate
  // data.
  return {
      {"never answering", Reply{"", Reply::Then::Hang}, false, 2, post, "timed out"},
      {"reset in the middle of the body", Reply{partial, Reply::Then::Reset}, false, 1, post,
       "reset"},
      {"closed in the middle of the body", Reply{partial, Reply::Then::Close}, false, 1, post, ""},
      {"a body that is not gzip", Respond(200, record, {{"Content-Encoding", "gzip"}}), false, 1,
       post + "gzip: invalid header", ""},
      {"a damaged gzip stream", Respond(200, damaged, {{"Content-Encoding", "gzip"}}), false, 1,
       post + "gzip: invalid block type", ""},
      {"a gzip stream cut short",
       Respond(200, gzipped.substr(0, gzipped.size() - 12), {{"Content-Encoding", "gzip"}}), false,
       1, post + "unexpected EOF", ""},
      {"a gzip bomb",
       Respond(200, Gzip(std::string(16 * maxBody, '0')), {{"Content-Encoding", "gzip"}}), false, 1,
       post + "response body exceeds " + std::to_string(maxBody) + " bytes", ""},
      {"a body past the bound", Respond(200, record + std::string(maxBody, ' ')), false, 1,
       post + "response body exceeds " + std::to_string(maxBody) + " bytes", ""},
      {"a record in a gzip transfer coding",
       RespondChunked(200, Gzip(record), {{"Transfer-Encoding", "gzip, chunked"}}), false, 2,
       post + "unsupported transfer encoding: \"gzip, chunked\"", ""},
      {"redirecting for ever", Redirect(302, "/loop"), false, 2,
       "Post /loop: stopped after 10 redirects", "", 10},
      {"10,000 header lines", Respond(200, record, shortLines), true, 0, "", ""},
      // The header block's bound: libcurl's own (300 KiB in Debian's build) comes before the
      // call's 10 MiB, with a message of its own.
      {"10,000 header lines of 1 KiB", Respond(200, record, longLines), false, 2, post, "headers"},
      {"an HTML page", Respond(500, "<html><body>" + echo + "</body></html>"), false, 1,
       "invalid character '<' looking for beginning of value", ""},
      {"a number in a text field", Respond(200, R"({"id_user":7,"token":)" + quoted + "}"), false,
       1, "", "id_user"},
      {"a record cut short", Respond(200, R"({"token":)" + quoted.substr(0, quoted.size() - 1)),
       false, 1, "unexpected end of JSON input", ""},
      {"an unknown token", Respond(401, R"({"errors":[{"message":)" + quoted + "}]}"), false, 0, "",
       ""},
  };
}

// The callback keeps `this`, so the service must stay at one address while its peer runs.
UserDataService::UserDataService() : peer_([this](const Received& r) { return answer(r); }) {}

void UserDataService::Set(const std::string& token, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[token] = std::move(reply);
}

void UserDataService::SetUser(const std::string& token, const User& user) {
  // Leaves the locking to Set; the mutex is not recursive, so holding it here would deadlock.
  Set(token, Respond(200, UserJson(user)));
}

std::size_t UserDataService::RequestsWith(const std::string& token) const {
  const auto requests = peer_.Requests();
  // A request without the header equals no token here, not even an empty one, whereas answer looks
  // such a request up under "".
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(),
                    [&](const Received& r) { return r.Header("Auth") == token; }));
}

Reply UserDataService::answer(const Received& request) {
  const std::string token = request.Header("Auth").value_or("");
  std::lock_guard<std::mutex> lock(mutex_);
  // The reply is copied before the lock is released, so a Set running at the same time cannot
  // change it halfway.
  if (auto it = replies_.find(token); it != replies_.end()) return it->second;
  return Respond(200, R"({"errors":[{"type":"not_found","message":"no such token"}]})");
}

}  // namespace tests::support
