/*
 * Runs the navigation guard against tables of URLs and the exact refusal each should give, then
 * against resolvers that hang. The table tests take their policies from Policy, which installs a
 * fixed name table, so their answers do not depend on the system's resolver. The hanging tests
 * block lookup threads on a promise and must fulfil it before the last policy copy is destroyed,
 * because that destruction waits for the threads. The last test checks the normalising and
 * address-class helpers directly.
 */
#include "service/work/browser/navigation_guard.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brindell::service::work::browser {
namespace {

// Names of the cases resolve here: every other name to a public address.
base::Result<std::vector<std::string>> FakeResolve(const std::string& host) {
  // Each entry exercises one path: "mixed.test" puts a public address before a private one, so a
  // check of the first address alone would pass it, and "v6.test" returns a mapped IPv4 address
  // that has to be unwrapped.
  static const std::map<std::string, std::vector<std::string>> names{
      {"loopback.test", {"127.0.0.1"}},
      {"mixed.test", {"93.184.216.34", "10.0.0.5"}},
      {"metadata.test", {"169.254.169.254"}},
      {"v6.test", {"::ffff:127.0.0.1"}},
      {"localhost", {"127.0.0.1", "::1"}},
  };
  // The resolver's own text reappears at the end of the message Validate returns, which
  // DefaultPolicy compares in full.
  if (host == "nowhere.test") return base::Err("lookup nowhere.test: no such host");
  if (auto it = names.find(host); it != names.end()) return it->second;
  return std::vector<std::string>{"93.184.216.34"};
}

// Takes the policy by value so that a test can pass designated initialisers for the settings it
// cares about; a Resolve given there is overwritten.
navigationPolicy Policy(navigationPolicy p = {}) {
  p.Resolve = FakeResolve;
  return p;
}

struct GuardCase {
  std::string url;
  std::string error;  // empty: allowed
};

// The label and URL go into each failure message, since all cases of a table share the same
// assertion lines.
void ExpectCases(const navigationPolicy& policy, const std::vector<GuardCase>& cases, const std::string& label) {
  for (const auto& c : cases) {
    auto st = policy.Validate(c.url);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << label << ": " << c.url << ": " << st.error().message();
    } else {
      // A fatal failure returns from this helper only: the rest of the table is skipped, but the
      // calling test carries on with its next table.
      ASSERT_FALSE(st) << label << ": " << c.url;
      EXPECT_EQ(st.error().message(), c.error) << label << ": " << c.url;
    }
  }
}

TEST(NavigationGuardTest, DefaultPolicy) {
  ExpectCases(Policy(),
              {
                  {"", ""},
                  {"   ", ""},
                  {"about:blank", ""},
                  {"https://example.com/a?b#c", ""},
                  {"HTTPS://EXAMPLE.COM/", ""},
                  {"file:///etc/passwd", "browser file URLs are blocked: file:///etc/passwd"},
                  {"javascript:alert(1)", R"(browser url scheme "javascript" is not allowed)"},
                  {"JavaScript:alert(1)", R"(browser url scheme "javascript" is not allowed)"},
                  {"http://LOCALHOST.:8080/x", "browser loopback host is blocked: localhost"},
                  {"http://app.localhost/", "browser loopback host is blocked: app.localhost"},
                  {"http://127.0.0.1:9/", "browser loopback address is blocked: 127.0.0.1"},
                  {"http://[::1]/", "browser loopback address is blocked: ::1"},
                  {"http://[::ffff:127.0.0.1]/", "browser loopback address is blocked: ::ffff:127.0.0.1"},
                  {"http://0.0.0.0/", "browser private network address is blocked: 0.0.0.0"},
                  {"http://[::]/", "browser private network address is blocked: ::"},
                  {"http://169.254.169.254/latest/meta-data",
                   "browser private network address is blocked: 169.254.169.254"},
                  {"http://10.0.0.1/", "browser private network address is blocked: 10.0.0.1"},
                  {"http://172.31.255.255/", "browser private network address is blocked: 172.31.255.255"},
                  {"http://172.32.0.1/", ""},
                  {"http://192.168.1.1/", "browser private network address is blocked: 192.168.1.1"},
                  {"http://224.0.0.1/", "browser private network address is blocked: 224.0.0.1"},
                  {"http://239.1.2.3/", "browser private network address is blocked: 239.1.2.3"},
                  {"http://[fd00::1]/", "browser private network address is blocked: fd00::1"},
                  {"http://[fe80::1]/", "browser private network address is blocked: fe80::1"},
                  {"http://[ff02::1]/", "browser private network address is blocked: ff02::1"},
                  {"http://[2001:db8::1]/", ""},
                  // Names are judged by the addresses they resolve to.
                  {"http://loopback.test/", "browser loopback address is blocked: loopback.test"},
                  {"https://mixed.test/", "browser private network address is blocked: mixed.test"},
                  {"https://metadata.test/", "browser private network address is blocked: metadata.test"},
                  {"https://v6.test/", "browser loopback address is blocked: v6.test"},
                  {"https://nowhere.test/",
                   "browser url host nowhere.test cannot be resolved: lookup nowhere.test: no such host"},
                  // A scheme-less reference that starts with a host is opened over http.
                  {"169.254.169.254/latest/meta-data", "browser private network address is blocked: 169.254.169.254"},
                  {"loopback.test/admin", "browser loopback address is blocked: loopback.test"},
                  {"example.com/path", ""},
                  {"docs/page", ""},
                  {"./page.html", ""},
                  {"//127.0.0.1/x", "browser loopback address is blocked: 127.0.0.1"},
              },
              "default");
}

