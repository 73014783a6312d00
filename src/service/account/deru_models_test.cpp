#include "service/account/deru_models.h"

#include <gtest/gtest.h>

#include "service/account/test_util.h"

namespace brindell::service::account {
namespace {

using testutil::AccountTest;

TEST(DeruModels, EntriesAreReadLeniently) {
  struct Case {
    const char* entry;
    bool prefer_id;
    std::optional<DeruModelItem> want;
  };
  const Case cases[] = {
      {R"({"id":7.0,"name":" A "})", true, DeruModelItem{"7", "A", "", "", 0}},
      {R"({"id":7.0,"name":" A "})", false, DeruModelItem{"A", "A", "", "", 0}},
      {R"({"id":"m1"})", false, DeruModelItem{"m1", "m1", "", "", 0}},
      {R"({"id":7.5,"name":true,"endpoint":5,"icon":null})", true, DeruModelItem{"7.5", "true", "5", "", 0}},
      {R"({"endpoint":"e"})", true, std::nullopt},
      {R"({"id":null,"name":"  "})", false, std::nullopt},
      {R"("m2")", true, std::nullopt},
      {R"({"id":"c","context_window":"32768"})", true, DeruModelItem{"c", "c", "", "", 32768}},
      {R"({"id":"c","context_window":0,"extra":"{\"context_window\":131072}"})", true,
       DeruModelItem{"c", "c", "", "", 131072}},
      {R"({"id":"c","extra":"not json"})", true, DeruModelItem{"c", "c", "", "", 0}},
      {R"({"id":"c","extra":{"context_window":5}})", true, DeruModelItem{"c", "c", "", "", 0}},
      {R"({"id":"c","context_window":-3})", true, DeruModelItem{"c", "c", "", "", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ParseDeruModelRaw(base::Json::parse(c.entry), c.prefer_id), c.want);
  }
}

TEST(DeruModels, AnswerCodesAndShapes) {
  auto ok = ParseDeruModelList(R"({"code":0,"data":{"auto":[{"id":1},3],"cloud":null}})");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->Auto.size(), 1u);
  EXPECT_EQ(ok->Auto[0].ID, "1");
  EXPECT_TRUE(ok->Cloud.empty());
  EXPECT_TRUE(ParseDeruModelList(R"({"code":200})"));

  auto refused = ParseDeruModelList(R"({"code":5,"msg":"  no plan "})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no plan");
  for (const char* bad : {"<html>", R"({"code":0,"data":[1]})", R"({"code":0,"data":{"auto":{}}})"}) {
    auto r = ParseDeruModelList(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("解析云端模型列表失败: ")) << r.error().message();
  }
}

TEST_F(AccountTest, ModelListRequestAndStatuses) {
  auto svc = Make();
  auto none = svc->ListAvailableDeruModels();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), platform::kKeyringNotFoundCode));
  StoreToken("  ");
  EXPECT_EQ(svc->ListAvailableDeruModels().error().message(), "未登录");

  StoreToken("tok-m");
  server_.RespondSequence("GET", "/api/v2/model/availableListDeru",
                          {{.body = R"({"code":200,"data":{"cloud":[{"id":"x","name":"Big"}]}})"},
                           {.status = 500, .body = "  boom \n", .content_type = "text/plain"},
                           {.status = 401, .body = "{}"}});
  auto list = svc->ListAvailableDeruModels();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Cloud.size(), 1u);
  EXPECT_EQ(list->Cloud[0].ID, "Big");
  auto req = server_.Requests().at(0);
  EXPECT_EQ(req.target, "/api/v2/model/availableListDeru?category=1");
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer tok-m");
  EXPECT_EQ(req.header.Get("Token"), "tok-m");

  EXPECT_EQ(svc->ListAvailableDeruModels().error().message(), "云端模型列表 HTTP 500: boom");
  auto rejected = svc->ListAvailableDeruModels();
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(base::Is(rejected.error(), ErrTokenInvalid()));
  EXPECT_EQ(rejected.error().message(), "account token invalid: HTTP 401");
  EXPECT_EQ(StoredToken(), "tok-m");
}

TEST_F(AccountTest, AccountCallsFollowNoRedirectSoTheTokenStaysWithTheAccountServer) {
  testkit::FakeServer elsewhere;
  elsewhere.Respond("GET", "/steal", {.body = R"({"code":200,"data":{"cloud":[{"id":"x"}]}})"});
  auto svc = Make();
  StoreToken("tok-r");
  server_.Respond("GET", "/api/v2/model/availableListDeru",
                  {.status = 302, .headers = {{"Location", elsewhere.URL("/steal")}}});
  auto list = svc->ListAvailableDeruModels();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message().rfind("云端模型列表 HTTP 302", 0), 0u) << list.error().message();
  EXPECT_TRUE(elsewhere.Requests().empty());
}

}  // namespace
}  // namespace brindell::service::account
