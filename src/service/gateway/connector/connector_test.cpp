#include "service/gateway/connector/connector.h"
#include "base/text/json.h"
#include "service/gateway/connector/fake_connector.h"
#include "service/gateway/connector/platform_bindings.h"
#include "service/gateway/connector/registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>

namespace brindell::service::gateway {
namespace {

// A platform whose sessions start pending and follow a script when refreshed.
class ScriptedConnector final : public Connector, public BindingSessionRefresher {
 public:
  explicit ScriptedConnector(std::string platform) : platform_(std::move(platform)) {}

  base::Result<BindSession> Bind(const base::Context&, const BindRequest& request) override {
    BindSession s;
    s.ID = "scripted-" + std::to_string(++binds);
    s.Platform = platform_;
    s.CharacterID = request.CharacterID;
    s.BotID = request.BotID;
    s.Status = "pending";
    return s;
  }
  ConnectorCapabilities Capabilities() const override { return {true, false, false, false}; }
  std::string Platform() const override { return platform_; }
  base::Status Send(const base::Context&, const OutboundMessage&) override { return base::Err("scripted send failed"); }
  base::Status Start(const base::Context&, InboundHandler) override { return base::Ok(); }
  base::Status Stop(const base::Context&) override { return base::Ok(); }
  base::Result<BindSession> RefreshBindingSession(const base::Context&, const BindSession& session) override {
    ++refreshes;
    if (!next_error.empty()) return base::Err("{}", next_error);
    BindSession out = session;
    out.Status = next_status;
    return out;
  }

  std::atomic<int> binds{0};
  std::atomic<int> refreshes{0};
  std::string next_status = "scanned";
  std::string next_error;

 private:
  std::string platform_;
};

// A connector that gives a blank platform.
class Nameless final : public Connector {
 public:
  base::Result<BindSession> Bind(const base::Context&, const BindRequest&) override { return BindSession{}; }
  ConnectorCapabilities Capabilities() const override { return {}; }
  std::string Platform() const override { return "  "; }
  base::Status Send(const base::Context&, const OutboundMessage&) override { return base::Ok(); }
  base::Status Start(const base::Context&, InboundHandler) override { return base::Ok(); }
  base::Status Stop(const base::Context&) override { return base::Ok(); }
};

struct Fixture {
  std::shared_ptr<FakeConnector> qq = NewFakeConnector("qq", kAllCapabilities);
  std::shared_ptr<FakeConnector> feishu = NewFakeConnector("feishu", kAllCapabilities);
  std::shared_ptr<ScriptedConnector> scripted = std::make_shared<ScriptedConnector>("scripted");
  PlatformBindings bindings{{qq, feishu, scripted, nullptr, std::make_shared<Nameless>()}};
};

base::Context Cancelled() {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  return ctx;
}

TEST(ConnectorRegistryTest, RefusesNullAndBlankPlatformsAndListsWhatItHolds) {
  connectorRegistry registry;
  EXPECT_EQ(registry.registerConnector(nullptr).error().message(), "connector is nil");
  EXPECT_EQ(registry.registerConnector(std::make_shared<Nameless>()).error().message(), "connector platform is empty");
  EXPECT_TRUE(registry.list().empty());
  ASSERT_TRUE(registry.registerConnector(NewFakeConnector("qq", {})));
  auto again = NewFakeConnector("qq", kAllCapabilities);
  ASSERT_TRUE(registry.registerConnector(again));
  EXPECT_EQ(registry.get("qq"), again) << "a later connector replaces the one under its key";
  EXPECT_EQ(registry.get("QQ"), nullptr) << "lookups are exact";
  ASSERT_EQ(registry.list().size(), 1u);
  EXPECT_TRUE(registry.list()[0].Capabilities.SupportsFiles);
}

TEST(PlatformBindingsTest, ListsConnectorsAndAnEmptyRegistryAsAnEmptyList) {
  Fixture f;
  auto list = f.bindings.ListConnectors(base::Context());
  ASSERT_TRUE(list);
  std::map<std::string, ConnectorCapabilities> by_platform;
  for (const auto& info : *list) by_platform[info.Platform] = info.Capabilities;
  ASSERT_EQ(by_platform.size(), 3u);
  for (const char* p : {"qq", "feishu"}) {
    const ConnectorCapabilities& c = by_platform[p];
    EXPECT_TRUE(c.SupportsBinding && c.SupportsProactive && c.SupportsImages && c.SupportsFiles) << p;
  }
  PlatformBindings none({});
  auto empty = none.ListConnectors(base::Context());
  ASSERT_TRUE(empty);
  EXPECT_EQ(ToJSON(*empty).dump(), "[]");
  EXPECT_FALSE(none.ListConnectors(Cancelled()));
}

TEST(PlatformBindingsTest, StartsBindingsThroughTheNormalisedPlatform) {
  Fixture f;
  auto s = f.bindings.StartPlatformBinding(base::Context(), {" QQ ", "night owl", "", ""});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ID, "bind-night-owl-qq");
  EXPECT_EQ(s->Status, "bound");
  EXPECT_EQ(s->BotID, "night owl") << "a blank bot id becomes the character id";
  EXPECT_EQ(s->AuthMode, "fake");
  EXPECT_EQ(s->ExpiresAt.Sub(s->CreatedAt), std::chrono::seconds(600));
  EXPECT_TRUE(s->Metadata.empty());

