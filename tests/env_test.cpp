// The settings' kinds on the real environment: what each reads from a value, what it refuses
// (the failure is the setting's line, never the value), and the row --help prints of a
// declaration.
#include "platform/env/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/command.h"

namespace {

namespace env = platform::env;
using namespace std::chrono_literals;

// Shared by all the settings below, so a test sets one variable and picks the kind through the
// setting it reads. The environment belongs to the whole process, so each test sets or clears this
// variable itself before it reads.
constexpr const char* name = "TALVERO_TEST_SETTING";
// Must stay the name above plus _FILE: the secret's row and its unreadable-file message are
// compared with this spelling.
constexpr const char* fileName = "TALVERO_TEST_SETTING_FILE";

// The arguments are the variable, its meaning and its default. A fourth one, where given, is what
// the row shows in place of the default; it does not change what a read returns.
constexpr env::Setting<env::Text> text{name, "a text", "fallback"};
constexpr env::Setting<env::Secret> secret{name, "a secret", "", "empty"};
// Two switches with opposite defaults: with the variable unset one must read 0 and the other 1,
// which a fixed fallback could not satisfy.
constexpr env::Setting<env::Switch> off{name, "a switch", false};
constexpr env::Setting<env::Switch> on{name, "a switch", true};
constexpr env::Setting<env::Seconds> seconds{name, "a duration", 30s};
constexpr env::Setting<env::SecondsOrZero> delay{name, "a wait", 0s};
// Declared in milliseconds but written in seconds, so 500ms appears as 0.5 both in a read and in
// the row.
constexpr env::Setting<env::FractionalSeconds> fraction{name, "a duration", 500ms};
constexpr env::Setting<env::Bytes> bytes{name, "a size", 64};
constexpr env::Setting<env::Count<1, 65536>> poolCount{name, "a count", 2};
constexpr env::Setting<env::Port> port{name, "a port", 8081};
// The default 0 lies outside the range 1 to 100 on purpose. Unset, the setting reads as 0, which
// the row calls "off", yet an explicit "0" is refused like 101 is.
constexpr env::Setting<env::Count<1, 100>> count{name, "a count", 0, "off"};
constexpr env::Setting<env::ListenAddress> listen{name, "an address", "", "off"};
constexpr env::Setting<env::HttpAddress> http{name, "a URL", "http://fallback.example"};

// The outcome of reading `setting` as text: "= " and the value written as --help writes a
// default, or the failure's message.
template <class Kind>
std::string outcome(const env::Setting<Kind>& setting) {
  // The "= " in front keeps a value apart from a failure, which begins with the variable's name:
  // "45" read as seconds gives "= 45", while "45s" gives the name and what the value must be.
  auto read = setting.Read();
  return read ? "= " + env::Written(*read) : read.error();
}

// No value removes the variable, while an empty string leaves it set but empty; the cases test
// both, and the fallback is expected for either. The 1 passed to setenv overwrites what an earlier
// case left behind.
void set(const char* variable, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(variable, value->c_str(), 1);
  } else {
    ::unsetenv(variable);
  }
}

