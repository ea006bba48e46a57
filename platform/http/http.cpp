/*
 * Routes requests to handlers by host and path, and implements the header, context, body and path
 * operations around that. Registration appends pattern and handler pairs to a vector. Serving
 * cleans the path, sends a 301 when the path needs a final slash or cleaning, and otherwise runs
 * the best matching handler or replies 404. The replies built here set header fields first, then
 * the status, then the body, because header changes after the status are ignored. Matching returns
 * pointers into the vector, so registration has to be finished before serving starts.
 */
#include "platform/http/http.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/text/text.h"

namespace platform::http {

namespace {

// Whether `c` must be percent-encoded inside a URL path: everything but the unreserved
// characters and the sub-delimiters a path may carry plainly.
bool shouldEscapeInPath(unsigned char c) {
  if (text::IsAlpha(static_cast<char>(c)) || text::IsDigit(static_cast<char>(c))) return false;
  // "?" and "%" are absent from the list on purpose: left plain, a decoded "?" would start a query
  // and a decoded "%" would read as the start of an escape.
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Whether `s` is a URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool isScheme(std::string_view s) {
  return !s.empty() && text::IsAlpha(s[0]) && std::all_of(s.begin(), s.end(), [](char c) {
    return text::IsAlpha(c) || text::IsDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// "scheme://authority" of an absolute-form request target, "" for the usual origin form and
// for an opaque target ("h:tp://h/x" is the scheme "h" and no authority), whose path is empty:
// its redirect goes to the root itself, never back to the same text.
std::string absolutePrefix(std::string_view target) {
  std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || !isScheme(target.substr(0, scheme))) return {};
  std::size_t end = target.find_first_of("/?", scheme + 3);
  std::string prefix(target.substr(0, end));
  std::transform(prefix.begin(), prefix.begin() + static_cast<long>(scheme), prefix.begin(),
                 [](char c) { return text::LowerAscii(c); });
  return prefix;
}

// The multiplexer's own redirects: Location, and a small HTML body that older user agents
// show.
void redirect(ResponseWriter& w, const Request& r, const std::string& location) {
  Headers& h = w.Header();
  // Has to be read before the type is set below. A type that is already there suppresses both the
  // HTML type and the HTML body.
  bool hadType = h.Has("Content-Type");
  h.Set("Location", location);
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  // HEAD gets the same header fields as GET but no body. The location is escaped for HTML because
  // it can carry "&" and a raw query.
  if (!hadType && r.method == "GET") {
    w.Write("<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(301)) +
            "</a>.\n\n");
  }
}

// A type's name as its code spells it, for a message: "int", "std::string", "app::User".
std::string typeName(const std::type_info& type) {
  static const std::string longString = text::Demangle(typeid(std::string).name());
  constexpr std::string_view shortString = "std::string";
  std::string name = text::Demangle(type.name());
  // After a replacement the search resumes at the same position, so a type that names the string
  // several times has each one shortened.
  for (auto at = name.find(longString); at != std::string::npos; at = name.find(longString, at)) {
    // The long form ends in ">", so a closing ">" after it was set apart by a space.
    const bool spaced = name.compare(at + longString.size(), 2, " >") == 0;
    // Only the space is swallowed, the ">" after it stays: a vector of the long form followed by "
    // >" becomes "std::vector<std::string" and then ">".
    name.replace(at, longString.size() + (spaced ? 1 : 0), shortString);
  }
  return name;
}

using Entry = std::pair<std::string, Handler>;

const Handler* findPattern(const std::vector<Entry>& entries, std::string_view pattern) {
  for (const Entry& e : entries) {
    if (e.first == pattern) return &e.second;
  }
  return nullptr;
}

// The handler of the pattern equal to `key`, else of the longest subtree pattern ("/tree/")
// that `key` lies in.
const Handler* match(const std::vector<Entry>& entries, std::string_view key) {
  // An exact match wins over any subtree, and it also covers a key that is itself a subtree
  // pattern.
  if (const Handler* exact = findPattern(entries, key)) return exact;
  const Entry* best = nullptr;
  for (const Entry& e : entries) {
    // Reading the last character relies on patterns never being empty, which Multiplexer::Handle
    // enforces. A key shorter than the pattern gives a shorter substring and so does not match.
    if (e.first.back() != '/' || key.substr(0, e.first.size()) != e.first) continue;
    // For "/a/b/c", "/a/b/" beats "/a/". Two matches cannot tie, since prefixes of one key with
    // equal length are the same pattern, and patterns are unique.
    if (best == nullptr || e.first.size() > best->first.size()) best = &e;
  }
  return best == nullptr ? nullptr : &best->second;
}

// Whether the subtree "path/" is registered but "path" itself is not: the client is then sent
// to the subtree.
bool wantsSlash(const std::vector<Entry>& entries, const std::string& host,
                const std::string& path) {
  auto registered = [&](const std::string& p) { return findPattern(entries, p) != nullptr; };
  // An exact registration, with or without the host, rules out the redirect, so "/tree" and
  // "/tree/" can have separate handlers.
  if (path.empty() || path.back() == '/' || registered(path) || registered(host + path)) {
    return false;
  }
  return registered(path + "/") || registered(host + path + "/");
}

// The query part of a redirect target: kept as sent, including a lone "?".
std::string querySuffix(const Request& r) {
  // For "/a//b?" the raw query is empty, and only the target still shows that a "?" was sent.
  if (!r.rawQuery.empty() || r.target.find('?') != std::string::npos) return "?" + r.rawQuery;
  return {};
}

// The reason phrases of the registered status codes.
constexpr std::pair<int, std::string_view> statusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return text::EqualFold(f.first, name); });
  if (it == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  // The first match keeps its position in the field order but takes the new spelling of the name.
  it->first = std::move(name);
  it->second = std::move(value);
  // `name` has been moved from, so the comparison uses the stored copy. The view stays valid
  // because the removal starts one element later and leaves this one in place.
  std::string_view kept = it->first;
  auto first = it - fields_.begin() + 1;
  fields_.erase(std::remove_if(fields_.begin() + first, fields_.end(),
                               [&](const Field& f) { return text::EqualFold(f.first, kept); }),
                fields_.end());
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return text::EqualFold(f.first, name); }),
                fields_.end());
}

