#include "service/tokenrouter/config_toml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "service/tokenrouter/test_util.h"

#include <functional>

namespace brindell::service::tokenrouter {
namespace {

namespace fs = std::filesystem;
using testutil::RouterFixture;

// One line edit of the file: the text before and after, and whether the edit reports a change.
struct EditCase {
  const char* name;
  std::string in, out;
  bool changed;
};

void ExpectEdits(const std::vector<EditCase>& cases,
                 const std::function<std::pair<std::string, bool>(std::string_view)>& edit) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, changed] = edit(c.in);
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(changed, c.changed);
  }
}

TEST(TokenRouterConfigTOML, StripsTheTableUpToTheNextHeader) {
  const std::vector<EditCase> cases = {
      {"middle table",
       "[gateway]\nroute = \"cloud\"\n\n[upstream.cloud]\nbase_url = \"https://c\"\nmodel = \"m\"\n\n[upstream.edge]\nmodel = \"q\"\n",
       "[gateway]\nroute = \"cloud\"\n\n[upstream.edge]\nmodel = \"q\"\n", true},
      {"last table, indented header", "a = 1\n  [upstream.cloud]  \nk = \"v\"\n", "a = 1", true},
      {"array headers end it too", "[upstream.cloud]\nk = 1\n[[gateway.api_keys]]\nkey = \"x\"",
       "[[gateway.api_keys]]\nkey = \"x\"", true},
      {"a similar name is another table", "[upstream.cloud2]\nk = 1\n", "[upstream.cloud2]\nk = 1\n", false},
      {"absent", "[gateway]\nroute = \"auto\"", "[gateway]\nroute = \"auto\"", false},
  };
  ExpectEdits(cases, [](std::string_view in) { return stripTOMLTable(in, "upstream.cloud"); });
}

TEST(TokenRouterConfigTOML, RewritesTheFirstMatchingRouteLine) {
  const std::vector<EditCase> cases = {
      {"quoted, indentation kept", "[gateway]\n\t  route = \"cloud\"\nx = 1", "[gateway]\n\t  route = \"auto\"\nx = 1",
       true},
      {"single quotes, any case, tight", "route='Cloud'", "route = \"auto\"", true},
      {"bare value", "route = cloud\n", "route = \"auto\"\n", true},
      {"only the first line", "route = \"cloud\"\nroute = \"cloud\"", "route = \"auto\"\nroute = \"cloud\"", true},
      {"another value", "route = \"edge\"", "route = \"edge\"", false},
      {"another key", "router = \"cloud\"\nroute_x = \"cloud\"", "router = \"cloud\"\nroute_x = \"cloud\"", false},
  };
  ExpectEdits(cases, [](std::string_view in) { return rewriteTOMLStringField(in, "route", "cloud", "auto"); });
}

