// Curl's proxy choice from the environment. The helper reads the proxy variables once per
// process, so each case runs in a fresh copy of this program (a death test re-executes it) and
// sets its variables there before its first call. Targets that would go through a proxy use
// names that are never resolved (".invalid") or that libcurl resolves to loopback itself
// ("*.localhost"), so nothing leaves the machine.
#include "src/lib/curl/curl.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "src/lib/curl/proxy.h"
#include "support/curl_fixture.h"
#include "support/logs.h"
#include "support/peer.h"
#include "support/ports.h"

namespace {

using src::lib::curl::Curl;
using src::lib::curl::ProxyEnvironment;
using src::lib::curl::ProxyRules;
using tests::support::ClosedPort;
using tests::support::LogCapture;
using tests::support::Map;
using tests::support::Peer;
using tests::support::Respond;

// Runs `scenario` in a fresh process; its failed checks are written to standard error there,
// where this test's report shows them.
void inFreshProcess(const std::function<void()>& scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          scenario();
        }
        bool failed = false;
        for (int i = 0; i < results.size(); ++i) {
          const ::testing::TestPartResult& r = results.GetTestPartResult(i);
          if (!r.failed()) continue;
          failed = true;
          std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                       r.message());
        }
        std::_Exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Replaces every proxy-related variable with `values`.
void setEnvironment(const Map& values) {
  tests::support::ClearProxyVariables();
  for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
}

std::string get(const std::string& url) {
  const auto [body, err] = Curl({url, "GET", Map{{"auth", "tok"}}, std::nullopt});
  return err.empty() ? body : "error: " + err;
}

TEST(CurlProxyTest, HttpProxyCarriesHttpCallsInAbsoluteForm) {
  inFreshProcess([] {
    Peer proxy(Respond(200, "via proxy"));
    setEnvironment({{"HTTP_PROXY", proxy.Url("")}});
    EXPECT_EQ(get("http://example.invalid/path?q=1"), "via proxy");
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "GET http://example.invalid/path?q=1 HTTP/1.1");
    EXPECT_EQ(requests[0].Header("Host"), "example.invalid");
    EXPECT_EQ(requests[0].Header("Auth"), "tok");
    EXPECT_FALSE(requests[0].Header("Proxy-Connection"));
  });
}

