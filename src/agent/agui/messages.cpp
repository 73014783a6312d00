/*
 * Replays recorded events in order through a builder that grows a list of messages, then hands the
 * list out. Pieces of text and tool arguments find their message by id and are appended to it, and
 * an id not seen before opens a new message at the end. A user message starts a new question, or,
 * when it repeats the newest question's id, cuts the list back to it. Events that match no branch,
 * such as run starts or text ends, change nothing.
 */
#include "agent/agui/messages.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>

namespace brindell::agent::agui {

namespace {

// Everything that refers to a message does so by its index in messages_, because growing the
// vector would invalidate pointers. The maps and the list must therefore change together, through
// Add and DropAfter.
class Builder {
 public:
  void Apply(const Event& ev) {
    const std::string& t = ev.type;
    if (t == kCustom) {
      if (ev.Text("name") == kFinishReasonEventName) {
        Finished(ev);
        return;
      }
      if (ev.Text("name") != kUserMessageEventName) return;
      auto it = ev.fields.find("value");
      if (it == ev.fields.end()) return;
      auto m = MessageFromJSON(*it);
      // An unreadable message, one without an id or one of another role is skipped before any
      // state is touched.
      if (!m || m->id.empty() || m->role != model::kRoleUser) return;
      // Must happen on both paths below: a later reason naming no message must not mark an answer
      // to the previous question, and after a cut the old index could lie past the end.
      last_answer_.reset();
      // Only the newest question is compared. Recording q1, q2, q1 gives three messages, while q1,
      // q1 gives one holding the later content.
      if (last_user_ && messages_[*last_user_].id == m->id) {
        DropAfter(*last_user_);
        messages_[*last_user_] = std::move(*m);
        return;
      }
      last_user_ = messages_.size();
      Add(std::move(*m));
    } else if (t == kTextMessageStart || t == kTextMessageChunk) {
      std::string role = ev.Text("role");
      Text(ev.Text("messageId"), role.empty() ? std::string(model::kRoleAssistant) : role).append(ev.Text("delta"));
    } else if (t == kTextMessageContent) {
      Text(ev.Text("messageId"), std::string(model::kRoleAssistant)).append(ev.Text("delta"));
    } else if (t == kReasoningMessageStart || t == kReasoningMessageContent || t == kReasoningMessageChunk) {
      Text(ev.Text("messageId"), "reasoning").append(ev.Text("delta"));
    } else if (t == kThinkingTextMessageStart) {
      // These events carry no id, so one is made up: "thinking-1", "thinking-2" and so on. The
      // counter is not set back by DropAfter, so a number is not reused within a replay.
      thinking_id_ = "thinking-" + std::to_string(++thinking_seq_);
      Text(thinking_id_, "reasoning");
    } else if (t == kThinkingTextMessageContent) {
      if (!thinking_id_.empty()) Text(thinking_id_, "reasoning").append(ev.Text("delta"));
    } else if (t == kThinkingTextMessageEnd) {
      thinking_id_.clear();
    } else if (t == kToolCallStart || t == kToolCallChunk) {
      // A start or chunk may add arguments at once; without a "delta" it appends an empty string.
      Call(ev.Text("toolCallId"), ev.Text("toolCallName"), ev.Text("parentMessageId")).append(ev.Text("delta"));
    } else if (t == kToolCallArgs) {
      Call(ev.Text("toolCallId"), "", "").append(ev.Text("delta"));
    } else if (t == kToolCallResult) {
      Message m{.id = ev.Text("messageId"), .role = std::string(model::kRoleTool)};
      m.text = ev.Text("content");
      m.tool_call_id = ev.Text("toolCallId");
      Add(std::move(m));
    }
  }

