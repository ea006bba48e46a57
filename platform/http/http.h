/// \file
/// HTTP request and response types of the platform layer, and the default request multiplexer.
/// A Request and its ResponseWriter belong to the one connection thread that serves them; the
/// default multiplexer is filled during start-up and only read while requests are served.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/result/result.h"

namespace platform::http {

/// Header fields in arrival order; names keep the case they were given in and compare
/// without regard to case.
class Headers {
 public:
  /// One field: its name as given, and its value.
  using Field = std::pair<std::string, std::string>;

  /// Appends one more value for `name`.
  void Add(std::string name, std::string value);
  /// Replaces every value of `name` with `value`.
  void Set(std::string name, std::string value);
  /// Removes every value of `name`.
  void Del(std::string_view name);
  /// The first value of `name`, or "" when it is absent.
  std::string Get(std::string_view name) const;
  /// Every value of `name`, in arrival order.
  std::vector<std::string> Values(std::string_view name) const;
  /// Whether `name` has at least one value.
  bool Has(std::string_view name) const;
  /// Every field, in arrival order.
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

/// An immutable chain of key/value pairs carried by a request; copies share the chain. A value
/// is a string or a value of any other type, read back only as the type it was stored as. The
/// newest pair of a key hides older ones, whatever their types. Values never change once
/// stored, so copies of a context may be read on many threads at once, as long as reading a
/// value's type through const is safe there.
class Context {
 public:
  /// The string stored under `key` (the newest pair), or nullopt when there is none or the
  /// newest pair of `key` holds a value of another type.
  std::optional<std::string> Value(std::string_view key) const;
  /// A context holding every pair of this one plus `key` -> `value`.
  Context WithValue(std::string key, std::string value) const;

  /// The value of type T stored under `key` (the newest pair): it lives as long as a context
  /// that holds it. Fails with `context value "key" is not set`, or with `context value "key"
  /// is of type <its type>, not <T>`. A string of WithValue(key, string) is a std::string.
  template <class T>
  result::Result<const T&> Value(std::string_view key) const {
    const Node* n = newest(key);
    if (n == nullptr || *n->type != typeid(T)) return notFound(key, n, typeid(T));
    return *static_cast<const T*>(n->value);
  }
  /// A context holding every pair of this one plus `key` -> `value`, a value of type T, named
  /// at the call (`WithValue<User>("user", user)`) so that a string never turns into another
  /// type by accident. T = std::string stores the string pair of WithValue(key, string).
  template <class T>
  Context WithValue(std::string key, std::type_identity_t<T> value) const {
    static_assert(std::is_object_v<T> && !std::is_const_v<T> && !std::is_volatile_v<T>,
                  "a context value is stored as a plain type");
    if constexpr (std::is_same_v<T, std::string>) {
      return WithValue(std::move(key), std::move(value));
    } else {
      return with(std::make_shared<const Held<T>>(std::move(key), head_, std::move(value)));
    }
  }

 private:
  // One pair: `value` points into the node itself, at a value of the type `type` names.
  struct Node {
    std::string key;
    std::shared_ptr<const Node> parent;
    const std::type_info* type;
    const void* value = nullptr;
  };
  // A node and the value it holds, in one allocation.
  template <class T>
  struct Held : Node {
    Held(std::string key, std::shared_ptr<const Node> parent, T held)
        : Node{std::move(key), std::move(parent), &typeid(T)}, data(std::move(held)) {
      value = &data;
    }
    T data;
  };

  // The newest pair of `key`, or null.
  const Node* newest(std::string_view key) const;
  // The failure of reading `key` as `wanted`, given its newest pair `n` (null: none).
  static result::Failure notFound(std::string_view key, const Node* n,
                                  const std::type_info& wanted);
  Context with(std::shared_ptr<const Node> head) const;

