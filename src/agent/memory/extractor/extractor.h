// The model-backed memory extractor: shows a chat model the operations it
// may propose, the memories already stored and the conversation, and reads
// the operations out of its reply (a JSON object, possibly inside prose).
// The call sets its own answer limit, held to the model's context window
// where the model reports one.
#pragma once

#include "agent/memory/memory.h"

#include <memory>
#include <mutex>
#include <string>

namespace brindell::agent::memory {

// The instruction the extractor starts its request with unless replaced.
extern const char* const kDefaultExtractorPrompt;

// The operations of a reply: the first JSON object in text that holds
// "operations"; an error when there is none.
base::Result<std::vector<Operation>> ParseOperations(std::string_view text);

class ModelExtractor : public Extractor {
 public:
  explicit ModelExtractor(std::shared_ptr<model::Model> m, std::string prompt = kDefaultExtractorPrompt);

  base::Result<std::vector<Operation>> Extract(const base::Context& ctx, const std::vector<model::Message>& messages,
                                               const std::vector<Entry>& existing) override;
  bool ShouldExtract(const std::vector<model::Message>& messages) const override;
  ExtractorMetadata Metadata() const override;
  void SetModel(std::shared_ptr<model::Model> m) override;
  void SetPrompt(std::string prompt) override;

 private:
  mutable std::mutex mu_;  // guards model_ and prompt_
  std::shared_ptr<model::Model> model_;
  std::string prompt_;
};

std::shared_ptr<ModelExtractor> NewModelExtractor(std::shared_ptr<model::Model> m,
                                                  std::string prompt = kDefaultExtractorPrompt);

}  // namespace brindell::agent::memory
