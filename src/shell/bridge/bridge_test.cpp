/*
 * Tests the bridge between a page and the program: its HTTP routes, its message form, the event
 * hub, the service registry and the asset handler. BridgeTest mounts the routes on a router in
 * memory and hands requests straight to it, with a recorder in place of a connection. Its requests
 * start out as the panel would send them, with the owner's uid and the key, and a test changes
 * them through an edit callback to see what gets refused. DemoService supplies methods that
 * succeed, fail with a coded error or throw. The tests outside the fixture build their own
 * registry, hub or handler.
 */
#include "shell/bridge/bridge.h"

#include "base/error/invalid_request.h"
#include "embedded/shell_bridge_test_panel.h"
#include "shell/bridge/assets.h"
#include "testing/common/gunzip.h"
#include "testing/http/recorder.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brindell::shell {
namespace {

using nlohmann::json;
using brindell::testkit::NewRequest;
using brindell::testkit::ResponseRecorder;

// A coded error the page reads by its JSON form.
class DemoCodedError : public PanelErrorForm {
 public:
  // PanelErrorValue hands this object to the page as it stands, before it looks for a code on the
  // error itself.
  json PanelErrorJSON() const override { return {{"code", "demo_failed"}, {"message", "demo failed"}}; }
};

// The hub is captured as a plain pointer, so it must outlive the service and its calls. Add emits
// demo:event before it returns, so a test can check both the event and the answer: a=1 and b=2
// give an event with sum 3.0 and the result 3.0.
std::shared_ptr<FrontendService> DemoService(EventHub* events) {
  auto s = std::make_shared<FrontendService>("demo");
  s->AddMethod("Add", [events](const base::Context&, const json& args) -> base::Result<json> {
    if (!args.is_object() || !args["a"].is_number() || !args["b"].is_number()) return base::Err("Add needs a and b");
    json sum = args["a"].get<double>() + args["b"].get<double>();
    events->Emit("demo:event", json{{"sum", sum}});
    return sum;
  });
  // The form hangs on the inner error and the wrap adds "demo: " around it. The page must still
  // get the form, without that prefix, which shows that the lookup goes through wrapped errors.
  s->AddMethod("Coded", [](const base::Context&, const json&) -> base::Result<json> {
    base::Error coded = base::Error("demo failed").WithDetail(std::make_shared<DemoCodedError>());
    return tl::unexpected(base::Wrap(coded, "demo: {}"));
  });
  // ServiceRegistry::Call catches the exception and turns it into the error text "demo.Throw:
  // boom", so a throwing method ends in an answer to the page.
  s->AddMethod("Throw", [](const base::Context&, const json&) -> base::Result<json> {
    throw std::runtime_error("boom");
  });
  return s;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.Register(DemoService(&events_)));
    BridgeOptions o;
    o.registry = &registry_;
    o.events = &events_;
    o.panel_origins = [] { return std::vector<std::string>{"http://127.0.0.1:8080"}; };
    o.key = kKey;
    // The cookie's name carries the port, so 8080 gives brindell_panel_8080. The tests below spell
    // that name out and must change along with it.
    o.key_cookie = [] { return PanelKeyCookie(8080); };
    MountBridge(router_, std::move(o));
  }

  // A request as the panel sends it, with the key in its header unless edit takes it away.
  ResponseRecorder Send(const std::string& method, const std::string& path, const std::string& body,
                        const std::function<void(net::Request&)>& edit = {}) {
    auto r = NewRequest(method, std::string(kBridgePrefix) + path, body);
    // No real socket stands behind the request, so the peer's account is set by hand to the one
    // running the test, which the bridge accepts as the owner.
    r.SetPeerUid(static_cast<std::uint32_t>(::geteuid()));
    r.header.Set(kPanelKeyHeader, kKey);
    // The edit runs last so that it can replace or delete what was set above. An empty function
    // counts as false and leaves the request as it is.
    if (edit) edit(r);
    ResponseRecorder w;
    router_.ServeHTTP(w, r);
    return w;
  }
  ResponseRecorder Post(const std::string& path, const std::string& body,
                        const std::function<void(net::Request&)>& edit = {}) {
    return Send("POST", path, body, edit);
  }

  // Short enough that the tests can write near misses by hand: 5f1e0c9b differs in the last digit,
  // 5f1e0c9 is one short and 5f1e0c9a0 is one too long.
  static constexpr char kKey[] = "5f1e0c9a";

  // The bridge gets pointers to the registry and the hub. Members are destroyed in reverse order,
  // so the router goes first and its routes do not outlive what they point to.
  ServiceRegistry registry_;
  EventHub events_;
  net::Router router_;
};

