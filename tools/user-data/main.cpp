// talvero-user-data: a demo user-data service for local runs and end-to-end tests. It answers
// POST /api/sign/user_data with the record of the user whose token the "Auth" header carries,
// taken from a JSON data file that holds demo tokens only. See tools/user-data/README.md.
//
// Settings: TALVERO_USER_DATA_PORT (0 picks a free port) and TALVERO_USER_DATA_FILE (relative to
// the working directory), declared with their defaults below. Once it accepts connections it
// prints "talvero-user-data listening on 127.0.0.1:<port>" on standard output; SIGINT or SIGTERM
// stops it. Tokens are never logged or printed.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/fmt/fmt.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"
#include "platform/server/server.h"

namespace {

namespace json = platform::json;

constexpr std::string_view userDataPath = "/api/sign/user_data";

constexpr platform::env::Setting<platform::env::Port> portSetting{
    "TALVERO_USER_DATA_PORT", "its port; 0 picks a free port", 8082};
constexpr platform::env::Setting<platform::env::Text> fileSetting{
    "TALVERO_USER_DATA_FILE", "its data file, relative to the working directory",
    "tools/user-data/users.json"};

// Ends the start over a setting that does not parse: its line on standard error, status 1.
int refuse(const std::string& line) {
  platform::fmt::WriteAll(STDERR_FILENO, line + "\n");
  return 1;
}

// A user's entry in the data file.
struct User {
  std::string token, idUser, email, name, username, urlToken, avatar, language;
};

json::Record userRecord(User& u) {
  return {"user",
          {json::TextField("token", u.token), json::TextField("id_user", u.idUser),
           json::TextField("email", u.email), json::TextField("name", u.name),
           json::TextField("username", u.username), json::TextField("url_token", u.urlToken),
           json::TextField("avatar", u.avatar), json::TextField("language", u.language)}};
}

struct DataFile {
  std::vector<User> users;
};

json::Record dataFileRecord(DataFile& f) {
  return {"dataFile", {json::ListField("users", "user", f.users, userRecord)}};
}

// The users by token.
using UserTable = std::unordered_map<std::string, User>;

// Reads the data file: {"users": [{"token": "...", "id_user": "...", ...}, ...]}. Messages name
// the file and the entry or key, never a token.
UserTable loadUsers(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) platform::log::Fatal("user-data: cannot read the data file " + path);
  std::ostringstream content;
  content << file.rdbuf();

  DataFile data;
  if (const auto decoded = json::Decode(content.str(), dataFileRecord(data)); !decoded) {
    platform::log::Fatal("user-data: " + path + ": " + decoded.error());
  }
  if (data.users.empty()) platform::log::Fatal("user-data: " + path + ": no users");

  UserTable users;
  for (std::size_t i = 0; i < data.users.size(); ++i) {
    const std::string where = "user-data: " + path + ": users[" + std::to_string(i) + "]";
    std::string token = data.users[i].token;
    if (token.empty()) platform::log::Fatal(where + " has no token");
    if (!users.emplace(std::move(token), std::move(data.users[i])).second) {
      platform::log::Fatal(where + " repeats the token of an earlier entry");
    }
  }
  return users;
}

void writeJson(platform::http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

std::string recordJson(const User& u) {
  platform::json::Writer out;
  out.BeginObject();
  const std::pair<std::string_view, const std::string&> fields[] = {
      {"id_user", u.idUser},    {"email", u.email},       {"name", u.name},
      {"username", u.username}, {"token", u.token},       {"url_token", u.urlToken},
      {"avatar", u.avatar},     {"language", u.language},
  };
  for (const auto& [key, value] : fields) {
    out.Key(key);
    out.String(value);
  }
  out.Key("errors");
  out.BeginArray();
  out.EndArray();
  out.EndObject();
  return out.Text();
}

std::string forbiddenJson() {
  platform::json::Writer out;
  out.BeginObject();
  out.Key("errors");
  out.BeginArray();
  out.BeginObject();
  out.Key("type");
  out.String("action_forbidden");
  out.Key("parameter");
  out.String("");
  out.Key("message");
  out.String("Token inválido");
  out.EndObject();
  out.EndArray();
  out.EndObject();
  return out.Text();
}

void serveUserData(const UserTable& users, platform::http::ResponseWriter& w,
                   platform::http::Request& r) {
  if (r.path != userDataPath) {
    platform::http::Error(w, "404 page not found", 404);
    return;
  }
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    platform::http::Error(w, "405 method not allowed", 405);
    return;
  }
  const std::string token = r.headers.Get("Auth");
  const auto found = token.empty() ? users.end() : users.find(token);
  if (found == users.end()) {
    writeJson(w, 401, forbiddenJson());
    return;
  }
  writeJson(w, 200, recordJson(found->second));
}

}  // namespace

int main() {
  // The signals are taken by sigwait below, so every thread must have them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const platform::result::Result<int> port = portSetting.Read();
  if (!port) return refuse(port.error());
  const UserTable users = loadUsers(fileSetting.Read().value());

  platform::server::Server server(
      [&users](platform::http::ResponseWriter& w, platform::http::Request& r) {
        serveUserData(users, w, r);
      });
  if (auto listened = server.Listen("127.0.0.1:" + std::to_string(*port)); !listened) {
    platform::log::Fatal(listened.error());
  }
  std::cout << "talvero-user-data listening on 127.0.0.1:" << server.Port() << std::endl;

  platform::result::Status served;
  std::thread serving([&] {
    served = server.Serve();
    // Wake the main thread when serving ends by itself.
    if (!served) kill(getpid(), SIGTERM);
  });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Shutdown();
  serving.join();
  if (!served) {
    platform::log::Print(platform::log::Priority::error, served.error());
    return 1;
  }
  return 0;
}