TEST(NavigationGuardTest, ParseErrorsNameTheURL) {
  // The space inside the host makes parsing fail, while the outer ones are trimmed and so do not
  // appear in the quoted URL. Only the prefix is compared, as the rest is the parser's own
  // wording.
  auto st = Policy().Validate(" http://exa mple.com/ ");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(R"(invalid browser url "http://exa mple.com/": )"))
      << st.error().message();
}

TEST(NavigationGuardTest, DomainLists) {
  // The entry normalises to "example.com", which covers the host and its subdomains but neither
  // "badexample.com" nor "example.com.evil.test".
  ExpectCases(Policy({.BlockedDomains = normalizeDomains({" Example.COM. "})}),
              {
                  {"http://example.com/", "browser domain is blocked: example.com"},
                  {"https://Sub.Example.com:8443/x", "browser domain is blocked: sub.example.com"},
                  {"https://example.com./", "browser domain is blocked: example.com"},
                  {"https://badexample.com/", ""},
                  {"https://example.com.evil.test/", ""},
              },
              "blocked");
  ExpectCases(Policy({.AllowedDomains = {"example.com"}}),
              {
                  {"https://docs.example.com/", ""},
                  {"https://example.com/", ""},
                  {"https://other.test/", "browser domain is not allowed: other.test"},
                  {"http://10.0.0.1/", "browser private network address is blocked: 10.0.0.1"},
                  {"about:blank", ""},
              },
              "allowed");
  // With private addresses open, the allow list decides, and it matches a literal by its host
  // text.
  ExpectCases(Policy({.AllowedDomains = {"example.com", "10.0.0.2"}, .AllowPrivateNet = true}),
              {
                  {"http://10.0.0.1/", "browser domain is not allowed: 10.0.0.1"},
                  {"http://10.0.0.2/", ""},
              },
              "allowed, private");
  // Entries with a scheme, a port or a wildcard never match.
  ExpectCases(Policy({.BlockedDomains = normalizeDomains({"*.example.com", "https://example.org", "example.net:80"})}),
              {{"https://a.example.com/", ""}, {"https://example.org/", ""}, {"http://example.net/", ""}},
              "uninterpreted entries");
}

TEST(NavigationGuardTest, Switches) {
  ExpectCases(Policy({.AllowLoopback = true}),
              {
                  {"http://localhost:8080/", ""},
                  {"http://127.0.0.1/", ""},
                  {"http://[::1]/", ""},
                  {"http://loopback.test/", ""},
                  {"http://10.0.0.1/", "browser private network address is blocked: 10.0.0.1"},
                  {"https://mixed.test/", "browser private network address is blocked: mixed.test"},
              },
              "loopback");
  ExpectCases(Policy({.AllowPrivateNet = true}),
              {
                  {"http://10.0.0.1/", ""},
                  {"https://metadata.test/", ""},
                  {"http://127.0.0.1/", "browser loopback address is blocked: 127.0.0.1"},
              },
              "private");
  // The scheme is lower-cased before it is compared, so "FILE:" obeys the same switch.
  ExpectCases(Policy({.AllowFileURLs = true}), {{"file:///tmp/a.html", ""}, {"FILE:///tmp/a.html", ""}}, "file");
}

TEST(NavigationGuardTest, AHangingLookupIsRefusedInTime) {
  navigationPolicy p;
  p.ResolveTimeout = std::chrono::milliseconds(50);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Captures its own copy of the shared future, so the lookup thread does not depend on the test's
  // locals.
  p.Resolve = [released](const std::string&) -> base::Result<std::vector<std::string>> {
    released.wait();
    return std::vector<std::string>{"93.184.216.34"};
  };
  auto st = p.Validate("https://slow.test/");
  // Comes before the assertions because a failed ASSERT returns at once, and destroying p would
  // then wait for a lookup that nothing releases.
  release->set_value();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "browser url host slow.test cannot be resolved: lookup slow.test: timed out");
}

