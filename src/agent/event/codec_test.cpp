/*
 * Fills an event with two choices, usage, an error and both maps, sends it through JSON text and
 * back, and checks the result against the input.
 */
#include "agent/event/codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::agent::event {
namespace {

// A stored event comes back whole: every member that a later prompt or a
// reader of the history uses survives the round trip.
TEST(EventCodecTest, RoundTripKeepsTheWholeRecord) {
  model::Response r;
  r.id = "resp-1";
  r.object = "chat.completion";
  r.created = 1700000000;
  r.model = "m";
  model::Choice c;
  c.index = 0;
  c.message = model::Message::Assistant("héllo <b>");
  c.message.reasoning_content = "thinking";
  // The image holds 0xff, which is no UTF-8, and a zero byte. The explicit length 2 is needed
  // because a plain C string would end at the zero.
  c.message.content_parts = {model::ContentPart::Text("t"),
                             model::ContentPart::OfImage({.url = "data:x", .data = std::string("\xff\x00", 2)})};
  // Index 0 checks that a set zero is not mistaken for an unset index.
  c.message.tool_calls = {{.type = "function", .function = {.name = "add", .arguments = R"({"a":1})"}, .id = "c1",
                           .index = 0, .extra_fields = {{"k", 1}}}};
  c.finish_reason = "tool_calls";
  r.choices.push_back(c);
  model::Choice t;
  t.index = 1;
  t.message = {.role = "tool", .content = "3", .tool_id = "c1", .tool_name = "add"};
  r.choices.push_back(t);
  r.usage = model::Usage{.prompt_tokens = 3, .completion_tokens = 4, .total_tokens = 7};
  r.usage->timing_info = model::TimingInfo{.time_to_first_token = std::chrono::milliseconds(12)};
  r.error = model::ResponseError{.message = "bad", .type = "api_error", .code = "x"};
  r.timestamp = std::chrono::system_clock::now();
  r.done = true;
  Event ev = New("inv", "agent", r);
  ev.branch = "agent";
  ev.filter_key = "fk";
  ev.request_id = "req";
  ev.parent_invocation_id = "parent";
  ev.parent_metadata = {{"node", "n1"}};
  ev.state_delta = {{"k", "1"}};

  // Goes through text and not just the Json value, so escaping and parsing are covered too.
  auto text = base::EncodeJSON(EventToJSON(ev));
  auto back = EventFromJSON(*base::ParseJSON(text));
  ASSERT_TRUE(back);
  // Compares everything that was written at once. A member left out by the writer would be missing
  // from both texts, so the checks below compare with the original values.
  EXPECT_EQ(base::EncodeJSON(EventToJSON(*back)), text);
  EXPECT_EQ(back->timestamp, ev.timestamp);
  ASSERT_TRUE(back->response);
  const auto& m = back->response->choices[0].message;
  EXPECT_EQ(m.content, "héllo <b>");
  EXPECT_EQ(m.content_parts[1].image->data, std::string("\xff\x00", 2));
  EXPECT_EQ(m.tool_calls[0].function.arguments, R"({"a":1})");
  EXPECT_EQ(back->response->choices[1].message.tool_name, "add");
  EXPECT_EQ(back->response->usage->timing_info->time_to_first_token, std::chrono::milliseconds(12));
  EXPECT_EQ(back->response->error->code, "x");
  EXPECT_EQ(back->state_delta.at("k"), "1");

  // An array is valid JSON but no object, the one shape the reader refuses.
  EXPECT_FALSE(EventFromJSON(base::Json::array()));
}

}  // namespace
}  // namespace brindell::agent::event
