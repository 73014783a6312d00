// The program as another local account meets it: every panel bridge route
// and every agent or owner's-file route of a started program refuses uid
// 65534, while the owner's same calls get through and the inference routes
// stay open to both.
#include "desktop/test_util.h"
#include "net/test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace brindell::desktop {
namespace {

using net::testowner::Probe;
using net::testowner::RequestText;
using net::testowner::StatusesAs;
using testutil::BrindellProcess;
using testutil::ProductHome;

// The port of "http://127.0.0.1:<port>/...".
int PortOf(const std::string& url) {
  std::size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

TEST(OwnerAccessTest, AnotherAccountIsRefusedByTheBridgeAndTheOwnersRoutes) {
  // Checked before anything is started, so a run without root costs no program start.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send requests as another account";
  // Declared before the process, so it is destroyed after it and the home outlives the program
  // using it.
  ProductHome home;
  BrindellProcess b(home.path());
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  const std::string api = b.Address("api");
  ASSERT_FALSE(panel.empty());
  ASSERT_FALSE(api.empty());
  ASSERT_TRUE(testutil::BootDone(panel));
  const int p = PortOf(panel);
  const int a = PortOf(api);

  // The other account holds the panel's key as well: the key alone lets no
  // other account in.
  const std::string key = "X-Brindell-Key: " + testutil::PanelKey(panel) + "\r\n";
  const std::string call = R"({"service":"BootService","method":"GetBootSnapshot","args":[]})";
  // Panel routes go to port p and carry the key, the session route in its body instead of a
  // header; the API routes go to port a without it. Many bodies are a bare {} and some names match
  // nothing, since only who may enter is tested, not what the route then answers.
  const std::vector<Probe> owners = {
      {p, RequestText("POST", "/_brindell/call", p, call, key)},
      {p, RequestText("POST", "/_brindell/emit", p, R"({"name":"app:probe"})", key)},
      {p, RequestText("GET", "/_brindell/events", p, "", key)},
      {p, "GET /_brindell/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n" + key + "\r\n"},
      {p, RequestText("GET", "/_brindell/services", p, "", key)},
      {p, RequestText("POST", "/_brindell/session", p, R"({"key":")" + testutil::PanelKey(panel) + R"("})")},
      {a, RequestText("POST", "/agui", a, "{}")},
      {a, RequestText("POST", "/history", a, "{}")},
      {a, RequestText("POST", "/cancel", a, "{}")},
      {a, RequestText("POST", "/work", a, "{}")},
      {a, RequestText("POST", "/work/history", a, "{}")},
      {a, RequestText("GET", "/work/artifacts", a)},
      {a, RequestText("GET", "/api/apps", a)},
      {a, RequestText("GET", "/api/benchmarks", a)},
      {a, RequestText("GET", "/api/openrouter/settings", a)},
      {a, RequestText("POST", "/api/summary/parse", a, "{}")},
      {a, RequestText("GET", "/meeting-audio/no-such-meeting", a)},
      {a, RequestText("GET", "/v1/images/history", a)},
      {a, RequestText("GET", "/v1/images/local-preview?path=relative.png", a)},
      {a, RequestText("GET", "/v1/images/loras", a)},
  };
  const std::vector<Probe> open = {
      {a, RequestText("GET", "/v1/models", a)},
      {a, RequestText("GET", "/api/tags", a)},
  };
  // The owner's routes must stay in front: the loop below tells the two groups apart by index
  // alone.
  std::vector<Probe> all = owners;
  all.insert(all.end(), open.begin(), open.end());

  const std::vector<int> other = StatusesAs(net::testowner::kOtherUid, all);
  // Both lists are indexed by the probe's position below, so a short one has to end the test here.
  ASSERT_EQ(other.size(), all.size());
  const std::vector<int> owner = StatusesAs(std::nullopt, all);
  ASSERT_EQ(owner.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The request line up to its first carriage return, such as "GET /_brindell/ws HTTP/1.1",
    // names the probe in a failure.
    const std::string what = all[i].bytes.substr(0, all[i].bytes.find('\r'));
    if (i < owners.size()) {
      EXPECT_EQ(other[i], 403) << "as another account: " << what;
    } else {
      EXPECT_EQ(other[i], 200) << "as another account: " << what;
    }
    // An error such as 400 or 404 still passes for the owner, as it shows the request got beyond
    // the account check. 0 is no HTTP status, so it must not count as getting through.
    EXPECT_NE(owner[i], 403) << "as the owner: " << what;
    EXPECT_NE(owner[i], 0) << "as the owner: " << what;
  }
}

}  // namespace
}  // namespace brindell::desktop