  auto missing = f.bindings.StartPlatformBinding(base::Context(), {" Telegram ", "night owl", "", ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "connector telegram not registered");
  EXPECT_FALSE(f.bindings.StartPlatformBinding(Cancelled(), {"qq", "night owl", "", ""}));
}

TEST(PlatformBindingsTest, ALaterBindingOfACharacterReplacesAnUnboundOne) {
  Fixture f;
  // In memory: the same id twice, the second replacing the first.
  auto first = f.bindings.StartPlatformBinding(base::Context(), {"qq", "owl", "bot-1", ""});
  auto second = f.bindings.StartPlatformBinding(base::Context(), {"qq", "owl", "bot-2", ""});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ID, second->ID);
  EXPECT_EQ(f.bindings.GetBindingSession(base::Context(), first->ID)->BotID, "bot-2");

  // A pending session of the same character and platform goes; another character's stays.
  auto pending = f.bindings.StartPlatformBinding(base::Context(), {"scripted", "owl", "", ""});
  auto other = f.bindings.StartPlatformBinding(base::Context(), {"scripted", "lark", "", ""});
  auto later = f.bindings.StartPlatformBinding(base::Context(), {"scripted", "owl", "", ""});
  ASSERT_TRUE(pending && other && later);
  auto gone = f.bindings.GetBindingSession(base::Context(), pending->ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "binding session " + pending->ID + " not found");
  EXPECT_TRUE(f.bindings.GetBindingSession(base::Context(), later->ID));
  EXPECT_TRUE(f.bindings.GetBindingSession(base::Context(), other->ID));

  // A bound one stays beside a later binding.
  f.scripted->next_status = "bound";
  ASSERT_TRUE(f.bindings.GetBindingSession(base::Context(), later->ID));
  auto after_bound = f.bindings.StartPlatformBinding(base::Context(), {"scripted", "owl", "", ""});
  ASSERT_TRUE(after_bound);
  EXPECT_EQ(f.bindings.GetBindingSession(base::Context(), later->ID)->Status, "bound");
}

TEST(PlatformBindingsTest, ReadingRefreshesUntilBoundAndFindsPaddedIds) {
  Fixture f;
  auto bound = f.bindings.StartPlatformBinding(base::Context(), {"qq", "owl", "", ""});
  auto pending = f.bindings.StartPlatformBinding(base::Context(), {"scripted", "owl", "", ""});
  ASSERT_TRUE(bound && pending);

  // A bound session is never refreshed; the in-memory connector cannot refresh anyway.
  EXPECT_EQ(f.bindings.GetBindingSession(base::Context(), "  " + bound->ID + "\t")->ID, bound->ID);

  auto scanned = f.bindings.GetBindingSession(base::Context(), " " + pending->ID + " ");
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->Status, "scanned");
  EXPECT_EQ(f.scripted->refreshes, 1);

