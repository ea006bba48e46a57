// What the tests of Curl share: a fixture that captures the log and checks logged send
// failures, a setting changed for one scope, and compressed bodies for peers to send. Each
// test's peers are its own (support/peer.h). Used by one test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/logs.h"

namespace tests::support {

// Header and parameter maps as Curl takes them.
using Map = std::map<std::string, std::string>;

// How long a test waits for peers and threads that should be quick.
constexpr std::chrono::seconds curlWait{60};

// Calls loopback and *.localhost peers directly whatever the runner's environment says: the
// proxy variables are cleared before each test, and Curl reads them at its first call. Every
// log line written during a test is captured.
class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override;

  LogCapture log_;

  // A send failure: no body, a message that begins with `messagePrefix`, and exactly one log
  // line, which holds that message after its date and time.
  void ExpectLoggedSendFailure(const std::pair<std::string, std::string>& result,
                               const std::string& messagePrefix);
};

// Unsets every variable that makes Curl choose a proxy or refuse one (REQUEST_METHOD).
void ClearProxyVariables();

// Sets an environment variable for one scope, then restores it; Curl reads its bounds at each
// call.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// `text` deflated in the framing that `windowBits` names to zlib (15 zlib, 15 + 16 gzip).
std::string Compressed(std::string_view text, int windowBits);
// `text` as one gzip member.
std::string Gzip(std::string_view text);

}  // namespace tests::support
