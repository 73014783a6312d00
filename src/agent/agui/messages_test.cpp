#include "agent/agui/messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace brindell::agent::agui {
namespace {

using base::Json;

Json Rebuilt(const std::vector<Event>& evs) {
  Json out = Json::array();
  for (const auto& m : MessagesFromEvents(evs)) out.push_back(MessageToJSON(m));
  return out;
}

// What the panel's translator records: thinking instead of reasoning, text
// and a tool call of one answer, the tool's result, then the next answer.
TEST(MessagesTest, RebuildsTheConversationARunRecorded) {
  Json user = {{"id", "u1"}, {"role", "user"}, {"content", "add 1 and 2"}};
  std::vector<Event> evs = {
      NewRunStarted("t", "r"),
      NewCustom(std::string(kUserMessageEventName), user),
      NewThinkingStart(),
      NewThinkingTextMessageStart(),
      NewThinkingTextMessageContent("let me "),
      NewThinkingTextMessageContent("add"),
      NewThinkingTextMessageEnd(),
      NewThinkingEnd(),
      NewTextMessageStart("a1"),
      NewTextMessageContent("a1", "Adding."),
      NewTextMessageEnd("a1"),
      NewToolCallStart("c1", "add", "a1"),
      NewToolCallArgs("c1", R"({"a":1,)"),
      NewToolCallArgs("c1", R"("b":2})"),
      NewToolCallEnd("c1"),
      NewToolCallResult("res-0", "c1", "3"),
      // A call whose parent message never showed text gets that message.
      NewToolCallStart("c2", "add", "a2"),
      NewToolCallEnd("c2"),
      NewReasoningMessageStart("empty"),
      NewReasoningMessageEnd("empty"),
      NewTextMessageStart("a3"),
      NewTextMessageContent("a3", "3"),
      NewTextMessageEnd("a3"),
      NewCustom("something-else", "ignored"),
      NewRunFinished("t", "r"),
  };
  Json want = Json::array({
      user,
      {{"id", "thinking-1"}, {"role", "reasoning"}, {"content", "let me add"}},
      {{"id", "a1"},
       {"role", "assistant"},
       {"content", "Adding."},
       {"toolCalls", {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "add"}, {"arguments", R"({"a":1,"b":2})"}}}}}}},
      {{"id", "res-0"}, {"role", "tool"}, {"content", "3"}, {"toolCallId", "c1"}},
      {{"id", "a2"},
       {"role", "assistant"},
       {"toolCalls", {{{"id", "c2"}, {"type", "function"}, {"function", {{"name", "add"}, {"arguments", ""}}}}}}},
      {{"id", "a3"}, {"role", "assistant"}, {"content", "3"}},
  });
  EXPECT_EQ(Rebuilt(evs), want);
}

// A regenerated answer: the question recorded again under its id stands
// once, followed by the new answer only; another id is another question.
TEST(MessagesTest, AQuestionAskedAgainStandsOnceWithItsNewestAnswer) {
  Json q1 = {{"id", "q1"}, {"role", "user"}, {"content", "hi"}};
  Json q2 = {{"id", "q2"}, {"role", "user"}, {"content", "hi"}};
  auto ask = [](const Json& q) { return NewCustom(std::string(kUserMessageEventName), q); };
  std::vector<Event> evs = {
      ask(q1),
      NewTextMessageStart("a1"), NewTextMessageContent("a1", "first"), NewTextMessageEnd("a1"),
      NewToolCallStart("c1", "add", "a1"), NewToolCallEnd("c1"), NewToolCallResult("res-1", "c1", "3"),
      ask(q1),
      NewTextMessageStart("a2"), NewTextMessageContent("a2", "second"), NewTextMessageEnd("a2"),
      ask(q2),
      NewTextMessageStart("a3"), NewTextMessageContent("a3", "third"), NewTextMessageEnd("a3"),
      // A late piece of a dropped answer makes a message of its own again.
      NewTextMessageContent("a1", "!"),
  };
  Json want = Json::array({
      q1,
      {{"id", "a2"}, {"role", "assistant"}, {"content", "second"}},
      q2,
      {{"id", "a3"}, {"role", "assistant"}, {"content", "third"}},
      {{"id", "a1"}, {"role", "assistant"}, {"content", "!"}},
  });
  EXPECT_EQ(Rebuilt(evs), want);
  EXPECT_EQ(LastUserMessageID(evs), "q2");
  EXPECT_EQ(LastUserMessageID({NewTextMessageStart("a1"), NewCustom("other", q1)}), "");
}

// An answer the token limit ended keeps the reason its run gave, on the
// message the event names, or on the newest answer to the newest question
// when it names none; an answer given since a question was asked again, or
// one of another question, is not marked.
TEST(MessagesTest, AnAnswerTheTokenLimitCutKeepsItsFinishReason) {
  auto ask = [](const std::string& id) {
    return NewCustom(std::string(kUserMessageEventName), Json{{"id", id}, {"role", "user"}, {"content", "go on"}});
  };
  auto cut = [](const std::string& message_id) {
    return NewCustom(std::string(kFinishReasonEventName), Json{{"messageId", message_id}, {"finishReason", "length"}});
  };
  auto answer = [](const std::string& id) {
    return std::vector<Event>{NewTextMessageStart(id), NewTextMessageContent(id, "text of " + id), NewTextMessageEnd(id)};
  };
  std::vector<Event> evs;
  auto add = [&](std::vector<Event> more) { evs.insert(evs.end(), more.begin(), more.end()); };
  // Named: the first of two answers of one run, the second whole.
  add({ask("q1")});
  add(answer("a1"));
  add({cut("a1")});
  add(answer("a1b"));
  // Naming none: an answer of tool calls only.
  add({ask("q2"), NewToolCallStart("c1", "add", "a2"), NewToolCallEnd("c1"), cut("")});
  // Naming a message never seen, or none before any answer: nothing is marked.
  add({ask("q3"), cut("ghost"), cut("")});
  add(answer("a3"));
  // Asked again: the cut answer gives way to the new one, which ended by itself.
  add({ask("q4")});
  add(answer("a4"));
  add({cut("a4"), ask("q4")});
  add(answer("a5"));
  // Marks of another kind, or without a reason, are not a mark.
  add({NewCustom(std::string(kFinishReasonEventName), "length"),
       NewCustom(std::string(kFinishReasonEventName), Json{{"messageId", "a5"}, {"finishReason", 3}})});

  std::map<std::string, std::string> reasons;
  for (const auto& m : MessagesFromEvents(evs)) {
    if (m.role == model::kRoleAssistant) reasons[m.id] = m.finish_reason;
  }
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                         {"a1", "length"}, {"a1b", ""}, {"a2", "length"}, {"a3", ""}, {"a5", ""}}));
  // The snapshot's message only gains the field where there is a reason.
  Json rebuilt = Rebuilt(evs);
  EXPECT_EQ(rebuilt[1], (Json{{"id", "a1"}, {"role", "assistant"}, {"content", "text of a1"}, {"finishReason", "length"}}));
  EXPECT_FALSE(rebuilt[2].contains("finishReason")) << rebuilt.dump();
}

}  // namespace
}  // namespace brindell::agent::agui
