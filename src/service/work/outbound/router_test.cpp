// The router's choice of sender, and the record of delivered texts.
#include <gtest/gtest.h>

#include "service/work/outbound/outbound.h"

namespace brindell::service::work::outbound {
namespace {

class FakeText : public channel::TextSender {
 public:
  explicit FakeText(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  base::Status Run(const base::Context&) override { return base::Ok(); }
  base::Status SendText(const base::Context&, const std::string& target, const std::string& text) override {
    sent.push_back(target + "|" + text);
    return base::Ok();
  }
  std::vector<std::string> sent;

 private:
  std::string id_;
};

class FakeBoth : public channel::TextSender, public channel::MessageSender {
 public:
  std::string ID() const override { return "wecom"; }
  base::Status Run(const base::Context&) override { return base::Ok(); }
  base::Status SendText(const base::Context&, const std::string&, const std::string&) override {
    return base::Err("text path used");
  }
  base::Status SendMessage(const base::Context&, const std::string& target,
                           const channel::OutboundMessage& m) override {
    sent.push_back(target + "|" + m.Text + "|" + std::to_string(m.Files.size()));
    return base::Ok();
  }
  std::vector<std::string> sent;
};

TEST(OutboundRouter, PicksTheSenderByChannel) {
  base::Context ctx;
  auto router = NewRouter();
  EXPECT_TRUE(router->Channels().empty());
  EXPECT_EQ(router->SendText(ctx, "telegram", "42", "hi").error().message(), "outbound: unsupported channel: telegram");
  EXPECT_EQ(router->SendText(ctx, "  ", "42", "hi").error().message(), "outbound: empty channel");

  auto first = std::make_shared<FakeText>(" tg ");
  auto second = std::make_shared<FakeText>("tg");
  router->Register(first);
  router->RegisterSender(second);
  router->RegisterSender(std::make_shared<FakeText>("  "));
  router->RegisterSender(nullptr);
  auto both = std::make_shared<FakeBoth>();
  router->Register(both);
  EXPECT_EQ(router->Channels(), (std::vector<std::string>{"tg", "wecom"}));

  ASSERT_TRUE(router->SendText(ctx, " tg ", " 42 ", "hi"));
  EXPECT_TRUE(first->sent.empty());
  EXPECT_EQ(second->sent, (std::vector<std::string>{" 42 |hi"}));
  const channel::OutboundMessage with_file{.Text = "t", .Files = {{.Path = "/f", .Name = "f"}}};
  EXPECT_EQ(router->SendMessage(ctx, "tg", "42", with_file).error().message(),
            "outbound: channel does not support file delivery: tg");

  // The message sender is preferred, also for text alone.
  ASSERT_TRUE(router->SendText(ctx, "wecom", "single:bob", "hello"));
  ASSERT_TRUE(router->SendMessage(ctx, "wecom", "group:r", with_file));
  EXPECT_EQ(both->sent, (std::vector<std::string>{"single:bob|hello|0", "group:r|t|1"}));
}

TEST(OutboundRecorder, RemembersTextsByResolvedTarget) {
  auto rec = NewSentTextRecorder();
  EXPECT_FALSE(rec->ContainsTarget({"wecom", "single:bob"}));
  rec->Record({"wecom", "wecom:dm:bob"}, "report ready");
  rec->Record({"wecom", ""}, "dropped");
  rec->Record({"telegram", "42"}, "");
  EXPECT_TRUE(rec->ContainsTarget({"wecom", "single:bob"}));
  EXPECT_TRUE(rec->ContainsTarget({"", " wecom:dm:bob "}));
  EXPECT_TRUE(rec->Contains({"wecom", "single:bob"}, "report ready"));
  EXPECT_FALSE(rec->Contains({"wecom", "single:bob"}, "report ready "));
  EXPECT_FALSE(rec->ContainsTarget({"telegram", "42"}));
  EXPECT_FALSE(rec->ContainsTarget({"wecom", ""}));
}

}  // namespace
}  // namespace brindell::service::work::outbound