TEST(CurlProxyTest, VariablesAreChosenInOrder) {
  struct Case {
    const char* name;
    std::function<Map(const Peer& chosen, const Peer& other)> environment;
  };
  const std::vector<Case> cases = {
      {"lower case alone",
       [](const Peer& c, const Peer&) {
         return Map{{"http_proxy", c.Url("")}};
       }},
      {"upper case first",
       [](const Peer& c, const Peer& o) {
         return Map{{"HTTP_PROXY", c.Url("")}, {"http_proxy", o.Url("")}};
       }},
      {"empty upper case counts as unset",
       [](const Peer& c, const Peer&) {
         return Map{{"HTTP_PROXY", ""}, {"http_proxy", c.Url("")}};
       }},
      {"no scheme means http",
       [](const Peer& c, const Peer&) {
         return Map{{"HTTP_PROXY", c.HostPort()}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inFreshProcess([&] {
      Peer chosen(Respond(200, "chosen"));
      Peer other(Respond(200, "other"));
      setEnvironment(c.environment(chosen, other));
      EXPECT_EQ(get("http://example.invalid/"), "chosen");
      EXPECT_EQ(other.Requests().size(), 0u);
    });
  }
}

TEST(CurlProxyTest, NoProxyAndLoopbackGoDirect) {
  inFreshProcess([] {
    Peer proxy(Respond(200, "proxy"));
    Peer direct(Respond(200, "direct"));
    Peer direct6(Respond(200, "direct6"), "::1");
    const std::string port = std::to_string(direct.Port());
    setEnvironment({{"HTTP_PROXY", proxy.Url("")},
                    {"no_proxy",
                     "bypass.localhost, .suffix.localhost,*.star.localhost,"
                     "ported.localhost:" +
                         port}});
    struct Case {
      std::string url;
      std::string answer;
    };
    const std::vector<Case> cases = {
        {"http://bypass.localhost:" + port + "/", "direct"},
        {"http://sub.bypass.localhost:" + port + "/", "direct"},
        {"http://a.suffix.localhost:" + port + "/", "direct"},
        {"http://ported.localhost:" + port + "/", "direct"},
        {"http://127.0.0.1:" + port + "/", "direct"},
        {"http://localhost:" + port + "/", "direct"},
        {"http://" + direct6.HostPort() + "/", "direct6"},
        {"http://suffix.localhost:" + port + "/", "proxy"},  // a leading dot: subdomains only
        {"http://b.star.localhost:" + port + "/", "direct"},
        {"http://other.localhost:" + port + "/", "proxy"},
        {"http://notbypass.localhost:" + port + "/", "proxy"},
        {"http://ported.localhost:" + std::to_string(proxy.Port()) + "/", "proxy"},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.url), c.answer) << c.url;
  });
}

TEST(CurlProxyTest, StarSendsEverythingDirect) {
  inFreshProcess([] {
    Peer proxy(Respond(200, "proxy"));
    Peer direct(Respond(200, "direct"));
    setEnvironment({{"HTTP_PROXY", proxy.Url("")}, {"NO_PROXY", "*"}});
    EXPECT_EQ(get("http://anything.localhost:" + std::to_string(direct.Port()) + "/"), "direct");
    EXPECT_EQ(proxy.Requests().size(), 0u);
  });
}

TEST(CurlProxyTest, HttpsUsesItsOwnProxyOrElseTheHttpOne) {
  struct Case {
    const char* name;
    bool httpsProxySet;
  };
  for (const Case& c : {Case{"HTTPS_PROXY set", true}, Case{"only HTTP_PROXY", false}}) {
    SCOPED_TRACE(c.name);
    inFreshProcess([&] {
      LogCapture log;
      Peer httpProxy(Respond(403, "no tunnels"));
      Peer httpsProxy(Respond(403, "no tunnels"));
      Map env = {{"HTTP_PROXY", httpProxy.Url("")}};
      if (c.httpsProxySet) env["https_proxy"] = httpsProxy.Url("");
      setEnvironment(env);
      // The proxy refuses the tunnel: a send failure, logged once.
      EXPECT_EQ(get("https://example.invalid/secure")
                    .rfind("error: Get https://example.invalid/secure: ", 0),
                0u);
      EXPECT_EQ(log.Lines().size(), 1u);
      const Peer& used = c.httpsProxySet ? httpsProxy : httpProxy;
      const Peer& unused = c.httpsProxySet ? httpProxy : httpsProxy;
      const auto requests = used.Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].requestLine, "CONNECT example.invalid:443 HTTP/1.1");
      EXPECT_FALSE(requests[0].Header("Auth"));  // the caller's headers go inside the tunnel
      EXPECT_EQ(unused.Requests().size(), 0u);
    });
  }
}