  // A failed refresh changes nothing stored.
  f.scripted->next_error = "platform down";
  auto failed = f.bindings.GetBindingSession(base::Context(), pending->ID);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "platform down");
  f.scripted->next_error.clear();
  f.scripted->next_status = "bound";
  EXPECT_EQ(f.bindings.GetBindingSession(base::Context(), pending->ID)->Status, "bound");
  EXPECT_EQ(f.bindings.GetBindingSession(base::Context(), pending->ID)->Status, "bound");
  EXPECT_EQ(f.scripted->refreshes, 3) << "a bound session is read without its connector";

  auto unknown = f.bindings.GetBindingSession(base::Context(), " nope ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "binding session  nope  not found");
}

TEST(PlatformBindingsTest, OnlyATokenInTheMetadataIsMasked) {
  BindSession s;
  s.Metadata = {{"token", "tok-1"}, {"base_url", "https://x.invalid"}};
  BindSession masked = MaskedBindSession(s, "********");
  EXPECT_EQ(masked.Metadata["token"], "********");
  EXPECT_EQ(masked.Metadata["base_url"], "https://x.invalid");
  s.Metadata = {{"token", ""}};
  EXPECT_EQ(MaskedBindSession(s, "********").Metadata["token"], "") << "an empty token stays empty";
  EXPECT_TRUE(MaskedBindSession(BindSession{}, "********").Metadata.empty());
}

TEST(PlatformBindingsTest, SendsThroughTheExactPlatformKey) {
  Fixture f;
  OutboundMessage m;
  m.Platform = "QQ";
  m.ReceiverID = "user-1";
  m.Parts = {{"text", "hello", "", "", "", ""}};
  auto refused = f.bindings.SendMessage(base::Context(), m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connector QQ not registered");

  m.Platform = "qq";
  ASSERT_TRUE(f.bindings.SendMessage(base::Context(), m));
  std::vector<OutboundMessage> sent = f.qq->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Parts[0].Text, "hello");
  sent.clear();
  EXPECT_EQ(f.qq->Sent().size(), 1u) << "Sent hands out a copy";

  m.Platform = "scripted";
  EXPECT_EQ(f.bindings.SendMessage(base::Context(), m).error().message(), "scripted send failed");
}

TEST(FakeConnectorTest, InjectReachesTheHandlerOnlyWhileStarted) {
  auto qq = NewFakeConnector("qq", kAllCapabilities);
  InboundMessage in;
  in.Text = "ping";
  auto before = qq->Inject(base::Context(), in);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "connector qq is not started");

  std::vector<std::string> seen;
  ASSERT_TRUE(qq->Start(base::Context(), [&](const base::Context&, const InboundMessage& m) -> base::Status {
    seen.push_back(m.Text);
    // The handler runs without the connector's lock: it may use the connector.
    return qq->Send(base::Context(), OutboundMessage{});
  }));
  EXPECT_TRUE(qq->Inject(base::Context(), in));
  EXPECT_EQ(seen, std::vector<std::string>{"ping"});
  EXPECT_EQ(qq->Sent().size(), 1u);
  ASSERT_TRUE(qq->StopAccountRuntime(base::Context(), "binding-1"));
  EXPECT_FALSE(qq->Inject(base::Context(), in));
  ASSERT_TRUE(qq->StartAccountRuntime(base::Context(), ConnectorAccount{}, [](const base::Context&, const InboundMessage&) {
    return base::Status(base::Err("handler refused"));
  }));
  EXPECT_EQ(qq->Inject(base::Context(), in).error().message(), "handler refused");
  EXPECT_FALSE(qq->Start(Cancelled(), nullptr));
  EXPECT_FALSE(qq->Send(Cancelled(), OutboundMessage{}));
  EXPECT_FALSE(qq->Bind(Cancelled(), BindRequest{}));
}