// Each row sets the variable and its twin, runs one reader and compares the whole outcome. Since a
// refusal must match exactly, a message that also showed the refused value would fail.
TEST(Settings, EachKindReadsItsValuesAndRefusesOthersNamingTheSettingOnly) {
  // Declared outside the loop because the secret's cases open files under this directory by path.
  tests::support::ScratchDir dir;
  // The stream that writes the file is a temporary, so it is flushed and closed before a case
  // reads it. It writes a final newline that the expected "= pw-from-file" lacks: the reader has
  // to drop it.
  const std::string withSecret = (dir.Path() / "secret").string();
  { std::ofstream(withSecret) << "pw-from-file\n"; }
  // Nothing creates this path, so opening it fails with "No such file or directory", the reason
  // the expected message ends in.
  const std::string missing = (dir.Path() / "missing").string();
  // The refusals are spelled out here instead of being asked of the settings, so a change of
  // wording shows up as a failure.
  const std::string switchRefused = std::string(name) + ": must be 1 or 0";
  const std::string secondsRefused =
      std::string(name) + ": must be a positive whole number of seconds";
  const std::string delayRefused =
      std::string(name) + ": must be a whole number of seconds, 0 or more";
  const std::string fractionRefused = std::string(name) + ": must be a positive number of seconds";
  const std::string bytesRefused = std::string(name) + ": must be a positive whole number of bytes";
  // The limits in this text repeat the template arguments of poolCount, 1 and 65536; change them
  // together. The same holds for countRefused and count.
  const std::string poolCountRefused =
      std::string(name) + ": must be a whole number from 1 to 65536";
  const std::string portRefused = std::string(name) + ": must be a port number from 0 to 65535";
  const std::string countRefused = std::string(name) + ": must be a whole number from 1 to 100";
  const std::string listenRefused =
      std::string(name) + ": must be host:port with a port number from 0 to 65535";
  const std::string httpRefused =
      std::string(name) + ": must be an http:// or https:// address with a host";
  using Reader = std::function<std::string()>;
  // Each setting has a type of its own, so a lambda hides it behind one signature that the table
  // can hold. It also delays the read until the row's variables are set; reading while the table
  // is built would see the wrong environment.
  const Reader readText = [] { return outcome(text); };
  const Reader readSecret = [] { return outcome(secret); };
  const Reader readOff = [] { return outcome(off); };
  const Reader readOn = [] { return outcome(on); };
  const Reader readSeconds = [] { return outcome(seconds); };
  const Reader readDelay = [] { return outcome(delay); };
  const Reader readFraction = [] { return outcome(fraction); };
  const Reader readBytes = [] { return outcome(bytes); };
  const Reader readPoolCount = [] { return outcome(poolCount); };
  const Reader readPort = [] { return outcome(port); };
  const Reader readCount = [] { return outcome(count); };
  const Reader readListen = [] { return outcome(listen); };
  const Reader readHttp = [] { return outcome(http); };
  // A choice gives the index of its word.
  const Reader readChoice = [] {
    // The last argument is the index of the default word, so an unset variable gives 0 and
    // "journal" gives 1. Words match exactly: neither "Journal" nor "journal " with a space is
    // taken.
    auto chosen = env::ReadChoice(name, {"text", "journal", "other"}, 0);
    return chosen ? "= " + std::to_string(*chosen) : chosen.error();
  };
  const std::string choiceRefused = std::string(name) + ": must be text, journal or other";
  // The large numbers test overflow. 18446744073709551616 is 2^64, one more than 64 unsigned bits
  // hold; 18446744073709551617 would wrap round to 1, which is inside the count's range, so only a
  // parser that notices the overflow refuses it. Likewise 1e999 is too large for a double, and
  // "inf" and "nan" are refused although common parsers accept them.
  const struct {
    Reader read;
    std::optional<std::string> value;      // the variable; unset when none
    // When set, the file wins over the variable: "pw" with a readable file gives the file's text.
    // An unreadable file is a failure that names the twin, not a reason to fall back to "pw".
    std::optional<std::string> fileValue;  // its _FILE twin; unset when none
    std::string expected;
  } cases[] = {
      {readText, std::nullopt, std::nullopt, "= fallback"},
      {readText, "", std::nullopt, "= fallback"},
      {readText, "any text at all", std::nullopt, "= any text at all"},
      {readSecret, std::nullopt, std::nullopt, "= "},
      {readSecret, "pw", std::nullopt, "= pw"},
      {readSecret, "pw", withSecret, "= pw-from-file"},
      {readSecret, "pw", missing,
       std::string(fileName) + ": cannot read the file it names: No such file or directory"},
      {readOff, std::nullopt, std::nullopt, "= 0"},
      {readOff, "", std::nullopt, "= 0"},
      {readOff, "1", std::nullopt, "= 1"},
      {readOn, std::nullopt, std::nullopt, "= 1"},
      {readOn, "0", std::nullopt, "= 0"},
      {readOff, "true", std::nullopt, switchRefused},
      {readOff, "yes", std::nullopt, switchRefused},
      {readOn, "false", std::nullopt, switchRefused},
      {readOff, "01", std::nullopt, switchRefused},
      {readOff, " 1", std::nullopt, switchRefused},
      {readOff, "2", std::nullopt, switchRefused},
      {readSeconds, std::nullopt, std::nullopt, "= 30"},
      {readSeconds, "", std::nullopt, "= 30"},
      {readSeconds, "45", std::nullopt, "= 45"},
      {readSeconds, "0", std::nullopt, secondsRefused},
      {readSeconds, "-3", std::nullopt, secondsRefused},
      {readSeconds, "1.5", std::nullopt, secondsRefused},
      {readSeconds, "45s", std::nullopt, secondsRefused},
      {readDelay, std::nullopt, std::nullopt, "= 0"},
      {readDelay, "0", std::nullopt, "= 0"},
      {readDelay, "5", std::nullopt, "= 5"},
      {readDelay, "-1", std::nullopt, delayRefused},
      {readDelay, "2.5", std::nullopt, delayRefused},
      {readDelay, "5s", std::nullopt, delayRefused},
      {readFraction, std::nullopt, std::nullopt, "= 0.5"},
      {readFraction, "0.25", std::nullopt, "= 0.25"},
      {readFraction, "60", std::nullopt, "= 60"},
      {readFraction, "0", std::nullopt, fractionRefused},
      {readFraction, "inf", std::nullopt, fractionRefused},
      {readFraction, "nan", std::nullopt, fractionRefused},
      {readFraction, "1e999", std::nullopt, fractionRefused},
      {readBytes, std::nullopt, std::nullopt, "= 64"},
      {readBytes, "1", std::nullopt, "= 1"},
      {readBytes, "0", std::nullopt, bytesRefused},
      {readBytes, "-1", std::nullopt, bytesRefused},
      {readBytes, "18446744073709551616", std::nullopt, bytesRefused},
      {readPoolCount, std::nullopt, std::nullopt, "= 2"},
      {readPoolCount, "1", std::nullopt, "= 1"},
      {readPoolCount, "65536", std::nullopt, "= 65536"},
      {readPoolCount, "0", std::nullopt, poolCountRefused},
      {readPoolCount, "65537", std::nullopt, poolCountRefused},
      {readPoolCount, "-1", std::nullopt, poolCountRefused},
      {readPoolCount, "4.0", std::nullopt, poolCountRefused},
      {readPoolCount, "18446744073709551617", std::nullopt, poolCountRefused},
      {readPort, std::nullopt, std::nullopt, "= 8081"},
      {readPort, "0", std::nullopt, "= 0"},
      {readPort, "65535", std::nullopt, "= 65535"},
      {readPort, "65536", std::nullopt, portRefused},
      {readPort, "-1", std::nullopt, portRefused},
      {readPort, " 80", std::nullopt, portRefused},
      {readCount, std::nullopt, std::nullopt, "= 0"},
      {readCount, "1", std::nullopt, "= 1"},
      {readCount, "100", std::nullopt, "= 100"},
      {readCount, "0", std::nullopt, countRefused},
      {readCount, "101", std::nullopt, countRefused},
      {readCount, "-1", std::nullopt, countRefused},
      {readCount, "7.0", std::nullopt, countRefused},
      {readCount, "18446744073709551617", std::nullopt, countRefused},
      {readListen, std::nullopt, std::nullopt, "= "},
      {readListen, ":0", std::nullopt, "= :0"},
      {readListen, "[::1]:9081", std::nullopt, "= [::1]:9081"},
      {readListen, "127.0.0.1", std::nullopt, listenRefused},
      {readListen, "bad host:9081", std::nullopt, listenRefused},
      {readListen, "127.0.0.1:123456", std::nullopt, listenRefused},
      {readHttp, std::nullopt, std::nullopt, "= http://fallback.example"},
      {readHttp, "HTTPS://x.example/p", std::nullopt, "= HTTPS://x.example/p"},
      {readHttp, "http://", std::nullopt, httpRefused},
      {readHttp, "http:///path", std::nullopt, httpRefused},
      {readHttp, "ftp://x.example/", std::nullopt, httpRefused},
      {readHttp, "http://x.example/a b", std::nullopt, httpRefused},
      {readChoice, std::nullopt, std::nullopt, "= 0"},
      {readChoice, "journal", std::nullopt, "= 1"},
      {readChoice, "other", std::nullopt, "= 2"},
      {readChoice, "Journal", std::nullopt, choiceRefused},
      {readChoice, "journal ", std::nullopt, choiceRefused},
  };
  for (const auto& c : cases) {
    // Written so that an unset variable and an empty one look different in a failure.
    const std::string label =
        c.value.value_or("(unset)") + ", file " + c.fileValue.value_or("(unset)");
    set(name, c.value);
    set(fileName, c.fileValue);
    // The read must come after both variables are set, since a twin left from the row before would
    // change what the secret reads.
    EXPECT_EQ(c.read(), c.expected) << label;
  }
  set(name, std::nullopt);
  set(fileName, std::nullopt);
}

