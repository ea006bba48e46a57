/// \file
/// Deployment settings read from the environment. Each setting is declared once, as a Setting:
/// its variable, what it sets, its kind (how a value is read and which values are refused) and
/// its default; a program's settings table lists the declarations, and --help is printed from
/// it. Reading returns the value or a failure whose message names the setting, never its value;
/// whether a failure ends the process is the caller's choice. Values are never logged or
/// printed. Declarations are constants; reading is safe from many threads (it reads the
/// environment, and the settings prefix under a lock of its own).
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/result/result.h"

namespace platform::env {

/// The value of `name`, or `fallback` when it is unset or empty: for variables that are not
/// settings of a table (those a service manager hands over); a setting is read through its
/// declaration.
std::string Get(std::string_view name, std::string_view fallback);

/// The first word of the framework's setting names as declared: TALVERO_SHUTDOWN_TIMEOUT, ...
inline constexpr std::string_view DeclaredPrefix = "TALVERO";

/// Makes `prefix` the first word of every setting declared with the first word TALVERO: from now
/// on it is read, named in failures and listed in settings tables under `prefix` (with "SHELF",
/// TALVERO_ADMIN_ADDR as SHELF_ADMIN_ADDR), so that a service built on the framework has
/// settings of its own name. "TALVERO" brings the declared names
/// back. Fails, changing nothing, unless `prefix` is an upper-case letter followed by upper-case
/// letters, digits and '_'. Call at the start of main, before any setting is read.
result::Status UsePrefix(std::string_view prefix);

/// The variable a setting declared as `declared` is read from: a name whose first word is
/// TALVERO under the prefix UsePrefix chose, any other name as it stands.
std::string Variable(std::string_view declared);

/// The kinds of setting. Each reads the variable `name`, taking `fallback` while it is unset or
/// empty, and fails with "NAME: <what a value must be>" for a value it refuses.
///@{

/// Text as it is set, unchecked.
struct Text {
  using Value = std::string;  ///< the text
  /// The text of `name`, or `fallback`.
  static result::Result<Value> Read(std::string_view name, std::string_view fallback);
};

/// A secret: the content of the file named by NAME_FILE (one trailing newline dropped) when
/// that is set, else the value of NAME.
struct Secret {
  using Value = std::string;  ///< the secret
  /// The secret, or `fallback` (normally ""); a file that cannot be read fails, naming
  /// NAME_FILE.
  static result::Result<Value> Read(std::string_view name, std::string_view fallback);
};

/// A switch: "1" turns it on, "0" off; nothing else is taken, so that a "true" or a "yes"
/// meant as on is refused rather than read as off.
struct Switch {
  using Value = bool;  ///< whether it is on
  /// The switch as set, or `fallback`.
  static result::Result<Value> Read(std::string_view name, Value fallback);
};

/// A duration in positive whole seconds.
struct Seconds {
  using Value = std::chrono::seconds;  ///< the duration
  /// The duration set, or `fallback`.
  static result::Result<Value> Read(std::string_view name, Value fallback);
};

/// A duration in whole seconds, 0 or more: for a wait that 0 turns off.
struct SecondsOrZero {
  using Value = std::chrono::seconds;  ///< the duration
  /// The duration set, or `fallback`.
  static result::Result<Value> Read(std::string_view name, Value fallback);
};

/// A duration in positive seconds, fractions allowed ("0.5", "60").
struct FractionalSeconds {
  using Value = std::chrono::duration<double>;  ///< the duration
  /// The duration set, or `fallback`.
  static result::Result<Value> Read(std::string_view name, Value fallback);
};

/// A size in positive whole bytes.
struct Bytes {
  using Value = std::size_t;  ///< the size
  /// The size set, or `fallback`.
  static result::Result<Value> Read(std::string_view name, Value fallback);
};

/// A port number, 0 to 65535.
struct Port {
  using Value = int;  ///< the port
  /// The port set, or `fallback`.
  static result::Result<Value> Read(std::string_view name, Value fallback);
};

/// The count set in `name`, a whole number from `least` to `most`, or `fallback` while it is
/// unset (a fallback outside the bounds stands for "none set", such as 0 for no bound); what
/// Count reads.
result::Result<std::size_t> ReadCount(std::string_view name, std::size_t fallback,
                                      std::size_t least, std::size_t most);

/// A count of things, a whole number from `least` to `most`: a bound past which a count is
/// absurd is refused with the others.
template <std::size_t least, std::size_t most>
struct Count {
  using Value = std::size_t;  ///< the count
  /// The count set, or `fallback`.
  static result::Result<Value> Read(std::string_view name, Value fallback) {
    return ReadCount(name, fallback, least, most);
  }
};

/// The index in `words` of the word set in `name`, or `fallback` while it is unset; any other
/// value fails with "NAME: must be <word>, ... or <word>". For a kind that names one of a few
/// ways of doing a thing.
result::Result<std::size_t> ReadChoice(std::string_view name,
                                       std::initializer_list<std::string_view> words,
                                       std::size_t fallback);

/// A listen address, "host:port" or "[v6 host]:port" (an empty host: every address of the
/// host; port 0: a free one), without spaces or control bytes.
struct ListenAddress {
  using Value = std::string;  ///< the address; "" for none
  /// The address set, or `fallback` (normally "": no listener).
  static result::Result<Value> Read(std::string_view name, std::string_view fallback);
};

/// An absolute http or https URL with a host, without spaces or control bytes.
struct HttpAddress {
  using Value = std::string;  ///< the address
  /// The address set, or `fallback`, checked the same way either way.
  static result::Result<Value> Read(std::string_view name, std::string_view fallback);
};

///@}

/// A default as --help writes it: text as it stands, numbers in decimal, seconds as a number
/// without a unit, a switch as "1" or "0".
///@{
std::string Written(std::string_view text);
/// A literal is text: without this, a pointer would convert to bool sooner than to a view.
std::string Written(const char* text);
std::string Written(bool on);
std::string Written(std::chrono::seconds seconds);
std::string Written(std::chrono::duration<double> seconds);
std::string Written(std::size_t bytes);
std::string Written(int number);
///@}

/// One row of a settings table, as --help prints it and the README holds it.
struct Row {
  std::string names;         ///< the variables: "NAME", or "NAME / NAME_FILE" for a secret
  std::string_view meaning;  ///< what they set
  std::string fallback;      ///< the default, as text
};

/// One setting, declared once: its variable, what it sets, its kind and its default. A package
/// that reads a setting declares it where its readers see it, and a program's settings table
/// lists it.
template <class Kind>
struct Setting {
  /// The value of the setting.
  using Value = typename Kind::Value;
  /// The type a default is declared in: a view of the text for the kinds that read text.
  using Default = std::conditional_t<std::is_same_v<Value, std::string>, std::string_view, Value>;

  std::string_view name;     ///< the environment variable as declared (see Variable)
  std::string_view meaning;  ///< what it sets, as --help and the README tell it
  Default fallback{};        ///< the value while the variable is unset or empty
  std::string_view shown{};  ///< the default as --help tells it, when not `fallback` written out

  /// The value set, read and checked by the kind, or `fallback` while unset; a failure's
  /// message is the setting's line ("NAME: must be ..."), which never holds the value.
  result::Result<Value> Read() const { return Kind::Read(Variable(name), fallback); }
  /// As Read, with `other` as the default: for a default made of other settings' values.
  result::Result<Value> ReadOr(Default other) const { return Kind::Read(Variable(name), other); }

  /// The setting's row: its default told by `shown`, else `fallback` written out.
  Row Describe() const { return Describe(shown.empty() ? Written(fallback) : std::string(shown)); }
  /// As Describe, with `defaultText` as the default: for a default made of other settings.
  Row Describe(std::string defaultText) const {
    std::string names = Variable(name);
    if constexpr (std::is_same_v<Kind, Secret>) names += " / " + names + "_FILE";
    return {std::move(names), meaning, std::move(defaultText)};
  }
};

}  // namespace platform::env
