#include "service/work/gwproto/gwproto.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brindell::service::work::gwproto {
namespace {

TEST(GatewayProtocol, MessageRequestRoundTrip) {
  const std::string wire = R"({"channel":"telegram","from":"u1","message_id":"m1","text":"hi",
    "content_parts":[{"type":"image","image":{"data":"AAEC","format":"png"}},
                     {"type":"text","text":""},
                     {"type":"location","location":{"latitude":1.5,"name":"home"}},
                     {"type":"link","link":{"url":"https://x.invalid/"}}],
    "session_id":"telegram:dm:1","extensions":{"zuduvozu:conversation:v1":{"storage_user_id":"g"}}})";
  auto j = base::ParseJSON(wire);
  ASSERT_TRUE(j);
  auto m = MessageRequestFromJSON(*j);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Channel, "telegram");
  ASSERT_EQ(m->ContentParts.size(), 4u);
  EXPECT_EQ(m->ContentParts[0].Image->Data, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(m->ContentParts[1].Text, std::optional<std::string>(""));
  EXPECT_EQ(m->ContentParts[2].Location->Latitude, 1.5);
  EXPECT_EQ(m->Extensions.at("zuduvozu:conversation:v1"), R"({"storage_user_id":"g"})");
  EXPECT_EQ(base::Json(ToJSON(*m)), *j);
  EXPECT_EQ(ToJSON(LocationPart{}).dump(), "{}");

  for (const char* bad :
       {R"({"text":1})", R"({"content_parts":[{"image":{"data":"!!"}}]})", R"({"content_parts":{}})", R"([])"}) {
    EXPECT_FALSE(MessageRequestFromJSON(*base::ParseJSON(bad))) << bad;
  }
}

}  // namespace
}  // namespace brindell::service::work::gwproto
