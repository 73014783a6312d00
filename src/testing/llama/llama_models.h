// LlamaModels: an inference manager whose llama.cpp runtime is the real
// runtime kind over an installed llama-server package, with a catalogue of
// installed models that all use one model file. A request for a stopped
// model really launches a child server on demand (--embedding for an
// embedding model, --reranking for a reranking one).
//
//   testkit::LlamaModels llama;
//   ASSERT_TRUE(llama.Build(fake_llama_server, gguf, {{"tiny"}, {"embedder", "embedding"}}));
//   api::openai::NewOpenAICompatibleAPI(llama.mgr());
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"

namespace brindell::manager {
class InferenceManager;
}
namespace brindell::runtime::llama_cpp {
class LlamaCppRuntime;
}

namespace brindell::testkit {

struct LlamaModel {
  std::string name;
  std::string type = "text-generation";
  std::vector<std::string> capabilities;  // left out of the manifest when empty
  // The manifest's parameters ({"maingguf", "mmproj"} for a multimodal
  // model); left out when null.
  base::Json parameters;
};

class LlamaModels {
 public:
  LlamaModels();
  // Stops every model that is still running.
  ~LlamaModels();
  LlamaModels(const LlamaModels&) = delete;
  LlamaModels& operator=(const LlamaModels&) = delete;

  // Installs exe (fake-llama-server, or the real llama-server whose shared
  // libraries sit beside it) as the llama.cpp package and every model with
  // a copy of model_file, then starts the manager. sidecar is the fake
  // engine's behaviour (fake-llama-server.json beside it).
  base::Status Build(const std::filesystem::path& exe, const std::filesystem::path& model_file,
                     const std::vector<LlamaModel>& models, const base::Json& sidecar = base::Json::object());
  // The fake engine's behaviour for the children started from now on.
  void Behave(const base::Json& sidecar);

  const std::shared_ptr<manager::InferenceManager>& mgr() const { return mgr_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path install_;
  std::shared_ptr<manager::InferenceManager> mgr_;
  std::shared_ptr<runtime::llama_cpp::LlamaCppRuntime> llama_;
};

}  // namespace brindell::testkit