// An error without a code answers as a bare string with 500, while a coded one answers as an
// object. An unknown service or method is 404, and a body that lacks either string is 400, with
// the same words for text that is not JSON at all.
TEST_F(BridgeTest, CallAnswersTheResultOrAnErrorWithItsStatus) {
  struct Case {
    std::string body;
    int status;
    json want;
  } cases[] = {
      {R"({"service":"demo","method":"Add","args":{"a":2,"b":3}})", 200, {{"result", 5.0}}},
      {R"({"service":"demo","method":"Add","args":{"a":2}})", 500, {{"error", "Add needs a and b"}}},
      {R"({"service":"demo","method":"Throw"})", 500, {{"error", "demo.Throw: boom"}}},
      {R"({"service":"demo","method":"Coded"})", 500,
       {{"error", {{"code", "demo_failed"}, {"message", "demo failed"}}}}},
      {R"({"service":"demo","method":"Nope"})", 404, {{"error", {{"code", "shell_no_such_method"}, {"message", "unknown method demo.Nope"}}}}},
      {R"({"service":"other","method":"Add"})", 404, {{"error", {{"code", "shell_no_such_method"}, {"message", "unknown service other"}}}}},
      {R"({"service":"demo"})", 400, {{"error", {{"code", "invalid_request"}, {"message", "a call needs the strings service and method"}}}}},
      {R"(not json)", 400, {{"error", {{"code", "invalid_request"}, {"message", "a call needs the strings service and method"}}}}},
  };
  for (const auto& c : cases) {
    auto w = Post("/call", c.body);
    EXPECT_EQ(w.StatusCode(), c.status) << c.body;
    // With exceptions turned off, parse gives a discarded value for a body that is not JSON. The
    // comparison then fails for that case and the loop goes on to the next.
    EXPECT_EQ(json::parse(w.body, nullptr, false), c.want) << c.body;
  }
}

// A service's refusal of what the page sent is the page's mistake, also
// when the refusal comes wrapped in the service's own words; what the
// machine cannot do in its present state is unavailable, not our failure.
TEST_F(BridgeTest, ARefusalOfThePagesInputAnswersItsStatus) {
  struct Case {
    std::string_view code;
    int status;
  } cases[] = {
      {base::kInvalidRequestCode, 400},
      {base::kRequestNotFoundCode, 404},
      {base::kRequestConflictCode, 409},
      {base::kUnavailableCode, 503},
  };
  auto form = std::make_shared<FrontendService>("form");
  for (const auto& c : cases) {
    // Each method is named after the code it refuses with, so the second loop picks its case by
    // sending the code as the method name. The capture holds its own string, which the method
    // keeps for as long as it is registered.
    form->AddMethod(std::string(c.code), [code = std::string(c.code)](const base::Context&, const json&) -> base::Result<json> {
      base::Error refused("threads must be between 1 and 15, got 100000");
      // Unavailable has a helper of its own that takes no code; the other three kinds are passed
      // to AsClientFault by code.
      const base::Error coded =
          code == base::kUnavailableCode ? base::AsUnavailable(refused) : base::AsClientFault(refused, code);
      // The wrap puts "start: " before the message and must leave the code, and so the status, as
      // they were.
      return tl::unexpected(base::Wrap(coded, "start: {}"));
    });
  }
  ASSERT_TRUE(registry_.Register(form));
  for (const auto& c : cases) {
    auto w = Post("/call", json{{"service", "form"}, {"method", c.code}}.dump());
    EXPECT_EQ(w.StatusCode(), c.status) << c.code;
    EXPECT_EQ(json::parse(w.body, nullptr, false),
              (json{{"error", {{"code", c.code}, {"message", "start: threads must be between 1 and 15, got 100000"}}}}));
  }
}

