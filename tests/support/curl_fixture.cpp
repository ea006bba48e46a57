/*
 * Keeps the environment from steering libcurl tests, checks how a failed send is reported and
 * logged, and compresses test bodies with zlib.
 */
#include "support/curl_fixture.h"

#include <zlib.h>

#include <cstdlib>

namespace tests::support {

void ClearProxyVariables() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "REQUEST_METHOD"}) {
    unsetenv(name);
  }
}

void CurlTest::SetUp() { ClearProxyVariables(); }

void CurlTest::ExpectLoggedSendFailure(const std::pair<std::string, std::string>& result,
                                       const std::string& messagePrefix) {
  EXPECT_EQ(result.first, "");
  EXPECT_EQ(result.second.rfind(messagePrefix, 0), 0u) << result.second;
  const auto lines = log_.Lines();
  // ASSERT leaves this helper when the count is wrong, so lines[0] below exists.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogMessage(lines[0]), result.second + "\n") << lines[0];
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer from getenv. A variable set to "" is
  // later restored as empty, not removed.
  if (const char* old = std::getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

std::string Compressed(std::string_view text, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // With room for deflateBound's worst case, a single deflate call with Z_FINISH completes the
  // stream; total_out then trims the spare bytes.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// 15 is the largest window (32 KiB), and adding 16 makes zlib write a gzip wrapper.
std::string Gzip(std::string_view text) { return Compressed(text, 15 + 16); }

}  // namespace tests::support
