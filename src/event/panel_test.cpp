/*
 * Checks the panel form of an event at both ends: the struct and JSON built straight from a
 * hand-made Event, and the text an installed emitter produces when a manager publishes.
 */
#include "event/panel.h"

#include <gtest/gtest.h>

namespace brindell::event {
namespace {

TEST(BrindellPanelEventTest, CopiesFieldsAndWritesRfc3339Time) {
  Event e;
  e.ID = "20240102030405.123456";
  e.Type = "model_state_changed";
  // 1704164645 is 2024-01-02T03:04:05 in UTC; the offset of minus five hours moves the written
  // time to 22:04:05 on the day before, and 120000000 ns shortens to ".12".
  e.Timestamp = base::Time::FromUnix(1704164645, 120000000, -5 * 3600);
  e.Data = {{"model_name", "qwen"}, {"progress", 100}};

  BrindellPanelEvent p = NewBrindellPanelEvent(e);
  EXPECT_EQ(p.ID, e.ID);
  EXPECT_EQ(p.Type, e.Type);
  EXPECT_EQ(p.Timestamp, "2024-01-01T22:04:05.12-05:00");
  EXPECT_EQ(p.Data, e.Data);

  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(),
            R"({"id":"20240102030405.123456","type":"model_state_changed",)"
            R"("timestamp":"2024-01-01T22:04:05.12-05:00","data":{"model_name":"qwen","progress":100}})");

  // With no fraction and a zero offset, both the decimal point and the numeric zone disappear,
  // leaving "Z".
  e.Timestamp = base::Time::FromUnix(1704164645, 0, 0);
  EXPECT_EQ(NewBrindellPanelEvent(e).Timestamp, "2024-01-02T03:04:05Z");
}

// The emitter sends the wire form: keys in the order id, type, timestamp,
// data (the data's own keys sorted), whatever order the publisher used.
TEST(BrindellPanelEventTest, EmitterSendsTheOrderedWireForm) {
  auto em = NewEventManager();
  std::vector<std::pair<std::string, std::string>> emitted;
  em->SetPanelEventEmit([&](const Event& e) {
    emitted.emplace_back(std::string(kBrindellPanelEventName), PanelEventPayload(e).dump());
  });
  em->PublishAppStarted("dornicbox", "http://127.0.0.1:9000");
  // Checked right after publishing, so the emitter must have run before PublishAppStarted
  // returned. ASSERT stops the test here because emitted[0] is read next.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "brindell:event");
  auto payload = nlohmann::ordered_json::parse(emitted[0].second);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "timestamp", "data"}));
  EXPECT_EQ(payload["type"], "app_started");
  EXPECT_EQ(payload["id"].get<std::string>().size(), 21u);
  EXPECT_TRUE(base::ParseRFC3339(payload["timestamp"].get<std::string>()).has_value());
  EXPECT_EQ(payload["data"].dump(), R"({"app_name":"dornicbox","ui_endpoint":"http://127.0.0.1:9000"})");
}

}  // namespace
}  // namespace brindell::event