// The page words a failure by its code: the answer carries the code that
// names the failure, wherever it lies in the chain, before one that only
// names the kind of refusal.
TEST_F(BridgeTest, AFailedCallCarriesItsMostSpecificCode) {
  const base::Error named("name is required", "model_name_required");
  // Status and code can come from different errors in one chain. The status follows the kind of
  // refusal, 500 if there is none, while the code is the outermost one that names the failure.
  // AsClientFault(named) therefore answers 400 with model_name_required, and "bad value", which
  // has no code of its own, falls back to invalid_request.
  struct Case {
    const char* name;
    base::Error err;
    int status;
    std::string code;
  } cases[] = {
      {"wrapped in uncoded words", base::Wrap(named, "import: {}"), 500, "model_name_required"},
      {"beneath the kind of refusal", base::Wrap(base::AsClientFault(named), "import: {}"), 400, "model_name_required"},
      {"beneath a not-found", base::AsClientFault(base::Error("runtime not found", "runtime_not_found"),
                                                  base::kRequestNotFoundCode), 404, "runtime_not_found"},
      {"only the kind", base::AsClientFault(base::Error("bad value")), 400, "invalid_request"},
      {"the outermost of two", base::Error("start failed", "model_start_failed").WithCause(named), 500,
       "model_start_failed"},
  };
  auto svc = std::make_shared<FrontendService>("coded");
  for (const auto& c : cases) {
    // The method keeps its own copy of the error. The case names, spaces included, serve as method
    // names, since the registry compares names as plain strings.
    svc->AddMethod(c.name, [err = c.err](const base::Context&, const json&) -> base::Result<json> {
      return tl::unexpected(err);
    });
  }
  ASSERT_TRUE(registry_.Register(svc));
  for (const auto& c : cases) {
    auto w = Post("/call", json{{"service", "coded"}, {"method", c.name}}.dump());
    EXPECT_EQ(w.StatusCode(), c.status) << c.name;
    // The message is that of the whole chain, prefix included, even where the code comes from an
    // error deeper down.
    EXPECT_EQ(json::parse(w.body, nullptr, false), (json{{"error", {{"code", c.code}, {"message", c.err.message()}}}}))
        << c.name;
  }
}

