// LlamaChatModel: the LlamaModels kit (testing/llama) serving one installed
// chat model "tiny", over fake-llama-server or a real llama-server build. Tests of the API dialects run
// their requests through the real chat road over it.
//
//   testkit::LlamaChatModel llama;
//   llama.Build(testkit::FakeLlamaServer(), testkit::FakeModelFile(dir), {{"reply", "Hi"}});
//   auto api = openai::NewOpenAICompatibleAPI(llama.mgr());
#pragma once

#include "base/error/error.h"
#include "testing/llama/llama_models.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace brindell::testkit {

// The fake engine built beside the tests.
std::filesystem::path FakeLlamaServer();
// A stand-in model file in dir for the fake engine, which reads nothing of it.
std::filesystem::path FakeModelFile(const std::filesystem::path& dir);
// The real engine and tiny model of the engine tier (BRINDELL_TEST_LLAMA_SERVER,
// BRINDELL_TEST_TINY_MODEL); empty paths when they are not set.
std::filesystem::path RealLlamaServer();
std::filesystem::path TinyModel();

class LlamaChatModel {
 public:
  // Installs exe as the llama.cpp package (a real build's libraries come
  // along) and model_file as the model "tiny", then starts the manager.
  // sidecar: the fake engine's behaviour. An error says what could not be set up.
  base::Status Build(const std::filesystem::path& exe, const std::filesystem::path& model_file,
                     const nlohmann::json& sidecar = nlohmann::json::object()) {
    return models_.Build(exe, model_file, {{"tiny"}}, sidecar);
  }
  // Launches "tiny" with a small context on one thread, as the engine tier runs it.
  base::Status LaunchSmall();
  // The fake engine's behaviour from its next start on.
  void Behave(const nlohmann::json& sidecar) { models_.Behave(sidecar); }

  const std::shared_ptr<manager::InferenceManager>& mgr() const { return models_.mgr(); }
  const std::filesystem::path& root() const { return models_.root(); }

 private:
  LlamaModels models_;
};

}  // namespace brindell::testkit