std::string Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    // A field with an empty value reads the same as a missing one; Has tells them apart.
    if (text::EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const Field& f : fields_) {
    if (text::EqualFold(f.first, name)) values.push_back(f.second);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return text::EqualFold(f.first, name); });
}

std::optional<std::string> Context::Value(std::string_view key) const {
  const Node* n = newest(key);
  // The type has to be checked before the cast, as the node holds an untyped pointer. On a
  // mismatch the search does not go on to an older string under the same key.
  if (n == nullptr || *n->type != typeid(std::string)) return std::nullopt;
  return *static_cast<const std::string*>(n->value);
}

Context Context::WithValue(std::string key, std::string value) const {
  // The current head becomes the parent of the new node, so this context and its copies do not see
  // the new pair.
  return with(std::make_shared<const Held<std::string>>(std::move(key), head_, std::move(value)));
}

const Context::Node* Context::newest(std::string_view key) const {
  // Raw pointers are enough for the walk: the head owns its parent, and so on down the chain. The
  // cost grows with the number of pairs.
  const Node* n = head_.get();
  while (n != nullptr && n->key != key) n = n->parent.get();
  return n;
}

result::Failure Context::notFound(std::string_view key, const Node* n,
                                  const std::type_info& wanted) {
  const std::string named = "context value " + text::Quote(key);
  // Callers come here for a missing pair or for a type mismatch, so a non-null node means the type
  // was wrong.
  if (n == nullptr) return result::Fail(named + " is not set");
  return result::Fail(named + " is of type " + typeName(*n->type) + ", not " + typeName(wanted));
}

Context Context::with(std::shared_ptr<const Node> head) const {
  Context next;
  next.head_ = std::move(head);
  return next;
}

result::Result<std::string> ReadAll(Body& body, std::size_t limit) {
  std::string data;
  char chunk[32 << 10];
  // Stopping at the limit looks the same to the caller as a body that ended there. A limit of 0
  // reads nothing.
  while (data.size() < limit) {
    // The loop condition keeps the subtraction above zero. With a limit of 40000, a first read
    // that fills 32768 bytes is followed by a request for at most 7232.
    const auto n = body.Read(chunk, std::min(sizeof chunk, limit - data.size()));
    // Bytes gathered before the failure are dropped.
    if (!n.ok()) return n.failure();
    if (*n == 0) break;
    data.append(chunk, *n);
  }
  return data;
}