TEST(ConnectorJSONTest, RecordsWriteTheirWireForm) {
  BindSession s;
  s.ID = "bind-1";
  s.CreatedAt = base::Time::FromUnix(1700000000, 250000000, 8 * 3600);
  s.UpdatedAt = base::Time::FromUnix(1700000000, 0, 8 * 3600);
  nlohmann::ordered_json j = ToJSON(s);
  EXPECT_EQ(j["created_at"], "2023-11-15T06:13:20.25+08:00");
  EXPECT_EQ(j["updated_at"], "2023-11-15T06:13:20+08:00");
  EXPECT_TRUE(j["metadata"].is_null());
  s.Metadata = {{"base_url", "https://x.invalid"}};
  auto back = DecodeBindSession(nlohmann::json::parse(ToJSON(s).dump()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->CreatedAt, s.CreatedAt);
  EXPECT_EQ(back->Metadata, s.Metadata);

  OutboundMessage m;
  m.Platform = "qq";
  m.Parts = {{"text", "hi", "", "", "", ""}, {"image", "", "image/png", "a.png", "", std::string("\x89PNG\0", 5)}};
  m.Policy = {true, std::chrono::milliseconds(1500)};
  nlohmann::ordered_json out = ToJSON(m);
  EXPECT_EQ(out["parts"][0].dump(), R"({"type":"text","text":"hi"})");
  EXPECT_EQ(out["parts"][1]["data"], "iVBORwA=");
  EXPECT_EQ(out["policy"]["delay"], 1500000000);
  auto decoded = DecodeOutboundMessage(nlohmann::json::parse(out.dump()));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Parts[1].Data, m.Parts[1].Data);
  EXPECT_EQ(decoded->Policy.Delay, m.Policy.Delay);

  InboundMessage in;
  in.Attachments = {{"image", "image/png", "wechat-image.png", "", ""}};
  nlohmann::ordered_json inbound = ToJSON(in);
  EXPECT_FALSE(inbound.contains("raw"));
  EXPECT_FALSE(inbound["attachments"][0].contains("data"));
  in.Raw = R"({"seq":42})";
  EXPECT_EQ(ToJSON(in)["raw"]["seq"], 42);
}

TEST(ConnectorJSONTest, StrictReadersNameTheBadField) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"platform":"qq","character_id":"owl"})", ""},
      {R"({"platform":7})", "input: platform: want a string"},
      {R"([1])", "input: want an object"},
  };
  for (const Case& c : cases) {
    auto in = DecodeStartPlatformBindingInput(nlohmann::json::parse(c.json));
    EXPECT_EQ(in ? "" : in.error().message(), c.error) << c.json;
  }
  const std::vector<Case> messages = {
      {R"({"platform":"qq","parts":[{"type":"text","text":"x"}],"policy":{"delay":5}})", ""},
      {R"({"parts":{"type":"text"}})", "message: parts: want a list"},
      {R"({"parts":[{"type":1}]})", "message.parts[0]: type: want a string"},
      {R"({"parts":[{"type":"image","data":"%%"}]})", "message.parts[0]: data: want Base64 text"},
      {R"({"policy":{"delay":"5s"}})", "message.policy: delay: want a whole number"},
  };
  for (const Case& c : messages) {
    auto m = DecodeOutboundMessage(nlohmann::json::parse(c.json));
    EXPECT_EQ(m ? "" : m.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace brindell::service::gateway
