// Automatic memory extraction for the work agent: the instruction the
// framework's extractor runs with, the filter that admits only scoped,
// high-confidence, non-sensitive facts, and how the exchange, workspace and
// run of a conversation are found. workMemoryStore::extractAndCommit commits
// what the filter admits.
#pragma once

#include "agent/memory/memory.h"
#include "agent/model/model.h"
#include "agent/session/session.h"
#include "base/error/error.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work {

// The extractor's instruction in place of the framework's own.
extern const char* const kWorkMemoryExtractionPrompt;

inline constexpr std::string_view kMemoryTopicScopeUser = "scope:user";
inline constexpr std::string_view kMemoryTopicScopeWorkspace = "scope:workspace";
inline constexpr std::string_view kMemoryTopicConfidenceHigh = "confidence:high";

// The content rules of every memory, then "automatic memory contains personal
// sensitive material" for an e-mail address, a card-like run of 13 to 19
// digits or a phone number.
base::Result<std::string> normalizeAutoMemoryContent(std::string_view content);
// "user" or "workspace" from the first scope topic, or "" when there is none.
std::string autoMemoryScope(const std::vector<std::string>& topics);
// True iff some trimmed topic equals topic ignoring letter case.
bool hasMemoryTopic(const std::vector<std::string>& topics, std::string_view topic);
// topics without the "scope:" and "confidence:" ones, in order.
std::vector<std::string> stripMemoryControlTopics(const std::vector<std::string>& topics);

// The framework's extractor, admitting only added or updated facts that
// carry a scope topic and "confidence:high" and whose content passes
// normalizeAutoMemoryContent; each comes out normalised, of kind "fact".
class safeWorkMemoryExtractor : public agent::memory::Extractor {
 public:
  explicit safeWorkMemoryExtractor(std::shared_ptr<agent::memory::Extractor> inner) : inner_(std::move(inner)) {}

  base::Result<std::vector<agent::memory::Operation>> Extract(
      const base::Context& ctx, const std::vector<agent::model::Message>& messages,
      const std::vector<agent::memory::Entry>& existing) override;
  bool ShouldExtract(const std::vector<agent::model::Message>& messages) const override {
    return inner_->ShouldExtract(messages);
  }
  agent::memory::ExtractorMetadata Metadata() const override { return inner_->Metadata(); }
  void SetModel(std::shared_ptr<agent::model::Model> m) override { inner_->SetModel(std::move(m)); }
  void SetPrompt(std::string prompt) override { inner_->SetPrompt(std::move(prompt)); }

 private:
  std::shared_ptr<agent::memory::Extractor> inner_;
};

// The latest exchange of s: its last user text and the assistant's reply
// after it (streamed pieces joined, a complete message winning), as two
// messages; none when either is missing or s is null.
std::vector<agent::model::Message> workAutoMemoryMessages(const agent::session::Session* s);
// The normalised "workspace_root" of s's state, or "".
std::string workMemoryWorkspaceFromSession(const agent::session::Session* s);
// s's "work.last_run_id" state, else the latest event's invocation id, else "".
std::string workMemoryRunID(const agent::session::Session* s);

}  // namespace brindell::service::work