TEST(TokenRouterConfigTOML, FindsTheDefaultGatewayKey) {
  struct Case {
    const char* name;
    std::string content, key;
  };
  const std::vector<Case> cases = {
      {"the default entry", "[[gateway.api_keys]]\nkey = \"first\"\n\n[[gateway.api_keys]]\nkey = \"second\"\nis_default = true\n",
       "second"},
      {"else the first", "[[gateway.api_keys]]\nkey = \"first\"\nis_default = false\n[[gateway.api_keys]]\nkey = \"second\"\n",
       "first"},
      {"quoted true is not default",
       "[[gateway.api_keys]]\nkey = \"first\"\n[[gateway.api_keys]]\nkey = \"second\"\nis_default = \"true\"\n", "first"},
      {"entries without a key are ignored",
       "[[gateway.api_keys]]\nis_default = true\n[[gateway.api_keys]]\nkey = \"  \"\nis_default = true\n"
       "[[gateway.api_keys]]\nkey = \"third\"\n",
       "third"},
      {"keys outside the array are ignored",
       "key = \"top\"\n[gateway]\nkey = \"gw\"\n[[gateway.api_keys]]\n# key = \"comment\"\n\n  key = \"sk-gw\"  \n[upstream.cloud]\nkey = \"cloud\"\n",
       "sk-gw"},
      {"an unclosed quote is no key", "[[gateway.api_keys]]\nkey = \"open\n", ""},
      {"none", "[gateway]\nroute = \"auto\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDefaultGatewayAPIKey(c.content), c.key);
  }
  EXPECT_EQ(tomlStringField("key = \"a\"b\"", "key"), "a\"b");
  EXPECT_EQ(tomlStringField("key = 'a'", "key"), std::nullopt);
  EXPECT_EQ(tomlStringField("keys = \"a\"", "key"), std::nullopt);
}

class TokenRouterConfigFile : public RouterFixture {
 protected:
  fs::path Config() { return fs::path(svc_->homeDir()) / kConfigFile; }
  void Write(const std::string& text) {
    fs::create_directories(svc_->homeDir());
    ASSERT_TRUE(base::WriteFileAtomic(Config(), text, 0600));
  }
};

TEST_F(TokenRouterConfigFile, SignOutWithTheRouterDownEditsTheFile) {
  Service& svc = MakeService(Quick());
  // Nothing there: nothing to do.
  ASSERT_TRUE(svc.ClearCloudConfig(base::Context()));
  EXPECT_FALSE(fs::exists(Config()));

  Write("[gateway]\n  route = \"cloud\"\n\n[upstream.cloud]\nbase_url = \"https://c\"\napi_key = \"sk\"\n\n"
        "[upstream.edge]\nmodel = \"q\"\n");
  ASSERT_TRUE(svc.ClearCloudConfig(base::Context()));
  EXPECT_EQ(base::ReadFile(Config()).value(), "[gateway]\n  route = \"auto\"\n\n[upstream.edge]\nmodel = \"q\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(Config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Neither found: the file is not written.
  const auto before = fs::last_write_time(Config());
  const ino_t inode = st.st_ino;
  ASSERT_TRUE(svc.ClearCloudConfig(base::Context()));
  ASSERT_EQ(::stat(Config().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(fs::last_write_time(Config()), before);
}

TEST_F(TokenRouterConfigFile, SignOutReportsBothFailures) {
  // A router whose setup refuses every change, and a file that cannot be read.
  auto script = testutil::RouterScript();
  script["routes"].push_back({{"method", "GET"},
                              {"path", "/v1/admin/setup"},
                              {"replies", {{{"json", {{"gateway", {{"route", "cloud"}}}}}}}}});
  script["routes"].push_back(
      {{"method", "POST"}, {"path", "/v1/admin/setup"}, {"replies", {{{"status", 500}, {"json", {{"error", "no"}}}}}}});
  router_.Script(script);
  Service& svc = MakeService(Quick());
  ASSERT_TRUE(svc.Start(base::Context()));
  fs::create_directories(Config());

  auto st = svc.ClearCloudConfig(base::Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("api: POST /v1/admin/setup status 500; disk: "))
      << st.error().message();
  auto posted = router_.Records("request", "/v1/admin/setup");
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(nlohmann::json::parse(posted.back()["body"].get<std::string>()),
            nlohmann::json::parse(R"({"cloud": {"clear": true}, "gateway": {"route": "auto"}})"));
  EXPECT_EQ(logs_->Values("token-router clear cloud via API failed; falling back to disk", "err"),
            std::vector<std::string>{"POST /v1/admin/setup status 500"});
}

TEST_F(TokenRouterConfigFile, SignOutSendsNothingPastItsDeadline) {
  // The route lookup answers only after the sign-out's deadline has passed
  // (though inside the lookup's own limit).
  auto script = testutil::RouterScript();
  script["routes"].push_back({{"method", "GET"},
                              {"path", "/v1/admin/setup"},
                              {"replies", {{{"delay_ms", 2500}, {"json", {{"gateway", {{"route", "cloud"}}}}}}}}});
  script["routes"].push_back({{"method", "POST"}, {"path", "/v1/admin/setup"}, {"replies", {{{"json", {}}}}}});
  router_.Script(script);
  Service& svc = MakeService(Quick());
  ASSERT_TRUE(svc.Start(base::Context()));

  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  (void)svc.ClearCloudConfig(ctx);
  for (const auto& r : router_.Records("request", "/v1/admin/setup")) {
    EXPECT_NE(r["method"], "POST") << "a change was sent after the deadline";
  }
}

TEST_F(TokenRouterConfigFile, TheGatewayKeyIsReadFromTheRoutersConfig) {
  Service& svc = MakeService(Quick());
  auto missing = svc.GetDefaultGatewayAuthKey(base::Context());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(kConfigFile), std::string::npos);

  Write("[gateway]\nroute = \"auto\"\n");
  EXPECT_EQ(svc.GetDefaultGatewayAuthKey(base::Context()).value(), "");
  Write("[[gateway.api_keys]]\nkey = \"sk-gw-1\"\n");
  EXPECT_EQ(svc.GetDefaultGatewayAuthKey(base::Context()).value(), "sk-gw-1");

  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(svc.GetDefaultGatewayAuthKey(ended));
}

}  // namespace
}  // namespace brindell::service::tokenrouter