TEST(CurlProxyTest, CgiProcessRefusesHttpProxy) {
  inFreshProcess([] {
    LogCapture log;
    Peer httpProxy(Respond(200, "http proxy"));
    setEnvironment({{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", httpProxy.Url("")}});
    EXPECT_EQ(get("http://example.invalid/"),
              "error: Get http://example.invalid/: refusing to use HTTP_PROXY value in CGI "
              "environment");
    EXPECT_EQ(get("https://example.invalid/"),
              "error: Get https://example.invalid/: refusing to use HTTP_PROXY value in CGI "
              "environment");
    EXPECT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(httpProxy.Requests().size(), 0u);
  });
  inFreshProcess([] {
    Peer httpsProxy(Respond(403, "https proxy"));
    setEnvironment({{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", httpsProxy.Url("")}});
    get("https://example.invalid/");
    EXPECT_EQ(httpsProxy.Requests().size(), 1u);  // an HTTPS_PROXY is not refused
  });
}

TEST(CurlProxyTest, UnusableProxyIsALoggedSendFailure) {
  inFreshProcess([] {
    LogCapture log;
    const ClosedPort closed;
    setEnvironment(
        {{"HTTP_PROXY", "http://pu:proxy-secret@127.0.0.1:" + std::to_string(closed.Port())}});
    const std::string answer = get("http://example.invalid/x");
    EXPECT_EQ(answer.rfind("error: Get http://example.invalid/x: ", 0), 0u) << answer;
    EXPECT_EQ(answer.find("proxy-secret"), std::string::npos);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("proxy-secret"), std::string::npos);
  });
}

TEST(CurlProxyTest, ProxyCredentialsGoToTheProxy) {
  inFreshProcess([] {
    Peer proxy(Respond(200, "ok"));
    setEnvironment({{"HTTP_PROXY", "http://pu:pp@" + proxy.HostPort()}});
    EXPECT_EQ(get("http://example.invalid/"), "ok");
    EXPECT_EQ(proxy.Requests().at(0).Header("Proxy-Authorization"), "Basic cHU6cHA=");
  });
}

TEST(CurlProxyTest, EnvironmentIsReadOnceAtTheFirstCall) {
  inFreshProcess([] {
    Peer first(Respond(200, "first"));
    Peer second(Respond(200, "second"));
    setEnvironment({{"HTTP_PROXY", first.Url("")}});
    EXPECT_EQ(get("http://example.invalid/"), "first");
    setEnvironment({{"HTTP_PROXY", second.Url("")}});
    EXPECT_EQ(get("http://example.invalid/"), "first");
    EXPECT_EQ(second.Requests().size(), 0u);
  });
}

// What the rules of `environment` give for `target`: the proxy, "direct", or "error: ...".
std::string chosenProxy(const ProxyEnvironment& environment, const std::string& target) {
  const auto address = platform::url::Parse(target);
  if (!address) return "bad target: " + address.error();
  const auto proxy = ProxyRules(environment).For(*address);
  if (!proxy) return "error: " + proxy.error();
  return proxy->empty() ? "direct" : *proxy;
}

// A proxy address that libcurl could not use is refused when the variable is read, not late
// inside libcurl: an escape in the host that decodes to a byte no host name holds, and a
// bracketed host that is no IPv6 address. Usable addresses are written out whole.
TEST(ProxyRules, ProxyAddressesAreCheckedWhenRead) {
  const std::string refused = "error: invalid proxy address: invalid host name";
  const std::pair<std::string, std::string> cases[] = {
      {"http://proxy%25x:8080", refused},
      {"[[0A]:443", refused},
      {"http://[[0A]:443", refused},
      {"http://[fe80::1%25eth0]:3128", refused},
      {"http://[127.0.0.1]:3128", refused},
      {"http://pro$xy:3128", refused},
      {"http://a:b:3128", refused},
      {"http://%C3%A9.example:3128", "http://\xC3\xA9.example:3128"},
      {"http://%FF.example:3128", refused},
      {"http://u:p@PROXY.example", "http://u:p@proxy.example:80"},
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"https://[::1]:443", "https://[::1]:443"},
      {"socks5://10.0.0.1", "socks5h://10.0.0.1:1080"},
      {"http://proxy_1.example:8080", "http://proxy_1.example:8080"},
      {"http://:8080", "error: invalid proxy address: no host"},
  };
  for (const auto& [value, want] : cases) {
    ProxyEnvironment environment;
    environment.http = value;
    EXPECT_EQ(chosenProxy(environment, "http://example.invalid/"), want) << value;
  }
}

// The refusal fails only the calls that the refused address would carry.
TEST(ProxyRules, RefusedAddressFailsOnlyTheCallsItWouldCarry) {
  const ProxyEnvironment environment{
      .http = "http://good.example:3128", .https = "http://bad%25:3128", .noProxy = "skip.example"};
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.invalid/", "http://good.example:3128"},
      {"https://example.invalid/", "error: invalid proxy address: invalid host name"},
      {"https://skip.example/", "direct"},
      {"https://127.0.0.1/", "direct"},
  };
  for (const auto& [target, want] : cases)
    EXPECT_EQ(chosenProxy(environment, target), want) << target;
}

TEST(CurlProxyTest, UnusableProxyAddressFailsTheCallBeforeSending) {
  inFreshProcess([] {
    LogCapture log;
    setEnvironment({{"HTTP_PROXY", "http://pu:proxy-secret@proxy%25x:8080"}});
    EXPECT_EQ(get("http://example.invalid/x"),
              "error: Get http://example.invalid/x: invalid proxy address: invalid host name");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("proxy-secret"), std::string::npos);
  });
}

}  // namespace