  // Empty reasoning is left out only here, since removing it earlier would shift the indexes. The
  // messages are moved out, so the builder is spent afterwards.
  std::vector<Message> Take() {
    std::vector<Message> out;
    for (auto& m : messages_) {
      if (m.role == "reasoning" && m.text.value_or("").empty()) continue;
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  void Add(Message m) {
    // The index is taken before the push, when the size equals the position the message will get.
    if (m.role == model::kRoleAssistant) last_answer_ = messages_.size();
    by_id_[m.id] = messages_.size();
    messages_.push_back(std::move(m));
  }

  // Forgets the messages after index at.
  void DropAfter(std::size_t at) {
    // With the question at index 3, four messages stay and map entries pointing to 4 or above go.
    // A stale entry would lead later pieces past the end. The open thinking id is cleared too, or
    // late thinking text would bring its message back.
    messages_.resize(at + 1);
    std::erase_if(by_id_, [&](const auto& e) { return e.second > at; });
    std::erase_if(calls_, [&](const auto& e) { return e.second.first > at; });
    thinking_id_.clear();
  }

  // The reason a finish_reason event gives, kept on the answer it names; one
  // naming no message is the newest answer to the newest question. A
  // message not seen, or no answer, takes nothing.
  void Finished(const Event& ev) {
    auto it = ev.fields.find("value");
    if (it == ev.fields.end() || !it->is_object()) return;
    auto reason = it->find("finishReason");
    if (reason == it->end() || !reason->is_string() || reason->get_ref<const std::string&>().empty()) return;
    auto id = it->find("messageId");
    std::optional<std::size_t> at;
    if (id != it->end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      // An id that is given but unknown leaves at empty; it does not fall back to the newest
      // answer.
      if (auto m = by_id_.find(id->get<std::string>()); m != by_id_.end()) at = m->second;
    } else {
      at = last_answer_;
    }
    if (at && messages_[*at].role == model::kRoleAssistant) messages_[*at].finish_reason = reason->get<std::string>();
  }

  // The text of the message id, made with role when it is new.
  std::string& Text(const std::string& id, const std::string& role) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) {
      Message m{.id = id, .role = role};
      m.text = "";
      Add(std::move(m));
      it = by_id_.find(id);
    }
    Message& m = messages_[it->second];
    // A message opened by a tool call has no text until a piece arrives for it. The returned
    // reference holds only until the next Add, so callers append at once.
    if (!m.text) m.text = "";
    return *m.text;
  }

  // The arguments of tool call id; a new call joins its parent assistant
  // message, or one of its own when there is none.
  std::string& Call(const std::string& id, const std::string& name, const std::string& parent) {
    auto it = calls_.find(id);
    if (it == calls_.end()) {
      auto m = parent.empty() ? by_id_.end() : by_id_.find(parent);
      std::size_t index = 0;
      if (m != by_id_.end() && messages_[m->second].role == model::kRoleAssistant) {
        index = m->second;
      } else {
        // A parent not seen yet is the assistant message the call belongs to.
        std::string owner = parent.empty() || m != by_id_.end() ? "call-" + id : parent;
        // For call c1, the owner is "call-c1" when no parent is named or the named one is not an
        // assistant message. An unseen parent a2 gives a message "a2", which later text under that
        // id joins.
        Add(Message{.id = owner, .role = std::string(model::kRoleAssistant)});
        index = messages_.size() - 1;
      }
      Message& msg = messages_[index];
      msg.tool_calls.push_back(ToolCall{.id = id, .name = name});
      it = calls_.emplace(id, std::pair{index, msg.tool_calls.size() - 1}).first;
    }
    ToolCall& call = messages_[it->second.first].tool_calls[it->second.second];
    // A call first seen through its arguments has no name yet; a later start or chunk fills it in.
    if (call.name.empty()) call.name = name;
    return call.arguments;
  }

  std::vector<Message> messages_;
  std::map<std::string, std::size_t> by_id_;
  std::map<std::string, std::pair<std::size_t, std::size_t>> calls_;  // message index, call index
  std::string thinking_id_;
  int thinking_seq_ = 0;
  std::optional<std::size_t> last_user_;  // index of the newest user message
  // Index of the newest assistant message since the newest user message.
  std::optional<std::size_t> last_answer_;
};

}  // namespace

std::vector<Message> MessagesFromEvents(const std::vector<Event>& events) {
  Builder b;
  for (const auto& ev : events) b.Apply(ev);
  return b.Take();
}

// Applies the same conditions as the builder, but from the back, and stops at the first usable
// message.
std::string LastUserMessageID(const std::vector<Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != kCustom || it->Text("name") != kUserMessageEventName) continue;
    auto value = it->fields.find("value");
    if (value == it->fields.end()) continue;
    auto m = MessageFromJSON(*value);
    if (m && !m->id.empty() && m->role == model::kRoleUser) return m->id;
  }
  return "";
}

}  // namespace brindell::agent::agui