// A default made of other settings is checked like a value: an address built on a host that
// holds a space is refused.
TEST(Settings, ADefaultGivenAtTheReadIsCheckedLikeAValue) {
  set(name, std::nullopt);
  // The argument replaces the declared default, so with the variable unset the answer is
  // host.example and not fallback.example.
  EXPECT_EQ(http.ReadOr("http://host.example/x").value(), "http://host.example/x");
  EXPECT_EQ(http.ReadOr("http://bad host/x").error(),
            std::string(name) + ": must be an http:// or https:// address with a host");
}

// Describing needs no environment: the rows come from the declarations alone. Only the secret
// lists two names, joined by " / ", and the URL's row shows the text given to Describe, with $HOST
// left as it is.
TEST(Settings, ARowTellsTheNamesAndTheDefaultAsHelpPrintsThem) {
  const struct {
    env::Row row;
    env::Row expected;
  } cases[] = {
      {text.Describe(), {name, "a text", "fallback"}},
      {secret.Describe(), {std::string(name) + " / " + fileName, "a secret", "empty"}},
      {off.Describe(), {name, "a switch", "0"}},
      {on.Describe(), {name, "a switch", "1"}},
      {seconds.Describe(), {name, "a duration", "30"}},
      {fraction.Describe(), {name, "a duration", "0.5"}},
      {bytes.Describe(), {name, "a size", "64"}},
      {poolCount.Describe(), {name, "a count", "2"}},
      {port.Describe(), {name, "a port", "8081"}},
      {count.Describe(), {name, "a count", "off"}},
      {listen.Describe(), {name, "an address", "off"}},
      {http.Describe("http://$HOST/x"), {name, "a URL", "http://$HOST/x"}},
  };
  // A literal default is written as its text, never as a bool that a pointer converts to.
  EXPECT_EQ(env::Written("off"), "off");
  // Compared field by field, so a failure tells which part of the row differs; the last two print
  // the names to identify the row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.row.names, c.expected.names);
    EXPECT_EQ(c.row.meaning, c.expected.meaning) << c.row.names;
    EXPECT_EQ(c.row.fallback, c.expected.fallback) << c.row.names;
  }
}

}  // namespace
