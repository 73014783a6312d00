/*
 * Checks how the edge and cloud slots are filled, kept and cleared by running the service against
 * a scripted router and comparing the setup POSTs that router recorded. The table tests first
 * bring the slot to a known state, then call the service once per row and look at the one body it
 * sent, or at the lack of one. Other tests cover eight threads filling at once, providers set
 * before a start, a router that was never started, and sign-out. The two tests at the end call the
 * free picker functions directly and need no router.
 */
#include <gtest/gtest.h>

#include "net/client/client.h"
#include "service/tokenrouter/service.h"
#include "service/tokenrouter/test_util.h"

#include <functional>
#include <thread>

namespace brindell::service::tokenrouter {
namespace {

using nlohmann::json;
using testutil::RouterFixture;

// The fake router with its admin setup, started by the service.
class TokenRouterUpstreams : public RouterFixture {
 protected:
  void SetUp() override {
    // The script is in place before a test body runs, so the first start already meets it.
    RouterFixture::SetUp();
    router_.Script(testutil::SetupRouterScript());
  }
  // The bodies of the setup POSTs so far, in order.
  std::vector<json> Posts() {
    std::vector<json> out;
    // A record holds the request body as text, so it is parsed again here; a body that is not JSON
    // throws and fails the test.
    for (const auto& r : router_.Records("request", "/v1/admin/setup")) {
      if (r["method"] == "POST") out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  std::size_t Gets() {
    std::size_t n = 0;
    // The comparison gives true or false, which adds 1 or 0. Reads made through View() go to the
    // same route and count too, so this number speaks for the service only before the first
    // View().
    for (const auto& r : router_.Records("request", "/v1/admin/setup")) n += r["method"] == "GET";
    return n;
  }
  // The router's setup as it stands, read by the test itself.
  json View() {
    net::Client client;
    auto got = client.Get(base::Context(), svc_->GetBaseURL(base::Context()).value() + "/v1/admin/setup");
    // A failed read gives a null value, not an error of its own.
    return got ? json::parse(got->body) : json();
  }
  // Sets the router's setup directly, as another writer would; the body's
  // "__test" member tells it from the service's own.
  void Put(json body) {
    // body is taken by value, so the marker lands in a copy and the caller's object stays as it
    // was.
    body["__test"] = json::object();
    net::Client client;
    ASSERT_TRUE(client.Post(base::Context(), svc_->GetBaseURL(base::Context()).value() + "/v1/admin/setup",
                            "application/json", body.dump()));
  }
  // fill's outcome is error (empty: success), and it sent body (null: nothing).
  void ExpectFill(const std::function<base::Status()>& fill, const json& body, const std::string& error) {
    // Counted before the call because earlier rows of a table have already sent their own fills;
    // only the difference belongs to this one.
    const std::size_t before = OwnPosts().size();
    auto st = fill();
    if (!error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), error);
    } else {
      ASSERT_TRUE(st) << st.error().message();
    }
    // Checked after an expected error as well: such a row has a null body, which shows that the
    // fill failed before sending anything.
    auto posts = OwnPosts();
    if (body.is_null()) {
      EXPECT_EQ(posts.size(), before);
    } else {
      // Exactly one more: base URL, model and any gateway limit must travel in a single request,
      // not one each.
      ASSERT_EQ(posts.size(), before + 1);
      EXPECT_EQ(posts.back(), body);
    }
  }
  // The service's own setup POSTs.
  std::vector<json> OwnPosts() {
    std::vector<json> out;
    // Posts() returns a fresh vector that lives until the loop ends, so its elements can be moved
    // out.
    for (auto& p : Posts()) {
      if (!p.contains("__test")) out.push_back(std::move(p));
    }
    return out;
  }
};

TEST_F(TokenRouterUpstreams, AStartWiresTheEdgeToTheLocalAPIOnlyWhenGivenOne) {
  Service& svc = MakeService(Quick());
  // From the panel's Start: no endpoint, and no provider: the setup is not even read.
  ASSERT_TRUE(svc.Start(base::Context()));
  EXPECT_EQ(Gets(), 0u);
  EXPECT_TRUE(Posts().empty());

  // From the boot: the edge slot gets the local API.
  ASSERT_TRUE(svc.EnsureRunning(base::Context(), " http://127.0.0.1:8080// "));
  EXPECT_EQ(Posts(), std::vector<json>{json::parse(R"({"edge": {"base_url": "http://127.0.0.1:8080/v1"}})")});
  // A slot with its base URL keeps it.
  ASSERT_TRUE(svc.EnsureRunning(base::Context(), "http://127.0.0.1:9090"));
  // Still the one POST from before, although the port given is now 9090.
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(TokenRouterUpstreams, TheEdgeBodyFollowsTheViewTheEndpointAndTheContextSize) {
  struct Case {
    const char* name;
    json view_edge;  // the edge slot before the fill; null: none
    std::string endpoint;
    std::string model;
    std::int64_t context_size;
    json body;  // the POST expected; null: none
    std::string error;
  };
  // The limit is left out at 4095, sent from 4096 and held to 2000000, so 3000000 goes out as
  // 2000000. A base URL in the view wins over the endpoint passed in and only loses its spaces and
  // trailing slashes: "/v1///" ends as "/v1", with no second "/v1" added. The last row also shows
  // that an endpoint passed to this call is not remembered: earlier rows gave one, yet a blank one
  // still finds no base URL.
  const std::vector<Case> cases = {
      {"below 4096 no gateway", nullptr, "http://127.0.0.1:8080", "qwen", 4095,
       json::parse(R"({"edge": {"base_url": "http://127.0.0.1:8080/v1", "model": "qwen"}})"), ""},
      {"4096 kept", nullptr, "http://127.0.0.1:8080/", "qwen", 4096,
       json::parse(R"({"edge": {"base_url": "http://127.0.0.1:8080/v1", "model": "qwen"},
                       "gateway": {"ctx_edge_max_tokens": 4096}})"),
       ""},
      {"capped at two million", nullptr, "http://127.0.0.1:8080", "qwen", 3000000,
       json::parse(R"({"edge": {"base_url": "http://127.0.0.1:8080/v1", "model": "qwen"},
                       "gateway": {"ctx_edge_max_tokens": 2000000}})"),
       ""},
      {"the view's own base URL", {{"base_url", " http://127.0.0.1:7000/v1/// "}}, "http://127.0.0.1:8080", " qwen ",
       0, json::parse(R"({"edge": {"base_url": "http://127.0.0.1:7000/v1", "model": "qwen"}})"), ""},
      {"a model that is not text counts as empty", {{"base_url", "http://127.0.0.1:7000/v1"}, {"model", 5}}, "", "qwen",
       0, json::parse(R"({"edge": {"base_url": "http://127.0.0.1:7000/v1", "model": "qwen"}})"), ""},
      {"a blank model sends nothing", nullptr, "http://127.0.0.1:8080", "  ", 8192, nullptr, ""},
      {"no base URL anywhere", nullptr, "", "qwen", 0, nullptr, "edge base_url unavailable"},
  };
  Service& svc = MakeService(Quick());
  // Started without an endpoint, so none is kept that could stand in for the blank one in the last
  // row.
  ASSERT_TRUE(svc.Start(base::Context()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the model filled by the row before would still hold the slot, and the next row
    // would send nothing. The gateway is cleared along with it so that no row starts with an
    // earlier row's limit.
    Put({{"edge", {{"clear", true}}}, {"gateway", {{"clear", true}}}});
    if (!c.view_edge.is_null()) Put({{"edge", c.view_edge}});
    ExpectFill([&] { return svc.EnsureEdgeUpstream(c.endpoint, c.model, c.context_size); }, c.body, c.error);
  }
}

TEST_F(TokenRouterUpstreams, TheCloudBodyCarriesTheKeyOnlyWhenGivenAndFallsBackToTheViewsBaseURL) {
  struct Case {
    const char* name;
    json view_cloud;
    std::string base_url, model, key;
    json body;
    std::string error;
  };
  // The model alone decides whether the slot is taken: a view with just a base URL is filled, one
  // with a model is left alone and the call still succeeds. A blank key is left out of the body
  // altogether, not sent as an empty string. A null base URL in the view counts as none, which is
  // an error when the caller gives none either.
  const std::vector<Case> cases = {
      {"all given", nullptr, " https://c.example.test/v1// ", "deru", " sk-1 ",
       json::parse(R"({"cloud": {"base_url": "https://c.example.test/v1", "model": "deru", "api_key": "sk-1"}})"), ""},
      {"blank key left out", nullptr, "https://c.example.test/v1", "deru", "  ",
       json::parse(R"({"cloud": {"base_url": "https://c.example.test/v1", "model": "deru"}})"), ""},
      {"the view's base URL", {{"base_url", "https://v.example.test/v1/"}}, "", "deru", "",
       json::parse(R"({"cloud": {"base_url": "https://v.example.test/v1", "model": "deru"}})"), ""},
      {"a null base URL in the view", {{"base_url", nullptr}}, "", "deru", "", nullptr, "cloud base_url unavailable"},
      {"a filled slot", {{"base_url", "https://v.example.test/v1"}, {"model", "other"}}, "https://c.example.test/v1",
       "deru", "sk-1", nullptr, ""},
  };
  Service& svc = MakeService(Quick());
  ASSERT_TRUE(svc.Start(base::Context()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row leaves "deru" in the slot, which would make every later fill a silent success.
    Put({{"cloud", {{"clear", true}}}});
    if (!c.view_cloud.is_null()) Put({{"cloud", c.view_cloud}});
    ExpectFill([&] { return svc.EnsureCloudUpstream(c.base_url, c.model, c.key); }, c.body, c.error);
  }
}

TEST_F(TokenRouterUpstreams, FilledSlotsAreNeverReplacedAndConcurrentFillsSendOne) {
  Service& svc = MakeService(Quick());
  // This start gives the edge slot its base URL, so the threads below can pass a blank endpoint.
  ASSERT_TRUE(svc.EnsureRunning(base::Context(), "http://127.0.0.1:8080"));
  const std::size_t wired = Posts().size();

  // A boot, sign-ins and model starts at once: each slot is filled once.
  std::vector<std::thread> fills;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop changes it while the threads run; svc can be a reference
    // because all threads are joined before the test ends.
    fills.emplace_back([&svc, i] {
      (void)svc.EnsureEdgeUpstream("", "edge-" + std::to_string(i), 0);
      (void)svc.EnsureCloudUpstream("https://c.example.test/v1", "cloud-" + std::to_string(i), "sk");
    });
  }
  for (auto& t : fills) t.join();
  auto posts = Posts();
  // Sixteen calls, two POSTs: one for each slot. If reading the setup and filling the slot were
  // separate steps, two threads could both see an empty slot and both send.
  ASSERT_EQ(posts.size(), wired + 2);
  const json view = View();
  // Which thread wins is open, so only the prefix is checked here; the full name is kept to
  // compare with later.
  const std::string edge_model = view["edge"]["model"];
  const std::string cloud_model = view["cloud"]["model"];
  EXPECT_TRUE(edge_model.starts_with("edge-")) << view.dump();
  EXPECT_TRUE(cloud_model.starts_with("cloud-")) << view.dump();

  // Another model starting, a second sign-in: the slots keep what they have.
  svc.SetEdgeDefaultProvider([] { return std::optional<EdgeDefault>(EdgeDefault{"later", 8192}); });
  svc.SetCloudDefaultProvider([] {
    return std::optional<CloudDefault>(CloudDefault{"https://d.example.test/v1", "second", "sk-2"});
  });
  // A taken slot is a success for the caller, not an error.
  ASSERT_TRUE(svc.EnsureEdgeUpstream("", "later", 8192));
  // The same through the providers, which now offer a different model for both slots.
  svc.ApplyDefaultUpstreams("");
  EXPECT_EQ(Posts().size(), wired + 2);
  EXPECT_EQ(View()["edge"]["model"], edge_model);
  EXPECT_EQ(View()["cloud"]["model"], cloud_model);
}

TEST_F(TokenRouterUpstreams, DefaultsComeFromTheProvidersAndFailuresAreLoggedWithoutTheKey) {
  Service& svc = MakeService(Quick());
  svc.SetEdgeDefaultProvider([] { return std::optional<EdgeDefault>(EdgeDefault{"qwen", 32768}); });
  svc.SetCloudDefaultProvider(
      [] { return std::optional<CloudDefault>(CloudDefault{"https://c.example.test/v1", "deru", "sk-secret-7"}); });

  // No router: both fail, and say so without the account's key.
  svc.ApplyDefaultUpstreams("http://127.0.0.1:8080");
  // The edge failure does not stop the cloud attempt: each logs its own line.
  EXPECT_EQ(logs_->Values("token-router default edge model failed", "err"),
            std::vector<std::string>{"token-router not healthy"});
  EXPECT_EQ(logs_->Values("token-router default cloud model failed", "model"), std::vector<std::string>{"deru"});
  EXPECT_FALSE(logs_->Mentions("sk-secret-7"));

  // A start fills both, the edge at the endpoint given first.
  ASSERT_TRUE(svc.Start(base::Context()));
  // Start is given no endpoint, so the edge base URL can only come from the failed call above,
  // which kept it. The whole setup is compared, so an extra member would fail too; 32768 lies
  // between the two limits and passes unchanged.
  EXPECT_EQ(View(), json::parse(R"({"edge": {"base_url": "http://127.0.0.1:8080/v1", "model": "qwen"},
                                    "gateway": {"ctx_edge_max_tokens": 32768},
                                    "cloud": {"base_url": "https://c.example.test/v1", "model": "deru",
                                              "api_key": "sk-secret-7"}})"));
  // Asked again because this time the key really was sent.
  EXPECT_FALSE(logs_->Mentions("sk-secret-7"));
}

TEST_F(TokenRouterUpstreams, SetupGoesOnlyToOurOwnChild) {
  Service& svc = MakeService(Quick());
  // Never started: no ping answers as our child, whatever listens.
  auto edge = svc.EnsureEdgeUpstream("http://127.0.0.1:8080", "qwen", 0);
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().message(), "token-router not healthy");
  auto cloud = svc.EnsureCloudUpstream("https://c.example.test/v1", "deru", "");
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().message(), "token-router not healthy");
  // With no path given this covers all routes, so not even a probe reached the router.
  EXPECT_TRUE(router_.Records("request").empty());
}

TEST_F(TokenRouterUpstreams, SignOutClearsTheCloudOverTheAdminRoute) {
  struct Case {
    const char* route;
    json body;
  };
  // "Cloud" with a capital shows that the route is matched without regard to case. It is set back
  // to "auto" in the same request that removes the upstream, so the route never names one that is
  // gone. Any other route is left out of the body and stays as it is.
  const std::vector<Case> cases = {
      {"Cloud", json::parse(R"({"cloud": {"clear": true}, "gateway": {"route": "auto"}})")},
      {"edge", json::parse(R"({"cloud": {"clear": true}})")},
  };
  Service& svc = MakeService(Quick());
  ASSERT_TRUE(svc.Start(base::Context()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // The clear in the row before emptied the slot, so each row fills it again.
    Put({{"cloud", {{"base_url", "https://c.example.test/v1"}, {"model", "deru"}}},
         {"gateway", {{"route", c.route}}}});
    ASSERT_TRUE(svc.ClearCloudConfig(base::Context()));
    EXPECT_EQ(OwnPosts().back(), c.body);
    EXPECT_FALSE(View().contains("cloud"));
  }
  // Cancelled before the call, so the context has already ended when the clear begins, and the
  // clear must report failure.
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(svc.ClearCloudConfig(ended));
}

TEST(FirstRunningEdgeLLM, PicksTheFirstRunningChatModelAndItsContextSize) {
  auto model = [](std::string name, std::string type, std::string status, int runtime_ctx, json params) {
    runtime::ModelInfo m;
    m.Name = std::move(name);
    m.Type = std::move(type);
    m.RuntimeInfo.RunStatus = std::move(status);
    m.RuntimeInfo.ContextSize = runtime_ctx;
    m.Parameters = std::move(params);
    return m;
  };
  struct Case {
    const char* name;
    std::vector<runtime::ModelInfo> models;
    std::optional<std::pair<std::string, std::int64_t>> want;
  };
  // The parameters are tried in a fixed order, whatever order they are written in. In the row with
  // 0, "8192" and 16384, the first is not above 0 and the second is text, so 16384 is taken.
  // 32768.9 is cut to 32768, and 0.5 to 0, which means none. A model without a context size is
  // still picked, with 0.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"stopped, wrong type, blank name skipped",
       {model("a", "text-generation", "stopped", 0, nullptr), model("b", "embedding", "running", 0, nullptr),
        model("  ", "multimodal", "running", 0, nullptr), model(" c ", "visual-language", "running", 0, nullptr)},
       std::make_pair("c", 0)},
      {"runtime context first", {model("m", "multimodal", "running", 8192, {{"n_ctx", 4096}})}, std::make_pair("m", 8192)},
      {"n_ctx before context_size",
       {model("m", "text-generation", "running", 0, {{"context_size", 2048}, {"n_ctx", 4096}})},
       std::make_pair("m", 4096)},
      {"zero and text skipped",
       {model("m", "text-generation", "running", 0, {{"n_ctx", 0}, {"context_size", "8192"}, {"context_length", 16384}})},
       std::make_pair("m", 16384)},
      {"a float is cut", {model("m", "text-generation", "running", 0, {{"context_length", 32768.9}})},
       std::make_pair("m", 32768)},
      {"a fraction below one counts as none", {model("m", "text-generation", "running", 0, {{"n_ctx", 0.5}})},
       std::make_pair("m", 0)},
      {"no parameters", {model("m", "text-generation", "running", 0, nullptr)}, std::make_pair("m", 0)},
      {"an imported endpoint lists as running but is not this machine's",
       {model("remote", "text-generation", "running", 0, {{"import_source", "openai-compatible"}}),
        model("here", "text-generation", "running", 0, nullptr)},
       std::make_pair("here", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FirstRunningEdgeLLM(c.models);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Model, c.want->first);
    EXPECT_EQ(got->ContextSize, c.want->second);
  }
}

TEST(FirstCloudDeruUpstream, PicksTheModelAndBaseURL) {
  using account::DeruModelItem;
  struct Case {
    const char* name;
    std::vector<DeruModelItem> auto_list, cloud_list;
    std::string default_base;
    std::optional<CloudDefault> want;
  };
  // An id wins over a name, so the first row gives "7" and not "Auto"; the name serves only when
  // the id is blank. The cloud list is reached when no auto item has either. In the last row " / "
  // is blank once trimmed and stripped of its slash, so there is no base URL and no result, even
  // with a model at hand.
  const std::vector<Case> cases = {
      {"the first auto item", {{"7", "Auto", "", ""}, {"8", "Other", "", ""}}, {{"c", "C", "", ""}},
       "https://a.example.test/v1/", CloudDefault{"https://a.example.test/v1", "7", "tok"}},
      {"an empty auto list and a blank id with a name", {}, {{"  ", " Deru Large ", "", ""}}, "https://a.example.test/v1",
       CloudDefault{"https://a.example.test/v1", "Deru Large", "tok"}},
      {"an auto list of blanks falls to the cloud list", {{"", " ", "", ""}}, {{"c-1", "", "", ""}},
       "https://a.example.test/v1", CloudDefault{"https://a.example.test/v1", "c-1", "tok"}},
      {"the item's endpoint loses every trailing slash", {{"7", "", " https://m.example.test/v1/// ", ""}}, {},
       "https://a.example.test/v1", CloudDefault{"https://m.example.test/v1", "7", "tok"}},
      {"no model", {{"", "", "https://m.example.test", ""}}, {}, "https://a.example.test/v1", std::nullopt},
      {"no base URL", {{"7", "", "", ""}}, {}, " / ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token is passed with spaces around it, and the rows expect "tok".
    auto got = FirstCloudDeruUpstream(c.auto_list, c.cloud_list, c.default_base, " tok ");
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->BaseURL, c.want->BaseURL);
    EXPECT_EQ(got->Model, c.want->Model);
    EXPECT_EQ(got->APIKey, c.want->APIKey);
  }
}

}  // namespace
}  // namespace brindell::service::tokenrouter