// The first case sends the request unchanged and gets 200, and each later case changes one thing,
// so a 403 can be put down to that change. The key is right in all of them: it does not make up
// for a foreign origin, host, address or account. A peer whose uid cannot be found is refused like
// a stranger.
TEST_F(BridgeTest, OnlyTheOwnersLoopbackPeersHostsAndThePanelsOriginGetThrough) {
  const std::string call = R"({"service":"demo","method":"Add","args":{"a":1,"b":1}})";
  struct Case {
    const char* name;
    std::function<void(net::Request&)> edit;
    int status;
  } cases[] = {
      {"no origin", {}, 200},
      {"the panel's origin", [](net::Request& r) { r.header.Set("Origin", "http://127.0.0.1:8080"); }, 200},
      {"another site", [](net::Request& r) { r.header.Set("Origin", "https://evil.example"); }, 403},
      {"another loopback port", [](net::Request& r) { r.header.Set("Origin", "http://127.0.0.1:3000"); }, 403},
      {"a rebound host name", [](net::Request& r) { r.host = "evil.example:8080"; }, 403},
      {"a peer on the network", [](net::Request& r) { r.remote_ip = "192.168.1.20"; }, 403},
      {"another account of this machine", [](net::Request& r) { r.SetPeerUid(::geteuid() + 1); }, 403},
      {"a peer whose socket is gone", [](net::Request& r) { r.SetPeerUid(base::Err("no open socket")); }, 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/call", call, c.edit).StatusCode(), c.status) << c.name;
  }
}

// The answer maps a service to the array of its method names. The comparison depends on the order
// within that array, and the names come out sorted.
TEST_F(BridgeTest, ServicesListsTheRegisteredMethodsToThisMachineOnly) {
  auto get = [&](const std::function<void(net::Request&)>& edit) { return Send("GET", "/services", "", edit); };
  auto ok = get({});
  ASSERT_EQ(ok.StatusCode(), 200);
  EXPECT_EQ(json::parse(ok.body), (json{{"result", {{"demo", {"Add", "Coded", "Throw"}}}}}));
  EXPECT_EQ(get([](net::Request& r) { r.header.Set("Origin", "https://evil.example"); }).StatusCode(), 403);
  EXPECT_EQ(get([](net::Request& r) { r.remote_ip = "192.168.1.20"; }).StatusCode(), 403);
  EXPECT_EQ(get([](net::Request& r) { r.SetPeerUid(::geteuid() + 1); }).StatusCode(), 403);
}

// A 403 alone would not show that the method was left alone, so the method counts its own runs.
TEST_F(BridgeTest, RefusedCallsNeverRunTheMethod) {
  int runs = 0;
  auto counter = std::make_shared<FrontendService>("count");
  counter->AddMethod("Hit", [&](const base::Context&, const json&) -> base::Result<json> { return ++runs; });
  ASSERT_TRUE(registry_.Register(counter));
  Post("/call", R"({"service":"count","method":"Hit"})",
       [](net::Request& r) { r.header.Set("Origin", "https://evil.example"); });
  EXPECT_EQ(runs, 0);
  // The same call without the foreign origin does run, which proves that the zero above came from
  // the refusal and not from a method that cannot be reached.
  Post("/call", R"({"service":"count","method":"Hit"})");
  EXPECT_EQ(runs, 1);
}

// An accepted emit answers 204 with no content, and one without a name answers 400. The refused
// "dark" must not reach the listener either, so heard ends with the one value "light".
TEST_F(BridgeTest, EmitFromThePageReachesListeners) {
  std::vector<json> heard;
  events_.On("app:theme-changed", [&](const json& data) { heard.push_back(data); });
  EXPECT_EQ(Post("/emit", R"({"name":"app:theme-changed","data":"light"})").StatusCode(), 204);
  EXPECT_EQ(Post("/emit", R"({"data":"light"})").StatusCode(), 400);
  EXPECT_EQ(Post("/emit", R"({"name":"app:theme-changed","data":"dark"})",
                 [](net::Request& r) { r.header.Set("Origin", "https://evil.example"); })
                .StatusCode(),
            403);
  EXPECT_EQ(heard, std::vector<json>{"light"});
}

// Tries the routes with the ways of presenting the key. The key counts in the header or in the
// cookie for this port, and near misses are refused like no key at all.
TEST_F(BridgeTest, EveryRouteButTheScriptAndTheSessionNeedsTheKey) {
  auto no_key = [](net::Request& r) { r.header.Del(kPanelKeyHeader); };
  struct Route {
    const char* method;
    const char* path;
    const char* body;
    int with_key;  // 0: not tried with the key (a stream that stays open)
  } routes[] = {
      {"POST", "/call", R"({"service":"demo","method":"Add","args":{"a":1,"b":1}})", 200},
      {"POST", "/emit", R"({"name":"page:hello"})", 204},
      {"GET", "/events", "", 0},
      {"GET", "/ws", "", 0},
      {"GET", "/services", "", 200},
  };
  // The good cookie comes after an unrelated one, so the bridge has to find it among several. The
  // cookie for port 9090 holds the right key under the wrong name and is refused.
  struct Way {
    const char* name;
    std::function<void(net::Request&)> edit;
    bool admitted;
  } ways[] = {
      {"the header", {}, true},
      {"the cookie", [&](net::Request& r) { no_key(r); r.header.Set("Cookie", "a=1; brindell_panel_8080=5f1e0c9a"); },
       true},
      {"no key", no_key, false},
      {"an empty header", [](net::Request& r) { r.header.Set(kPanelKeyHeader, ""); }, false},
      {"a wrong header", [](net::Request& r) { r.header.Set(kPanelKeyHeader, "5f1e0c9b"); }, false},
      {"a longer header", [](net::Request& r) { r.header.Set(kPanelKeyHeader, "5f1e0c9a0"); }, false},
      {"a wrong cookie", [&](net::Request& r) { no_key(r); r.header.Set("Cookie", "brindell_panel_8080=5f1e0c9b"); },
       false},
      {"an empty cookie", [&](net::Request& r) { no_key(r); r.header.Set("Cookie", "brindell_panel_8080="); }, false},
      {"another port's cookie",
       [&](net::Request& r) { no_key(r); r.header.Set("Cookie", "brindell_panel_9090=5f1e0c9a"); }, false},
  };
  for (const auto& route : routes) {
    for (const auto& way : ways) {
      // An admitted stream would keep ServeHTTP from returning, so /events and /ws are tried just
      // with the ways that are refused.
      if (way.admitted && route.with_key == 0) continue;
      auto w = Send(route.method, route.path, route.body, way.edit);
      EXPECT_EQ(w.StatusCode(), way.admitted ? route.with_key : 403) << route.path << " with " << way.name;
      // The refusal also has to tell the user how to get in, as the page can show nothing else
      // that would help.
      if (!way.admitted) {
        EXPECT_THAT(json::parse(w.body, nullptr, false)["error"].value("message", ""),
                    ::testing::HasSubstr("open the panel from the address Brindell printed"))
            << route.path << " with " << way.name;
      }
    }
  }
  // The script must load without the key, because it is the script that trades the key for the
  // cookie.
  EXPECT_EQ(Send("GET", "/runtime.js", "", no_key).StatusCode(), 200);
}

// Both routes are asked for twice, with and without gzip, and then once more with the ETag from
// the gzipped answer, which must give 304.
TEST_F(BridgeTest, TheScriptAndTheServicesGoGzippedAndRevalidate) {
  for (const char* path : {"/runtime.js", "/services"}) {
    auto plain = Send("GET", path, "");
    auto zipped = Send("GET", path, "", [](net::Request& r) { r.header.Set("Accept-Encoding", "gzip, deflate, br"); });
    ASSERT_EQ(zipped.StatusCode(), 200) << path;
    EXPECT_EQ(zipped.headers.Get("Content-Encoding"), "gzip") << path;
    // The answer depends on the request's Accept-Encoding, and Vary tells a cache not to hand the
    // gzipped bytes to a client that did not ask for them.
    EXPECT_EQ(zipped.headers.Get("Vary"), "Accept-Encoding") << path;
    EXPECT_EQ(plain.headers.Get("Content-Encoding"), "") << path;
    // A gzip stream starts with the bytes 1f 8b, so this shows that the body is really compressed
    // and not just labelled so.
    EXPECT_EQ(zipped.body.substr(0, 2), "\x1f\x8b") << path;
    EXPECT_EQ(plain.headers.Get("Content-Type"), std::string(path) == "/services" ? "application/json"
                                                                                : "text/javascript; charset=utf-8")
        << path;
    const std::string etag = zipped.headers.Get("ETag");
    auto again = Send("GET", path, "", [&](net::Request& r) {
      r.header.Set("Accept-Encoding", "gzip");
      r.header.Set("If-None-Match", etag);
    });
    EXPECT_EQ(again.StatusCode(), 304) << path;
    // The two forms differ in their bytes, so they need different ETags; with a shared one, a
    // client holding one form could be told that the other is unchanged.
    EXPECT_NE(plain.headers.Get("ETag"), etag) << path;
  }
  EXPECT_THAT(Send("GET", "/services", "").body, ::testing::HasSubstr(R"("demo":)"));
}

// Emits a burst of events from inside the stream's first flush, before the
// handler reads any of them.
class BurstRecorder : public ResponseRecorder {
 public:
  BurstRecorder(EventHub& events, int burst) : events_(events), burst_(burst) {}
  // Emit runs the hub's sinks on the calling thread. The whole burst has thus been offered to the
  // page's queue before the handler gets control back and can take anything out.
  base::Status Flush() override {
    if (flushes == 0) {
      for (int i = 0; i < burst_; ++i) events_.Emit("demo:tick", json(i));
    }
    return ResponseRecorder::Flush();
  }

 private:
  // Held by reference, so the hub must outlive the recorder.
  EventHub& events_;
  int burst_;
};


// A listing as large as the catalogue's goes gzipped to a page that takes
// it, and as it is to one that does not; a small answer goes as it is.
TEST_F(BridgeTest, CallAnswersGoGzippedToAPageThatTakesIt) {
  // Three hundred entries make an answer large enough to be compressed, while Add's single number
  // stays below that size.
  auto listing = std::make_shared<FrontendService>("listing");
  listing->AddMethod("List", [](const base::Context&, const json&) -> base::Result<json> {
    json out = json::array();
    for (int i = 0; i < 300; ++i) out.push_back({{"name", "model-" + std::to_string(i)}, {"status", "uninstalled"}});
    return out;
  });
  ASSERT_TRUE(registry_.Register(listing));
  const std::string list = R"({"service":"listing","method":"List"})";
  const std::string add = R"({"service":"demo","method":"Add","args":{"a":2,"b":3}})";
  const auto plain = Post("/call", list);
  ASSERT_EQ(plain.StatusCode(), 200);
  // The plain answer, parsed once, is what the other cases are held against, so they compare
  // content and not bytes.
  const json want = json::parse(plain.body, nullptr, false);
  ASSERT_EQ(want["result"].size(), 300u);
  // With "gzip;q=0" the client names gzip in order to refuse it, so a search for the word alone
  // would choose wrongly. The pointer to the call lets the checks below tell the listing from the
  // small answer.
  struct Case {
    const char* name;
    const std::string* call;
    std::string accept;
    std::string encoding;
  } cases[] = {
      {"a browser's Accept-Encoding", &list, "gzip, deflate, br, zstd", "gzip"},
      {"no Accept-Encoding", &list, "", ""},
      {"gzip refused", &list, "gzip;q=0", ""},
      {"a small answer", &add, "gzip, deflate, br", ""},
  };
  for (const Case& c : cases) {
    auto w = Post("/call", *c.call, [&](net::Request& r) {
      if (!c.accept.empty()) r.header.Set("Accept-Encoding", c.accept);
    });
    ASSERT_EQ(w.StatusCode(), 200) << c.name;
    EXPECT_EQ(w.headers.Get("Content-Encoding"), c.encoding) << c.name;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.name;
    const std::string text = c.encoding == "gzip" ? testkit::Gunzip(w.body) : w.body;
    EXPECT_EQ(json::parse(text, nullptr, false), (c.call == &list ? want : json{{"result", 5.0}})) << c.name;
    // The listing needs Vary even when it goes out plain, since another request header would have
    // changed its form.
    if (c.call == &list) EXPECT_EQ(w.headers.Get("Vary"), "Accept-Encoding") << c.name;
  }
}

// With room for two events and a burst of five, events 0 and 1 are queued and 2 finds the queue
// full. The stream must send the two and then end. The browser opens it again, and the script
// tells the page through bridge:reopened to ask for its state anew.
TEST(BridgeEvents, APageAWholeQueueBehindHasItsStreamEndedAfterWhatWasQueued) {
  ServiceRegistry registry;
  EventHub events;
  net::Router router;
  BridgeOptions o;
  o.registry = &registry;
  o.events = &events;
  o.key = "5f1e0c9a";
  o.page_queue = 2;
  MountBridge(router, std::move(o));
  auto r = NewRequest("GET", std::string(kBridgePrefix) + "/events");
  r.SetPeerUid(static_cast<std::uint32_t>(::geteuid()));
  r.header.Set(kPanelKeyHeader, "5f1e0c9a");
  // The stream goes as it is to a page that takes gzip: each event must reach it when sent.
  r.header.Set("Accept-Encoding", "gzip, deflate, br");
  // Cancelling this context stands for the page leaving.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  r.ctx = ctx;
  BurstRecorder w(events, 5);
  // Should the stream stay open, the page leaves after a while and the test fails.
  std::atomic<bool> left{false};
  // ServeHTTP returns when the stream ends, so a stream that stayed open would hang the test. This
  // thread cancels the request after 60 seconds and records that it had to.
  std::jthread deadline([&left, cancel = cancel](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so the wait ends by timeout or by a stop request. The second
    // check tells them apart, and left is set for a timeout alone.
    if (!cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; }) && !stop.stop_requested()) {
      left = true;
      cancel();
    }
  });
  router.ServeHTTP(w, r);
  // The stop request wakes the thread at once, so a passing test does not wait out the 60 seconds.
  // After the join, left has its final value.
  deadline.request_stop();
  deadline.join();
  EXPECT_FALSE(left) << "the stream stayed open after events were lost";
  EXPECT_EQ(w.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_NE(w.body.find(R"("data":0)"), std::string::npos);
  EXPECT_NE(w.body.find(R"("data":1)"), std::string::npos);
  // Event 2 was the first that did not fit, so it must be missing from the body.
  EXPECT_EQ(w.body.find(R"("data":2)"), std::string::npos);
}

