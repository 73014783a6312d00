/*
 * Pins down what the URL parsers return, through inputs whose parts differ visibly from the text
 * given. The client parser keeps percent-encoding while the URI parsers decode it, and the tests
 * hold both sides of that difference.
 */
#include "net/client/url.h"

#include <gtest/gtest.h>

namespace brindell::net {
namespace {

TEST(ParseClientURL, GivesThePartsAsWrittenWithDotSegmentsRemoved) {
  // The path /a/../b%20c loses its dot segments and becomes /b%20c, the scheme comes back in lower
  // case, and port and query stay out of host and path.
  auto u = ParseClientURL("HTTPS://[::1]:8443/a/../b%20c?q=1");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->path, "/b%20c");
  auto other = ParseClientURL("gopher://example.test");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->scheme, "gopher");
  EXPECT_EQ(other->host, "example.test");
  auto bad = ParseClientURL("no scheme here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse url: ", 0), 0u) << bad.error().message();
}

TEST(ParseURIReference, ReadsReferencesAndTheirHosts) {
  // One row per input, with the fields it should give; printing c.in with each check tells which
  // row failed.
  struct Case {
    std::string in;
    bool scheme, authority, userinfo;
    std::string host_address;
    URLHostType type;
    std::string path;
  };
  const Case cases[] = {
      {"http://Example.TEST/a%20b", true, true, false, "Example.TEST", URLHostType::kName, "/a b"},
      {"https://[::1]:9/", true, true, false, "::1", URLHostType::kIPv6, "/"},
      {"http://u:p@10.0.0.1/x", true, true, true, "10.0.0.1", URLHostType::kIPv4, "/x"},
      {"example.com/page", false, false, false, "", URLHostType::kNone, "example.com/page"},
      {"file:///tmp/a%20b", true, true, false, "", URLHostType::kName, "/tmp/a b"},  // an empty name
  };
  for (const auto& c : cases) {
    auto r = ParseURIReference(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->has_scheme, c.scheme) << c.in;
    EXPECT_EQ(r->has_authority, c.authority) << c.in;
    EXPECT_EQ(r->has_userinfo, c.userinfo) << c.in;
    EXPECT_EQ(r->host_address, c.host_address) << c.in;
    EXPECT_EQ(r->host_type, c.type) << c.in;
    EXPECT_EQ(r->path, c.path) << c.in;
  }
  // The bracket of the IPv6 literal is never closed.
  EXPECT_FALSE(ParseURIReference("http://[::1/"));
  EXPECT_FALSE(ParseURI("example.com/page")) << "an absolute URI needs its scheme";
  auto file = ParseURI("file://localhost/etc/hosts");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host, "localhost");
  EXPECT_EQ(file->path, "/etc/hosts");

  // ParseAuthority reads the bare text as a host, so dotted digits come back as IPv4, where a
  // reference without slashes would be a path.
  auto auth = ParseAuthority("169.254.169.254");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->host_type, URLHostType::kIPv4);
  EXPECT_FALSE(auth->has_userinfo);
  auto with_user = ParseAuthority("me@example.com");
  ASSERT_TRUE(with_user);
  EXPECT_TRUE(with_user->has_userinfo);
}

}  // namespace
}  // namespace brindell::net
