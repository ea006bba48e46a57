// The reading of a request's head: a plain header block is read in one pass, and what that pass
// gives must be what the parser gives; every other block goes to the parser, which alone
// refuses or frames a body.
#include "platform/server/request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace detail = platform::server::detail;

constexpr std::size_t limit = 1 << 20;

TEST(ReadPlainHead, GivesWhatTheParserGivesAndLeavesTheRestToIt) {
  const std::string host = "GET / HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string block;
    bool plain;  // read in one pass; otherwise handed to the parser
  };
  const Case cases[] = {
      {host + "\r\n", true},
      {"get /lower HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/0.9\r\n\r\n", true},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET http://h:1/p?q=%20 HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /caf\xc3\xa9#f HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {host + "X-A:  abc \r\n\r\n", true},
      {host + "X-A:\r\nX-B: \t \r\n\r\n", true},
      {host + "X-A: \t a\tb \t\r\n\r\n", true},
      {host + "X-A: caf\xc3\xa9\r\n\r\n", true},
      {host + "Expect: 100-continue\r\nPragma: no-cache\r\n\r\n", true},
      {host + "Host: b\r\n\r\n", true},  // refused later, the same way on both roads
      {host + "X-Connection: close\r\nContent-Type: a\r\n\r\n", true},
      {host + "Connection: keep-alive\r\n\r\n", true},
      {host + "CONNECTION:  close \r\nProxy-Connection: x\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      // Fields the parser gives a meaning of its own.
      {host + "Content-Length: 5\r\n\r\n", false},
      {host + "content-length: 0\r\n\r\n", false},
      {host + "Transfer-Encoding: chunked\r\n\r\n", false},
      {host + "Upgrade: websocket\r\n\r\n", false},
      {host + "Connection: keep-alive, Upgrade\r\n\r\n", false},
      {host + "Connection: close,\r\n\r\n", false},
      {host + "Connection: a b\r\n\r\n", false},
      {host + "Connection:\r\n\r\n", false},
      {host + "Proxy-Connection: a;b\r\n\r\n", false},
      // Syntax only the parser judges.
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET / http/1.1\r\nHost: x\r\n\r\n", false},
      {"GET / HTTP/1.x\r\nHost: x\r\n\r\n", false},
      {"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", false},
      {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /a\x01z HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /a\x7fz HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", false},
      {host + ": nameless\r\n\r\n", false},
      {host + "NoColon\r\n\r\n", false},
      {host + "Bad(Name): x\r\n\r\n", false},
      {host + "X-A: a\x01z\r\n\r\n", false},
      {host + "X-A: a\x7fz\r\n\r\n", false},
  };
  for (const auto& [block, plain] : cases) {
    const std::string shown = testing::PrintToString(block);
    const auto read = detail::ReadPlainHead(block);
    ASSERT_EQ(read.has_value(), plain) << shown;
    if (!read) continue;
    const auto parsed = detail::ParseHead(block, limit);
    ASSERT_TRUE(parsed) << shown << ": " << parsed.error();
    EXPECT_EQ(read->method, parsed->head.method) << shown;
    EXPECT_EQ(read->target, parsed->head.target) << shown;
    EXPECT_EQ(read->version, parsed->head.version) << shown;
    EXPECT_EQ(read->fields, parsed->head.fields) << shown;
  }
}

}  // namespace