// The exchange is sent without the key header, as the page has no more than the key from its
// address at that point. A missing key, a number or text that is not JSON gets the same 403 as a
// wrong key.
TEST_F(BridgeTest, TheSessionTradesOnlyTheRightKeyForTheCookie) {
  auto no_key = [](net::Request& r) { r.header.Del(kPanelKeyHeader); };
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {R"({"key":"5f1e0c9a"})", 204},
      {R"({"key":"5f1e0c9b"})", 403},
      {R"({"key":""})", 403},
      {R"({"key":"5f1e0c9"})", 403},
      {R"({"key":5})", 403},
      {R"({})", 403},
      {"not json", 403},
  };
  for (const auto& c : cases) {
    auto w = Send("POST", "/session", c.body, no_key);
    EXPECT_EQ(w.StatusCode(), c.status) << c.body;
    // A refusal sets no cookie. On success, HttpOnly keeps the key from scripts in the page, and
    // SameSite=Strict keeps the browser from sending it with requests that other sites start.
    EXPECT_EQ(w.headers.Get("Set-Cookie"),
              c.status == 204 ? "brindell_panel_8080=5f1e0c9a; Path=/; HttpOnly; SameSite=Strict" : "")
        << c.body;
  }
  // The session is the panel's own, like the rest of the bridge.
  EXPECT_EQ(Send("POST", "/session", R"({"key":"5f1e0c9a"})",
                 [&](net::Request& r) {
                   no_key(r);
                   r.header.Set("Origin", "https://evil.example");
                 })
                .StatusCode(),
            403);
}

