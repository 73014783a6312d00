// The OpenRouter settings routes over an in-memory credential store: the
// masked state, setting and removing the key, refused bodies that change
// nothing, and a failing store.
#include "api/openrouter_settings_api.h"

#include "base/text/json.h"
#include "platform/keyring.h"
#include "testing/http/recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::api {
namespace {

// Lets each request through, so these tests cover the routes and not the rule about who may call
// them.
net::RouteGuard NoSettingsGuard() {
  return [](net::RefusalWriter) -> net::Middleware {
    return [](net::ResponseWriter& w, net::Request& r, const net::Handler& next) { next(w, r); };
  };
}

// raw keeps the bytes as sent, for checks on field order and on leaked key text; body is the same
// answer parsed, for checks that do not depend on order.
struct SettingsAnswer {
  int status = 0;
  std::string raw;
  base::Json body;
};

// Runs the request through the router in memory, without a socket, so the middleware of the group
// takes part as well.
SettingsAnswer CallSettings(const net::Router& router, std::string_view method, std::string body = "") {
  testkit::ResponseRecorder w;
  net::Request r = testkit::NewRequest(method, "/api/openrouter/settings", std::move(body));
  router.ServeHTTP(w, r);
  SettingsAnswer a{w.StatusCode(), w.body, {}};
  // If the answer is not JSON, body stays null and the comparisons in the tests fail instead of
  // throwing here.
  if (auto j = base::ParseJSON(w.body)) a.body = *j;
  return a;
}

// Looks into the store directly, past the API, so a test does not have to trust the API's own
// report of what was saved.
std::string Stored(platform::Keyring& k) {
  auto v = k.Get(config::kOpenRouterKeyringService, config::kOpenRouterKeyringAccount);
  return v ? *v : "<none>";
}

class OpenRouterRoutes : public ::testing::Test {
 protected:
  // Has to be called first in a test, since api_ and router_ are null until then. It is not part
  // of the set-up because the tests differ in the default key.
  void Mount(std::string default_key = {}) {
    api_ = std::make_unique<OpenRouterSettingsAPI>(
        std::make_shared<config::OpenRouterKeyStore>(keyring_, std::move(default_key)));
    router_ = std::make_unique<net::Router>();
    api_->SetupRoutes(*router_, NoSettingsGuard());
  }

