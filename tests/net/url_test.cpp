#include "net/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace orvane::net {
namespace {

TEST(URL, ParsesTheAddressesTheClientsDial) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* host_port;
    const char* string;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8199", "http", "127.0.0.1", 8199, "/", "127.0.0.1:8199",
       "http://127.0.0.1:8199/"},
      {"HTTPS://Sign.Example.org/base/api/me?x=1#top", "https", "Sign.Example.org", 443,
       "/base/api/me?x=1", "Sign.Example.org:443", "https://Sign.Example.org/base/api/me?x=1"},
      {"wss://[fe80::1]:4443/ws", "wss", "fe80::1", 4443, "/ws", "[fe80::1]:4443",
       "wss://[fe80::1]:4443/ws"},
      {"ws://[::1]/api/hosts/link", "ws", "::1", 80, "/api/hosts/link", "[::1]:80",
       "ws://[::1]/api/hosts/link"},
      {"wss://host:443?id=a%20b", "wss", "host", 443, "/?id=a%20b", "host:443",
       "wss://host/?id=a%20b"},
      {"http://localhost:65535/", "http", "localhost", 65535, "/", "localhost:65535",
       "http://localhost:65535/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_THAT(u, IsOk());
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->HostPort(), c.host_port);
    EXPECT_EQ(u->String(), c.string);
  }
}

TEST(URL, RefusesWhatItCannotDial) {
  const char* cases[] = {
      "127.0.0.1:80",            // no scheme
      "ftp://host/",             // another scheme
      "http:///path",            // no host
      "http://host:/",           // empty port
      "http://host:0/",          // port out of range
      "http://host:65536/",      // port out of range
      "http://host:80x/",        // port not a number
      "http://user@host/",       // user info
      "http://[::1/",            // no closing bracket
      "http://[127.0.0.1]/",     // brackets around IPv4
      "http://[fe80::1%25lo]/",  // a zone
      "http://[::1]x/",          // text after the address
      "http://::1/",             // IPv6 without brackets
      "http://host/a b",         // a space would split the request line
      "http://host/a\r\nX: y",   // so would a line break
      "http://ho$t/",            // not a host name
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto u = ParseURL(c);
    ASSERT_FALSE(u.has_value());
    EXPECT_THAT(u.error().message(), ::testing::StartsWith("bad address \""));
  }
}

}  // namespace
}  // namespace orvane::net
