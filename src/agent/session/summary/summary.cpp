/*
 * Shrinks the older part of a session into a short text by asking a chat model. ShouldSummarize
 * measures the history, SummarizableCount gives how many leading events may be replaced, and
 * Summarize sends events and returns the cut answer. Measuring and sending both go through
 * HistoryText, so the size compared with the window is that of the text the model would be shown.
 * The summarizer holds nothing but its constant options, so no call depends on an earlier one.
 */
#include "agent/session/summary/summary.h"

#include "agent/agent/invocation.h"
#include "base/text/text.h"

#include <algorithm>

namespace brindell::agent::session {

namespace {

constexpr const char* kDefaultPrompt =
    "Summarise the conversation below so that it can be continued without it. Keep the user's goals, facts and "
    "preferences they stated, decisions made, results of tools that still matter, and open questions or tasks. "
    "Write plain prose in the conversation's language.";

// The longest answer a summary call asks for: its own, about two tokens a
// word of the summary it asks for (a text without spaces between its words
// takes more), so that the longest answer of a model's launch settings,
// which is the person's choice for chats, never cuts a summary short.
std::int64_t SummaryMaxTokens(int max_words, std::int64_t context_window) {
  // The factor is widened to 64 bits before doubling, so a large word limit cannot overflow int.
  // 600 words give 1200 tokens, 3 words give the floor of 256, and 600 words with a window of 300
  // give 300.
  const std::int64_t own = std::max<std::int64_t>(256, 2 * static_cast<std::int64_t>(max_words));
  return context_window > 0 ? std::min(own, context_window) : own;
}

// Cuts by words, since the model may ignore the limit in its instruction. The kept words are
// joined by single spaces, so line breaks in the answer are lost.
std::string Words(std::string_view text, int max_words) {
  auto words = base::Fields(text);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < words.size() && static_cast<int>(i) < max_words; ++i) kept.emplace_back(words[i]);
  return base::Join(kept, " ");
}

class ModelSummarizer : public Summarizer {
 public:
  explicit ModelSummarizer(SummarizerOptions options) : options_(std::move(options)) {}

  bool ShouldSummarize(const base::Context& ctx, const std::vector<event::Event>& events) override {
    auto m = ModelFor(ctx);
    if (!m) return false;
    std::int64_t window = m->Info().context_window;
    if (window <= 0) window = options_.fallback_context_window;
    // With a window of 100 and a ratio of 0.6 the threshold is 60: a history of 345 bytes counts
    // as 86 tokens and is due, one of 138 bytes counts as 34 and is not.
    return static_cast<double>(EstimateTokens(HistoryText(events))) >= options_.trigger_ratio * static_cast<double>(window);
  }

  std::size_t SummarizableCount(const std::vector<event::Event>& events) override {
    int users = 0;
    // Walks back from the newest event. The index of the user message that completes the count is
    // also the number of events before it: with users at 0, 2, 4, 6, 8 and four to keep, the
    // result is 2.
    for (std::size_t i = events.size(); i-- > 0;) {
      if (EventRole(events[i]) == model::kRoleUser && ++users == options_.keep_recent_user_messages) return i;
    }
    return 0;  // too few user messages: all of it is recent
  }

  base::Result<std::optional<std::string>> Summarize(const base::Context& ctx, const std::string& previous,
                                                     const std::vector<event::Event>& events) override {
    auto m = ModelFor(ctx);
    // Having no model is not an error: the result is a success that holds no summary.
    if (!m) return std::optional<std::string>();
    std::string instruction = options_.prompt.empty() ? kDefaultPrompt : options_.prompt;
    instruction += fmt::format(" Use at most {} words.", options_.max_words);
    std::string body;
    if (!previous.empty()) body += "Summary of the earlier conversation:\n" + previous + "\n\n";
    body += "Conversation:\n" + HistoryText(events);
    model::Request req;
    req.messages = {model::Message::System(instruction), model::Message::User(body)};
    req.generation_config.max_tokens = SummaryMaxTokens(options_.max_words, m->Info().context_window);
    auto stream = m->GenerateContent(ctx, req);
    if (!stream) return base::WrapErr(stream.error(), "summarize session: {}");
    std::string text;
    std::string streamed;
    while (auto r = stream->Recv(ctx)) {
      if (r->error) return base::Err("summarize session: {}", r->error->message);
      for (const auto& c : r->choices) {
        // Deltas and whole messages are gathered apart, because a stream may send the pieces and
        // then the full text; adding both up would double the summary. The deltas count only if no
        // whole text came.
        if (r->is_partial) {
          streamed += c.delta.content;
        } else {
          text += c.message.content;
        }
      }
    }
    // The loop ends whenever Recv yields nothing, so a finished context is checked here before
    // half an answer can pass for a summary.
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    std::string out = Words(text.empty() ? streamed : text, options_.max_words);
    if (out.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out));
  }

 private:
  std::shared_ptr<model::Model> ModelFor(const base::Context& ctx) const {
    // Both the window check and the call choose their model here, so the window belongs to the
    // model that is asked.
    if (auto inv = agent::InvocationFromContext(ctx); inv && inv->run_options.model) return inv->run_options.model;
    return options_.model;
  }

  const SummarizerOptions options_;
};

}  // namespace

std::string HistoryText(const std::vector<event::Event>& events) {
  std::string out;
  for (const auto& ev : events) {
    // Partial events are skipped so that streamed pieces do not enter the history beside the full
    // message.
    if (!ev.response || ev.IsError() || ev.IsPartial()) continue;
    for (const auto& c : ev.response->choices) {
      const auto& m = c.message;
      std::string text = m.content;
      // Keeps the name of a called tool but not its arguments: content "Looking" with a call of
      // search becomes "Looking [calls search]". A message with calls alone thus still gets a
      // line.
      for (const auto& call : m.tool_calls) text += (text.empty() ? "" : " ") + ("[calls " + call.function.name + "]");
      if (text.empty() || m.role.empty()) continue;
      out += (m.role == model::kRoleTool && !m.tool_name.empty() ? "tool " + m.tool_name : m.role) + ": " + text + "\n";
    }
  }
  return out;
}

std::int64_t EstimateTokens(std::string_view text) { return static_cast<std::int64_t>(text.size() / 4); }

std::shared_ptr<Summarizer> NewModelSummarizer(SummarizerOptions options) {
  return std::make_shared<ModelSummarizer>(std::move(options));
}

}  // namespace brindell::agent::session