// A resolver that hangs until the test lets it go.
struct HangingResolver {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  // Must stay below release: members are initialised in declaration order, and this one reads the
  // promise. A shared future lets many lookups wait on one release.
  std::shared_future<void> released = release->get_future().share();
  // The token rides along in the resolver and its copies, so its lifetime shows when the last of
  // them is gone.
  net::Resolver Resolve(std::shared_ptr<int> token = nullptr) const {
    return [released = released, token](const std::string&) -> base::Result<std::vector<std::string>> {
      released.wait();
      return std::vector<std::string>{"93.184.216.34"};
    };
  }
};

TEST(NavigationGuardTest, ALookupPastItsTimeOutEndsBeforeTheLastCopyOfItsPolicy) {
  HangingResolver hang;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  {
    navigationPolicy p;
    p.ResolveTimeout = std::chrono::milliseconds(1);
    // Moving the token leaves the test without a strong reference; from here only resolver copies
    // keep it alive.
    p.Resolve = hang.Resolve(std::move(token));
    // The copy shares the lookup group with p, so the thread it starts is waited for when the
    // later of the two is destroyed.
    navigationPolicy copy = p;
    EXPECT_FALSE(copy.Validate("https://slow.test/"));
    // Has to happen inside the scope, since leaving it destroys both policies and waits for the
    // blocked thread.
    hang.release->set_value();
  }
  // The lookup thread held the resolver; it was joined, not left running.
  EXPECT_TRUE(held.expired());
}

TEST(NavigationGuardTest, LookupsStillPendingAreBounded) {
  HangingResolver hang;
  navigationPolicy p;
  p.ResolveTimeout = std::chrono::milliseconds(1);
  p.Resolve = hang.Resolve();
  // Each pass leaves one more blocked thread. The last one starts with 15 pending, still under the
  // limit of 16, so it times out instead of being refused.
  for (std::size_t i = 0; i < kMaxPendingLookups; ++i) {
    auto st = p.Validate("https://slow.test/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "browser url host slow.test cannot be resolved: lookup slow.test: timed out");
  }
  // With 16 pending, this call is refused before a thread is started, hence the different message.
  auto st = p.Validate("https://one-more.test/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "browser url host one-more.test cannot be resolved: lookup one-more.test: too many lookups still pending");
  // A literal address needs no lookup and is still judged.
  EXPECT_TRUE(p.Validate("https://93.184.216.34/"));
  // p is destroyed before hang and waits for its 16 lookups, so they must be released first.
  hang.release->set_value();
}

TEST(NavigationGuardTest, Normalisation) {
  EXPECT_EQ(normalizeHost("  WWW.Example.COM.  "), "www.example.com");
  // Only one trailing dot is removed, so the result can still end in one.
  EXPECT_EQ(normalizeHost("a.."), "a.");
  EXPECT_EQ(normalizeDomains({" A.com ", "a.COM.", "", "  ", "b.com"}), (std::vector<std::string>{"a.com", "b.com"}));
  EXPECT_TRUE(normalizeDomains({" ", ""}).empty());
  for (const char* ip : {"10.1.2.3", "172.16.0.1", "192.168.0.1", "169.254.1.1", "224.0.0.251", "230.1.1.1",
                         "0.0.0.0", "::", "fc00::1", "fe80::1", "ff05::2", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(isPrivateAddress(ip)) << ip;
  }
  for (const char* ip : {"127.0.0.1", "::1", "8.8.8.8", "100.64.0.1", "2001:4860::8888", "not an ip"}) {
    EXPECT_FALSE(isPrivateAddress(ip)) << ip;
  }
}

}  // namespace
}  // namespace brindell::service::work::browser
