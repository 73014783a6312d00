// The session summarizer that asks a chat model: the model of the run the
// context belongs to, else a default one. A summary is due once the new
// history fills trigger_ratio of the model's context window (tokens
// estimated as UTF-8 bytes / 4); it covers everything before the
// keep_recent_user_messages-th last user message and has at most max_words words.
// The call sets its own answer limit from max_words, held to the model's
// context window where the model reports one.
#pragma once

#include "agent/model/model.h"
#include "agent/session/session.h"

#include <cstdint>
#include <memory>
#include <string>

namespace brindell::agent::session {

struct SummarizerOptions {
  std::shared_ptr<model::Model> model;  // used when the run has none
  double trigger_ratio = 0.6;
  // The window of a model that reports none (the local llama.cpp client).
  std::int64_t fallback_context_window = 8192;
  int max_words = 600;
  int keep_recent_user_messages = 4;
  std::string prompt;  // replaces the built-in instruction when set
};

// The text a history shows a model: one "role: text" line per message.
std::string HistoryText(const std::vector<event::Event>& events);
// The tokens text is estimated to take.
std::int64_t EstimateTokens(std::string_view text);

std::shared_ptr<Summarizer> NewModelSummarizer(SummarizerOptions options);

}  // namespace brindell::agent::session