result::Result<std::size_t> StringBody::Read(char* buffer, std::size_t n) {
  // The offset never passes the size, so the subtraction cannot wrap. Once all data is read the
  // count is 0, which is how a body signals its end.
  std::size_t count = std::min(n, data_.size() - offset_);
  std::memcpy(buffer, data_.data() + offset_, count);
  offset_ += count;
  return count;
}

Request Request::WithValue(std::string key, std::string value) const {
  // Naming the type selects the template overload; without it this method would call itself.
  return WithValue<std::string>(std::move(key), std::move(value));
}

bool Request::ProtoAtLeast(int major, int minor) const {
  // The minor version counts only when the majors are equal, so 2.0 is at least 1.1.
  return protoMajor > major || (protoMajor == major && protoMinor >= minor);
}

std::string_view StatusText(int status) {
  for (const auto& [code, text] : statusTexts) {
    if (code == status) return text;
  }
  return "";
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length set for some other body would not fit this one.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // The status fixes the header fields, so the changes above have to come first. Fields not
  // touched there are sent as the handler left them.
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

std::string CleanPath(std::string_view path) {
  // Lexical cleaning of a rooted path: every element is either skipped ("", "."), undoes the
  // element before it (".."), or is copied.
  std::string out = "/";
  std::size_t i = 0;
  // `out` starts and ends with "/" at each turn. "/a/./b//../c/" grows as "/a/", "/a/b/", back to
  // "/a/", then "/a/c/".
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // At the root there is no element to undo, so "/../a" gives "/a".
      if (out.size() > 1) {
        out.pop_back();  // the "/" after the last element
        // Cuts back to just after the previous slash: "/a/b" becomes "/a/".
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(element);
    out.push_back('/');
  }
  bool trailing = !path.empty() && path.back() == '/';
  // The loop leaves a slash at the end whether or not the input had one. The root keeps its only
  // slash.
  if (out.size() > 1 && !trailing) out.pop_back();
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // Expects a decoded path: the "%" of an existing escape would be encoded a second time.
    if (shouldEscapeInPath(c)) {
      out.push_back('%');
      text::AppendHex(out, c, 2, true);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

void Multiplexer::Handle(std::string pattern, Handler handler) {
  // The matching code reads a pattern's first and last characters, so an empty one must not get
  // in. All checks run before the vector changes, so a rejected call leaves it as it was.
  if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
  if (!handler) throw std::invalid_argument("http: nil handler");
  for (const auto& entry : entries_) {
    if (entry.first == pattern) {
      throw std::invalid_argument("http: multiple registrations for " + pattern);
    }
  }
  entries_.emplace_back(std::move(pattern), std::move(handler));
}

void Multiplexer::Serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.ProtoAtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }

  // CONNECT keeps the host as given and the path uncleaned, so it cannot reach the cleaning
  // redirect below, though it can still get the slash redirect.
  std::string host = r.method == "CONNECT" ? r.host : text::CutHostPort(r.host).host;
  std::string path = r.method == "CONNECT" ? r.path : CleanPath(r.path);
  // Tested on the cleaned path and before the cleaning redirect, so "//tree" goes to "/tree/" in
  // one step instead of passing through "/tree".
  if (wantsSlash(entries_, host, path)) {
    redirect(w, r, EscapePath(path + "/") + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
    return;
  }
  if (path != r.path) {
    redirect(w, r, absolutePrefix(r.target) + EscapePath(path) + querySuffix(r));
    return;
  }
  const Handler* handler = nullptr;
  bool hostPatterns = std::any_of(entries_.begin(), entries_.end(),
                                  [](const Entry& e) { return e.first.front() != '/'; });
  // Patterns with a host are tried first and win whatever their length: for host "h" and path
  // "/a/b", "h/" beats an exact "/a/b".
  if (hostPatterns) handler = match(entries_, host + path);
  if (handler == nullptr) handler = match(entries_, path);
  if (handler == nullptr) {
    Error(w, "404 page not found", 404);
    return;
  }
  (*handler)(w, r);
}

Multiplexer& DefaultMultiplexer() {
  // Built on the first call, so handlers can be registered from static initialisers in other
  // source files whatever their order.
  static Multiplexer mux;
  return mux;
}

void Handle(std::string pattern, Handler handler) {
  // Throws std::invalid_argument in the same cases as the member it forwards to.
  DefaultMultiplexer().Handle(std::move(pattern), std::move(handler));
}

}  // namespace platform::http
