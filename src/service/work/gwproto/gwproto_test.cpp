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
       {R"({"text":1})", R"({"content_parts":[{"type":"image","image":{"data":"!!"}}]})", R"({"content_parts":{}})", R"([])"}) {
    EXPECT_FALSE(MessageRequestFromJSON(*base::ParseJSON(bad))) << bad;
  }
}

// Each record written and read back, with the exact wire text expected.
TEST(GatewayProtocol, RecordsRoundTripWithOmittedKeys) {
  auto json = [](std::string_view text) { return *base::ParseJSON(text); };
  const Usage usage{.PromptTokens = 5, .CompletionTokens = 0, .TotalTokens = 5};
  const base::Time t = *base::ParseRFC3339("2026-01-02T03:04:05.25Z");

  const StreamRequest plain{.Request = {.Text = "hi", .UserID = "u"}};
  const StreamRequest with_opts{.Request = {.Text = "hi"}, .StreamOptions = MessageStreamOptions{true}};
  EXPECT_EQ(Encode(ToJSON(plain)), R"({"text":"hi","user_id":"u"})");
  EXPECT_EQ(Encode(ToJSON(with_opts)), R"({"text":"hi","stream_options":{"progress_after_text_delta":true}})");
  for (const auto* r : {&plain, &with_opts}) {
    auto back = StreamRequestFromJSON(json(Encode(ToJSON(*r))));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Request.Text, r->Request.Text);
    EXPECT_EQ(back->StreamOptions, r->StreamOptions);
  }
  EXPECT_EQ(StreamRequestFromJSON(json(R"({"stream_options":{"progress_after_text_delta":false}})"))->StreamOptions,
            MessageStreamOptions{});

  const struct {
    MessageResponse r;
    std::string wire;
  } responses[] = {
      {{.SessionID = "s", .Reply = "done"}, R"({"session_id":"s","reply":"done"})"},
      {{.Reply = "x", .Usage = usage}, R"({"reply":"x","usage":{"prompt_tokens":5,"completion_tokens":0,"total_tokens":5}})"},
      {{.Ignored = true}, R"({"ignored":true})"},
      {{.Error = APIError{"invalid_request", "missing user_id or from"}},
       R"({"error":{"type":"invalid_request","message":"missing user_id or from"}})"},
      {{.Reply = "<a&b>"}, R"({"reply":"\u003ca\u0026b\u003e"})"},
  };
  for (const auto& c : responses) {
    EXPECT_EQ(EncodeBody(ToJSON(c.r)), c.wire + "\n");
    EXPECT_EQ(MessageResponseFromJSON(json(c.wire)), c.r) << c.wire;
  }

  const StreamEvent progress{.Type = std::string(kEventRunProgress), .SessionID = "s", .RequestID = "r",
                             .Stage = std::string(kStageRunningTool), .Summary = "Running local tool",
                             .ToolName = "exec_command", .ToolDetail = "ls", .ToolCallID = "c1",
                             .ToolStatus = std::string(kToolRunning), .ElapsedMS = 1200,
                             .Usage = Usage{1, 2, 3, 1}, .Error = APIError{"internal_error", "boom"}};
  EXPECT_EQ(StreamEventFromJSON(json(Encode(ToJSON(progress)))), progress);
  const StreamEvent delta{.Type = std::string(kEventMessageDelta), .Delta = "line1\nline2\r\n"};
  EXPECT_EQ(EncodeEvent(delta), "event: message.delta\ndata: {\"type\":\"message.delta\",\"delta\":\"line1\\nline2\\r\\n\"}\n\n");
  EXPECT_EQ(Encode(ToJSON(StreamEvent{.Type = std::string(kEventRunIgnored), .Ignored = true})),
            R"({"type":"run.ignored","ignored":true})");

  EXPECT_EQ(Encode(ToJSON(CancelRequest{})), "{}");
  EXPECT_EQ(CancelRequestFromJSON(json(R"({"request_id":"r1"})")), CancelRequest{"r1"});
  EXPECT_EQ(Encode(ToJSON(CancelResponse{})), R"({"canceled":false})");
  EXPECT_EQ(CancelResponseFromJSON(json(R"({"canceled":true})")), CancelResponse{true});
  EXPECT_EQ(Encode(ToJSON(HealthResponse{})), R"({"status":"ok"})");
  EXPECT_EQ(HealthResponseFromJSON(json(R"({"status":"ok"})")), HealthResponse{});
  const RunStatus status{.RequestID = "r", .InvocationID = "i", .AgentName = "work", .AppName = "work",
                         .UserID = "u", .SessionID = "s", .StartedAt = t, .LastEventAt = t, .EventCount = 3};
  EXPECT_EQ(Encode(ToJSON(status)),
            R"({"RequestID":"r","InvocationID":"i","AgentName":"work","SessionKey":{"AppName":"work","UserID":"u",)"
            R"("SessionID":"s"},"StartedAt":"2026-01-02T03:04:05.25Z","LastEventAt":"2026-01-02T03:04:05.25Z",)"
            R"("EventCount":3})");
  EXPECT_EQ(RunStatusFromJSON(json(Encode(ToJSON(status)))), status);

  // A place at 0, 0 keeps neither number and reads back 0.
  MessageRequest at_zero{.ContentParts = {{.Type = "location", .Location = LocationPart{.Name = "Null Island"}}}};
  EXPECT_EQ(Encode(ToJSON(at_zero)), R"({"content_parts":[{"type":"location","location":{"name":"Null Island"}}]})");
  auto zero_back = MessageRequestFromJSON(json(Encode(ToJSON(at_zero))));
  ASSERT_TRUE(zero_back);
  EXPECT_EQ(zero_back->ContentParts[0].Location->Latitude, 0);
  EXPECT_EQ(zero_back->ContentParts[0].Location->Longitude, 0);

  // Invalid UTF-8 is written as U+FFFD.
  EXPECT_EQ(Encode(ToJSON(MessageResponse{.Reply = "a\xff" "b"})), R"({"reply":"a\ufffdb"})");
}

TEST(GatewayProtocol, DataIsPaddedStandardBase64) {
  const struct {
    std::string data;
    bool ok;
  } cases[] = {
      {"+/8=", true}, {"AAEC", true}, {"AA==", true}, {"-_8=", false}, {"AA", false},
      {"AA=", false}, {"A===", false}, {"AA==AA==", false}, {"AA AAA==", false},
  };
  for (const auto& c : cases) {
    const std::string wire = R"({"content_parts":[{"type":"audio","audio":{"data":")" + c.data + R"(","format":"mp3"}}]})";
    EXPECT_EQ(MessageRequestFromJSON(*base::ParseJSON(wire)).has_value(), c.ok) << c.data;
  }
  EXPECT_EQ(*DecodeStrictBase64("+/8="), "\xfb\xff");

  // Only the sub-record of the part's type is read.
  auto other = MessageRequestFromJSON(*base::ParseJSON(
      R"({"content_parts":[{"type":"text","text":"t","audio":{"data":"-_"}},{"type":"link","text":"x","link":{"url":"u"}}]})"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(other->ContentParts[0].Audio);
  EXPECT_FALSE(other->ContentParts[1].Text);
}

}  // namespace
}  // namespace brindell::service::work::gwproto