// Two hex digits stand for one byte, so 32 bytes make 64 characters. Two calls must give different
// keys.
TEST(BridgeKey, IsFreshHexOfThirtyTwoBytes) {
  std::string a = NewPanelKey(), b = NewPanelKey();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(BridgeMessage, CallsEmitsAndNonsense) {
  ServiceRegistry registry;
  EventHub events;
  ASSERT_TRUE(registry.Register(DemoService(&events)));
  std::vector<FrontendEvent> out;
  events.AddSink([&](const FrontendEvent& ev) { out.push_back(ev); });
  base::Context ctx;

  // The reply repeats the id of the call, 7 here, because the script finds the waiting promise by
  // it.
  auto reply = HandleBridgeMessage(registry, events, ctx,
                                   {{"kind", "call"}, {"id", 7}, {"service", "demo"}, {"method", "Add"},
                                    {"args", {{"a", 1}, {"b", 2}}}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (json{{"kind", "reply"}, {"id", 7}, {"result", 3.0}}));
  // Add emitted its event during the call, so the sink already holds it when the reply is back.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(BridgeEventMessage(out[0]), (json{{"kind", "event"}, {"name", "demo:event"}, {"data", {{"sum", 3.0}}}}));

  reply = HandleBridgeMessage(registry, events, ctx, {{"kind", "call"}, {"id", 8}, {"service", "x"}, {"method", "y"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (json{{"kind", "reply"}, {"id", 8}, {"error", {{"code", "shell_no_such_method"}, {"message", "unknown service x"}}}}));
  reply = HandleBridgeMessage(registry, events, ctx, {{"kind", "call"}, {"id", 9}, {"service", "demo"}, {"method", "Coded"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], (json{{"code", "demo_failed"}, {"message", "demo failed"}}));

  reply = HandleBridgeMessage(registry, events, ctx, {{"kind", "services"}, {"id", 10}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (json{{"kind", "reply"}, {"id", 10}, {"result", {{"demo", {"Add", "Coded", "Throw"}}}}}));

  // An emit has no id and gets no reply. Its event is the second in out, after the one from Add.
  EXPECT_FALSE(HandleBridgeMessage(registry, events, ctx, {{"kind", "emit"}, {"name", "page:hello"}, {"data", 1}}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].name, "page:hello");
  // A message that is no object, or of an unknown kind, is dropped without a reply.
  EXPECT_FALSE(HandleBridgeMessage(registry, events, ctx, json::array()));
  EXPECT_FALSE(HandleBridgeMessage(registry, events, ctx, {{"kind", "other"}}));
}

// Compares the text itself, since a comparison of parsed values would not see the order of keys.
// EmitOrdered keeps zeta before alpha, as inserted, while a plain Emit sorts the keys, both in the
// payload and in the envelope around it.
TEST(BridgeMessage, AnOrderedPayloadKeepsItsKeyOrderOnTheWire) {
  EventHub events;
  std::vector<std::string> wire;
  std::vector<json> heard;
  events.AddSink([&](const FrontendEvent& ev) { wire.push_back(BridgeEventText(ev)); });
  events.On("app:ordered", [&](const json& data) { heard.push_back(data); });
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["zeta"] = 1;
  payload["alpha"] = {{"y", 2}, {"b", 3}};
  events.EmitOrdered("app:ordered", payload);
  events.Emit("app:plain", json{{"zeta", 1}, {"alpha", 2}});

  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0], R"({"kind":"event","name":"app:ordered","data":{"zeta":1,"alpha":{"y":2,"b":3}}})");
  EXPECT_EQ(wire[1], R"({"data":{"alpha":2,"zeta":1},"kind":"event","name":"app:plain"})");
  // The program's own listeners get the same values.
  EXPECT_EQ(heard, (std::vector<json>{{{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}}}));
}

// The refused duplicate and the null service leave the list as it was, so it still holds "b" and
// then "a", in the order they were registered and not by name.
TEST(ServiceRegistry, KeepsOrderAndRefusesDuplicates) {
  ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<FrontendService>("b")));
  ASSERT_TRUE(registry.Register(std::make_shared<FrontendService>("a")));
  EXPECT_FALSE(registry.Register(std::make_shared<FrontendService>("b")));
  EXPECT_FALSE(registry.Register(nullptr));
  ASSERT_EQ(registry.Services().size(), 2u);
  EXPECT_EQ(registry.Services()[0]->Name(), "b");
  EXPECT_EQ(registry.Services()[1]->Name(), "a");
}

TEST(Assets, ServesTheTreeWithIndexPagesAndTheHeadScript) {
  // The second argument lists snippets for the page's head; the cases for / and /index.html show
  // that they land right before the closing head tag.
  auto handler = NewAssetHandler(embedded::shell_bridge_test_panel(), {"<script src=\"/x.js\"></script>"});
  // A directory without an index page answers 404 and not a listing, and so does a path that
  // climbs out of the tree with "..". A method other than reading is 405, even for a page that
  // exists.
  struct Case {
    std::string method, path;
    int status;
    std::string contains;
  } cases[] = {
      {"GET", "/", 200, "<script src=\"/x.js\"></script></head>"},
      {"GET", "/index.html", 200, "<script src=\"/x.js\"></script></head>"},
      {"GET", "/assets/app.css", 200, "background: #000"},
      {"GET", "/assets/", 404, "404 page not found"},
      {"GET", "/missing.js", 404, "404 page not found"},
      {"GET", "/assets/../../etc/passwd", 404, "404 page not found"},
      {"POST", "/index.html", 405, "405"},
  };
  for (const auto& c : cases) {
    auto r = NewRequest(c.method, c.path);
    ResponseRecorder w;
    handler(w, r);
    EXPECT_EQ(w.StatusCode(), c.status) << c.path;
    EXPECT_THAT(w.body, ::testing::HasSubstr(c.contains)) << c.path;
  }
  auto r = NewRequest("GET", "/assets/app.css");
  ResponseRecorder w;
  handler(w, r);
  EXPECT_THAT(w.headers.Get("Content-Type"), ::testing::StartsWith("text/css"));
  // The head script goes into HTML pages; a stylesheet has to come through without it.
  EXPECT_EQ(w.body.find("x.js"), std::string::npos);
}

}  // namespace
}  // namespace brindell::shell