  std::shared_ptr<const Node> head_;
};

/// A request body, read on demand from the connection. Not safe for concurrent use.
class Body {
 public:
  virtual ~Body() = default;
  /// Reads up to `n` bytes into `buffer` and returns how many were read; 0 means the body has
  /// ended. A failed read carries its message instead.
  virtual result::Result<std::size_t> Read(char* buffer, std::size_t n) = 0;
};

/// Reads `body` to its end, or until `limit` bytes are held: the bytes, or the first failure.
result::Result<std::string> ReadAll(Body& body, std::size_t limit = std::string::npos);

/// A body held in memory, for requests that tests and tools build themselves.
class StringBody : public Body {
 public:
  /// A body that reads out `data`, then ends.
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  result::Result<std::size_t> Read(char* buffer, std::size_t n) override;

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

/// One request as the server hands it to a handler: the request line taken apart, the header
/// fields, the values middlewares added and the body.
struct Request {
  std::string method;          ///< as sent, e.g. "GET"
  std::string target;          ///< the raw request target, e.g. "/a%20b?x=1"
  std::string path;            ///< the target's path with percent-escapes decoded
  std::string rawPath;         ///< the target's path as sent, still encoded
  std::string rawQuery;        ///< the part after "?", still encoded, without the "?"
  int protoMajor = 1;          ///< the request line's major HTTP version: 1 of "HTTP/1.1"
  int protoMinor = 1;          ///< the minor version: 1 of "HTTP/1.1"
  std::string host;            ///< the "Host" header, or the host of an absolute target
  std::string remoteAddr;      ///< the peer as "ip:port" ("[ip]:port" for IPv6)
  Headers headers;             ///< the header fields as received
  Context context;             ///< the values that middlewares hand on to the handler (WithValue)
  std::shared_ptr<Body> body;  ///< never null once the server hands the request over

  /// A copy of this request whose context carries one more pair; the body is shared.
  Request WithValue(std::string key, std::string value) const;
  /// As WithValue(key, value), with a value of type T (Context::WithValue<T>).
  template <class T>
  Request WithValue(std::string key, std::type_identity_t<T> value) const {
    Request copy = *this;
    copy.context = context.WithValue<T>(std::move(key), std::move(value));
    return copy;
  }
  /// Whether the request's HTTP version is `major`.`minor` or later.
  bool ProtoAtLeast(int major, int minor) const;
};

/// The handle through which a handler answers. The status is written once; writing the body
/// without a status writes 200 first. Header changes after the status are ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  /// The answer's header fields, to change before the status is written.
  virtual Headers& Header() = 0;
  /// Fixes the answer's status, and the header fields as they stand now, once: a later call
  /// is logged and ignored. A 1xx status other than 101 goes out at once and does not count,
  /// the final status being still to come. A status outside 100 to 999 is a fault
  /// (std::invalid_argument).
  virtual void WriteHeader(int status) = 0;
  /// Appends body bytes and returns how many were taken (0 once the client has gone).
  virtual std::size_t Write(std::string_view data) = 0;
};

/// Answers one request through `w`.
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

/// The reason phrase of a status code ("OK", "Moved Permanently", ...), "" when unknown.
std::string_view StatusText(int status);

/// The plain-text error reply: "Content-Type: text/plain; charset=utf-8",
/// "X-Content-Type-Options: nosniff", the status, then `message` and a newline as the body.
void Error(ResponseWriter& w, std::string_view message, int status);

/// Cleans a URL path the way the multiplexer redirects to: a leading "/" added, doubled
/// slashes collapsed, "." and ".." segments resolved, a trailing "/" kept, "" giving "/".
std::string CleanPath(std::string_view path);

/// Percent-encodes a decoded path for use in a "Location" header.
std::string EscapePath(std::string_view path);

/// Maps patterns to handlers. A pattern ending in "/" covers every path below it, "/" covers
/// all; other patterns match one path exactly; the longest matching pattern wins.
class Multiplexer {
 public:
  /// Registers `handler` for `pattern`. An empty pattern, an empty handler or a pattern
  /// registered before is a fault (std::invalid_argument).
  void Handle(std::string pattern, Handler handler);
  /// Dispatches one request: "*" targets, unclean paths (301) and unmatched paths (404)
  /// are answered here; otherwise the registered handler runs.
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> entries_;
};

/// The process-wide multiplexer that Handle fills and server::ListenAndServe serves; a Server
/// made directly dispatches to it only through a handler it is given that does.
Multiplexer& DefaultMultiplexer();

/// Registers `handler` for `pattern` on the default multiplexer.
void Handle(std::string pattern, Handler handler);

}  // namespace platform::http
