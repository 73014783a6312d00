/*
 * Turns framework events into AG-UI events one at a time, remembering between calls what is still
 * open on the output. Translate picks a branch by the event's kind; streamed chunks go to Piece,
 * which opens messages and calls as their text arrives, and complete answers go to Whole, which
 * adds only what did not stream. Both first settle in BeginAnswer which answer they belong to.
 * CloseAll ends whatever is open and resets the per-answer state, so it has to run before anything
 * that must follow the answer. Calls must come in event order, since the result depends on the
 * state left by earlier ones.
 */
#include "agent/agui/translator.h"

#include "agent/event/step.h"

#include "base/crypto.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace brindell::agent::agui {

using base::Json;

namespace {

// A JSON Pointer segment for key ("~" and "/" escaped).
std::string PointerSegment(const std::string& key) {
  std::string out;
  for (char c : key) {
    // One pass over the input, so a "~" written by an escape is not escaped again: "a/b~c" gives
    // "a~1b~0c".
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// started_ and finished_ last for the run and are not reset; the fields from answer_id_ down
// belong to the current answer and are cleared by CloseAll.
class DefaultTranslator : public Translator {
 public:
  DefaultTranslator(std::string thread_id, std::string run_id, TranslatorOptions options)
      : thread_id_(std::move(thread_id)), run_id_(std::move(run_id)), options_(options) {}

  base::Result<std::vector<Event>> Translate(const base::Context&, const event::Event& ev) override {
    std::vector<Event> out;
    // An event after the end is no error: it gives an empty list.
    if (finished_) return out;
    if (!started_) {
      started_ = true;
      out.push_back(NewRunStarted(thread_id_, run_id_));
    }
    // Marks where this event's own output begins. If RUN_STARTED was just added, first is 1 and
    // the metadata loop below passes over it.
    std::size_t first = out.size();
    // Tested before the response, since Fail copes with an error event that has none.
    if (ev.IsError()) {
      Fail(ev, out);
    } else if (!ev.response) {
      if (!ev.state_delta.empty()) out.push_back(StateDelta(ev));
    } else {
      const model::Response& r = *ev.response;
      // Node events are sorted out first, whatever else their object might match; any object but
      // the node start counts as the node's end.
      if (event::IsNodeEvent(ev)) {
        std::string node = event::NodeIDOf(ev).value_or("");
        if (r.object == event::kObjectNodeStart) {
          out.push_back(NewStepStarted(node));
        } else {
          // What the node streamed ends with it.
          CloseAll(out);
          out.push_back(NewStepFinished(node));
        }
      } else if (r.object == event::kObjectRunnerCompletion) {
        // Must precede RUN_FINISHED, because nothing can be sent once finished_ is set.
        CloseAll(out);
        out.push_back(NewRunFinished(thread_id_, run_id_));
        finished_ = true;
      } else if (r.object == event::kObjectToolResponse) {
        // Streamed calls that are still open get their TOOL_CALL_END before their results appear.
        CloseAll(out);
        ToolResults(ev, out);
      } else if (r.is_partial || r.object == model::kObjectChatCompletionChunk) {
        Piece(r, out);
      } else if (r.object == model::kObjectChatCompletion) {
        Whole(r, out);
      }
      // Other objects ("gorsel.search", "artifact", ...) are the wrappers' business.
    }
    if (options_.source_metadata && !ev.id.empty()) {
      Json source = {{"eventId", ev.id}, {"invocationId", ev.invocation_id}, {"author", ev.author},
                     {"branch", ev.branch}};
      for (std::size_t i = first; i < out.size(); ++i) out[i].Set("metadata", {{"source", source}});
    }
    return out;
  }

 private:
  struct StreamedCall {
    std::string id;
    bool open = true;
  };

  // Without an error in the response, the message stays "run failed" and the code empty; an error
  // with no code gives its type instead.
  void Fail(const event::Event& ev, std::vector<Event>& out) {
    std::string message = "run failed";
    std::string code;
    if (ev.response && ev.response->error) {
      message = ev.response->error->message;
      code = ev.response->error->code.value_or(ev.response->error->type);
    }
    out.push_back(NewRunError(message, code));
    finished_ = true;
  }

  Event StateDelta(const event::Event& ev) {
    Json ops = Json::array();
    for (const auto& [key, bytes] : ev.state_delta) {
      auto parsed = base::ParseJSON(bytes);
      // "add" also replaces a member that exists, so new and changed keys need no distinction.
      // Bytes that parse go in as JSON, so 3 becomes a number; others are wrapped unparsed.
      ops.push_back({{"op", "add"}, {"path", "/" + PointerSegment(key)}, {"value", parsed ? *parsed : Json(bytes)}});
    }
    return NewStateDelta(std::move(ops));
  }

  void ToolResults(const event::Event& ev, std::vector<Event>& out) {
    const model::Response& r = *ev.response;
    // The choice index is appended to this base to tell several results of one response apart:
    // "tools-1" gives "tools-1-0". Skipped choices still use up their index.
    std::string base_id = !r.id.empty() ? r.id : !ev.id.empty() ? ev.id : base::NewUUID();
    for (std::size_t i = 0; i < r.choices.size(); ++i) {
      const model::Message& m = r.choices[i].message;
      if (m.role != model::kRoleTool) continue;
      out.push_back(NewToolCallResult(base_id + "-" + std::to_string(i), m.tool_id, m.content));
    }
  }

  // Switches to the answer with this response id, closing what an earlier
  // answer left open.
  void BeginAnswer(const model::Response& r, std::vector<Event>& out) {
    std::string id = r.id;
    // A response without an id continues the current answer, or starts one under a fresh id if
    // there is none.
    if (id.empty()) id = answer_id_.empty() ? base::NewUUID() : answer_id_;
    if (id == answer_id_) return;
    // Has to come before the assignment, as CloseAll clears answer_id_.
    CloseAll(out);
    answer_id_ = id;
  }

  void Piece(const model::Response& r, std::vector<Event>& out) {
    // Returning before BeginAnswer keeps a chunk without choices from closing the current answer.
    if (r.choices.empty()) return;
    BeginAnswer(r, out);
    const model::Message& d = r.choices.front().delta;
    if (options_.reasoning_content && !d.reasoning_content.empty()) {
      // Text and reasoning are not open together: each closes the other before it starts. A chunk
      // with both sends its reasoning first.
      CloseText(out);
      OpenReasoning(out);
      out.push_back(NewReasoningMessageContent(reasoning_id_, d.reasoning_content));
    }
    if (!d.content.empty()) {
      CloseReasoning(out);
      if (text_id_.empty()) {
        text_id_ = answer_id_;
        text_streamed_ = true;
        out.push_back(NewTextMessageStart(text_id_));
      }
      out.push_back(NewTextMessageContent(text_id_, d.content));
    }
    if (!options_.tool_call_arg_deltas) return;
    for (std::size_t i = 0; i < d.tool_calls.size(); ++i) {
      const model::ToolCall& tc = d.tool_calls[i];
      // The index ties later pieces to their call, since they may lack an id: index 0 with "c1",
      // then index 0 with no id, both reach "c1". Without an index, the position in the chunk
      // serves.
      std::int64_t key = tc.index.value_or(static_cast<std::int64_t>(i));
      auto it = calls_.find(key);
      if (it == calls_.end()) {
        CloseReasoning(out);
        std::string id = tc.id.empty() ? base::NewUUID() : tc.id;
        it = calls_.emplace(key, StreamedCall{.id = id}).first;
        out.push_back(NewToolCallStart(id, tc.function.name, answer_id_));
      }
      if (!tc.function.arguments.empty() && it->second.open) {
        out.push_back(NewToolCallArgs(it->second.id, tc.function.arguments));
      }
    }
  }

  void Whole(const model::Response& r, std::vector<Event>& out) {
    BeginAnswer(r, out);
    if (!r.choices.empty()) {
      const model::Message& m = r.choices.front().message;
      // The flag outlives the closing of the span, so reasoning already sent in pieces is not
      // repeated here.
      if (options_.reasoning_content && !reasoning_streamed_ && !m.reasoning_content.empty()) {
        CloseText(out);
        OpenReasoning(out);
        out.push_back(NewReasoningMessageContent(reasoning_id_, m.reasoning_content));
      }
      CloseReasoning(out);
      // After the pieces "Hel" and "lo", the whole "Hello" only ends the message; sending it again
      // would double the text.
      if (text_streamed_) {
        CloseText(out);
      } else if (!m.content.empty()) {
        out.push_back(NewTextMessageStart(answer_id_));
        out.push_back(NewTextMessageContent(answer_id_, m.content));
        out.push_back(NewTextMessageEnd(answer_id_));
      }
      std::set<std::string> streamed;
      // Empty unless argument deltas are on, in which case calls begun by Piece are skipped below
      // and get their end from CloseAll.
      for (const auto& [key, call] : calls_) streamed.insert(call.id);
      for (const model::ToolCall& tc : m.tool_calls) {
        if (streamed.contains(tc.id)) continue;
        out.push_back(NewToolCallStart(tc.id, tc.function.name, answer_id_));
        if (!tc.function.arguments.empty()) out.push_back(NewToolCallArgs(tc.id, tc.function.arguments));
        out.push_back(NewToolCallEnd(tc.id));
      }
    }
    CloseAll(out);
  }

  void OpenReasoning(std::vector<Event>& out) {
    if (!reasoning_id_.empty()) return;
    // A fresh id, not answer_id_, which the text message uses; the span and the message inside it
    // share it.
    reasoning_id_ = base::NewUUID();
    reasoning_streamed_ = true;
    out.push_back(NewReasoningStart(reasoning_id_));
    out.push_back(NewReasoningMessageStart(reasoning_id_));
  }

  void CloseReasoning(std::vector<Event>& out) {
    if (reasoning_id_.empty()) return;
    out.push_back(NewReasoningMessageEnd(reasoning_id_));
    out.push_back(NewReasoningEnd(reasoning_id_));
    reasoning_id_.clear();
  }

  void CloseText(std::vector<Event>& out) {
    if (text_id_.empty()) return;
    out.push_back(NewTextMessageEnd(text_id_));
    text_id_.clear();
  }

  // Ends everything the current answer opened; the next answer starts clean.
  void CloseAll(std::vector<Event>& out) {
    CloseReasoning(out);
    CloseText(out);
    for (auto& [key, call] : calls_) {
      if (call.open) out.push_back(NewToolCallEnd(call.id));
      call.open = false;
    }
    // Forgetting the calls lets the next answer use index 0 again for a different call.
    calls_.clear();
    answer_id_.clear();
    // If this stayed true, the next unstreamed answer would lose its text in Whole.
    text_streamed_ = false;
    reasoning_streamed_ = false;
  }

  const std::string thread_id_;
  const std::string run_id_;
  const TranslatorOptions options_;
  bool started_ = false;
  bool finished_ = false;
  std::string answer_id_;     // the response id of the answer being streamed
  std::string text_id_;       // its open text message, or ""
  std::string reasoning_id_;  // its open reasoning message, or ""
  bool text_streamed_ = false;
  bool reasoning_streamed_ = false;
  std::map<std::int64_t, StreamedCall> calls_;  // its calls begun from deltas, by index
};

}  // namespace

// Each run needs a new one, because a finished translator stays silent.
std::unique_ptr<Translator> NewTranslator(std::string thread_id, std::string run_id, TranslatorOptions options) {
  return std::make_unique<DefaultTranslator>(std::move(thread_id), std::move(run_id), options);
}

}  // namespace brindell::agent::agui