  // Shared with the key store, so a test can plant or read a key behind the API. The router is
  // declared after api_ and destroyed before it, as its routes refer to that object.
  std::shared_ptr<platform::MemoryKeyring> keyring_ = std::make_shared<platform::MemoryKeyring>();
  std::unique_ptr<OpenRouterSettingsAPI> api_;
  std::unique_ptr<net::Router> router_;
};

const char* kKey = "sk-or-v1-0123456789abcdef0123456789abcdef";

TEST_F(OpenRouterRoutes, SettingAndRemovingTheKeyShowsItOnlyMasked) {
  Mount();
  SettingsAnswer none = CallSettings(*router_, "GET");
  ASSERT_EQ(none.status, 200);
  // Compares the raw text to pin the order of the fields and the absence of "masked_api_key" when
  // no key is set.
  EXPECT_EQ(none.raw, R"({"api_key_configured":false,"using_default_api_key":false,"default_api_key_available":false})");

  SettingsAnswer set = CallSettings(*router_, "PUT", std::string(R"({"api_key": "  )") + kKey + R"(  "})");
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.body, (base::Json{{"api_key_configured", true},
                                  {"masked_api_key", config::MaskSecret(kKey)},
                                  {"using_default_api_key", false},
                                  {"default_api_key_available", false}}));
  // This run of characters stands twice in the key, so an answer that shows either half in full is
  // caught.
  EXPECT_EQ(set.raw.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Stored(*keyring_), kKey);  // stored trimmed
  SettingsAnswer again = CallSettings(*router_, "GET");
  EXPECT_EQ(again.raw, set.raw);

  for (const char* removal : {R"({"api_key": "   "})", "{}", R"({"api_key": null})"}) {
    // Planted again in each round, because the removal before it has emptied the store.
    ASSERT_TRUE(keyring_->Set(config::kOpenRouterKeyringService, config::kOpenRouterKeyringAccount, kKey));
    SettingsAnswer removed = CallSettings(*router_, "PUT", removal);
    EXPECT_EQ(removed.status, 200) << removal;
    EXPECT_EQ(removed.body["api_key_configured"], false) << removal;
    EXPECT_EQ(Stored(*keyring_), "<none>") << removal;
    // Removing a key that is not stored is no error.
    EXPECT_EQ(CallSettings(*router_, "PUT", removal).status, 200) << removal;
  }
}

TEST_F(OpenRouterRoutes, ABodyThatIsNotAKeyObjectChangesNothing) {
  Mount();
  ASSERT_TRUE(keyring_->Set(config::kOpenRouterKeyringService, config::kOpenRouterKeyringAccount, kKey));
  // Covers an empty body, broken and cut-off JSON, JSON that is not an object, and a key of the
  // wrong type. The stored key must survive them all.
  for (const char* body : {"", "not json", R"({"api_key": )", "[]", R"("sk-x")", R"({"api_key": 42})"}) {
    SettingsAnswer a = CallSettings(*router_, "PUT", body);
    EXPECT_EQ(a.status, 400) << body;
    ASSERT_TRUE(a.body.is_object() && a.body["error"].is_string()) << a.raw;
    EXPECT_EQ(Stored(*keyring_), kKey) << body;
  }
  // A key nothing reads is named, and the body is not taken: it neither
  // removes the stored key nor sets a new one.
  for (const auto& [body, key] : {std::pair{R"({"other": 1})", "other"}, std::pair{R"({"apikey": "sk-new"})", "apikey"},
                                  std::pair{R"({"api_key": "sk-new", "model": "x"})", "model"}}) {
    SettingsAnswer a = CallSettings(*router_, "PUT", body);
    EXPECT_EQ(a.status, 400) << body;
    // The last body holds a valid "api_key" next to the unknown "model"; it is refused as a whole,
    // so "sk-new" is not stored.
    EXPECT_EQ(a.body, (base::Json{{"error", std::string("unknown setting ") + key}, {"code", "setting_unknown"}}))
        << a.raw;
    EXPECT_EQ(Stored(*keyring_), kKey) << body;
  }
}

TEST_F(OpenRouterRoutes, TheDefaultKeyIsReportedWhileNoUserKeyIsStored) {
  // With nothing in the store the default counts as a configured key, and the answer shows its
  // masked form.
  Mount("sk-default-key-0000000000009999");
  SettingsAnswer a = CallSettings(*router_, "GET");
  EXPECT_EQ(a.body, (base::Json{{"api_key_configured", true},
                                {"masked_api_key", config::MaskSecret("sk-default-key-0000000000009999")},
                                {"using_default_api_key", true},
                                {"default_api_key_available", true}}));
  EXPECT_EQ(a.raw.find("0000000000"), std::string::npos);
  SettingsAnswer user = CallSettings(*router_, "PUT", std::string(R"({"api_key":")") + kKey + "\"}");
  // A stored user key takes the place of the default, which is still reported as available.
  EXPECT_EQ(user.body["using_default_api_key"], false);
  EXPECT_EQ(user.body["default_api_key_available"], true);
}

// A credential store that is there but fails every call.
class BrokenKeyring : public platform::Keyring {
 public:
  // An error here differs from a key that is merely not stored, which the tests above see answered
  // with 200.
  base::Result<std::string> Get(const std::string&, const std::string&) override { return base::Err("keyring locked"); }
  base::Status Set(const std::string&, const std::string&, const std::string&) override {
    return base::Err("keyring locked");
  }
  base::Status Delete(const std::string&, const std::string&) override { return base::Err("keyring locked"); }
};

TEST(OpenRouterRoutesOverAFailingStore, AnswerTheStoresError) {
  // Builds its own API object, since the fixture is tied to the in-memory store that works.
  OpenRouterSettingsAPI api(std::make_shared<config::OpenRouterKeyStore>(std::make_shared<BrokenKeyring>()));
  net::Router router;
  api.SetupRoutes(router, NoSettingsGuard());
  // Reading, setting and removing must each pass the store's message on; the blank key shows that
  // a failed removal is not reported as done.
  for (auto [method, body] : {std::pair{"GET", ""}, std::pair{"PUT", R"({"api_key":"sk-new"})"},
                              std::pair{"PUT", R"({"api_key":""})"}}) {
    SettingsAnswer a = CallSettings(router, method, body);
    EXPECT_EQ(a.status, 500) << method << body;
    EXPECT_EQ(a.body, (base::Json{{"error", "keyring locked"}})) << method << body;
  }
}

}  // namespace
}  // namespace brindell::api
