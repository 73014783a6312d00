// LlamaChatModel: an inference manager whose llama.cpp runtime is the real
// kind over an installed package, fake-llama-server or a real llama-server
// build, serving one installed model "tiny". Tests of the API dialects run
// their requests through the real chat road over it.
//
//   testkit::LlamaChatModel llama;
//   llama.Build(testkit::FakeLlamaServer(), testkit::FakeModelFile(dir), {{"reply", "Hi"}});
//   auto api = openai::NewOpenAICompatibleAPI(llama.mgr());
#pragma once

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace brindell::manager {
class InferenceManager;
}
namespace brindell::runtime::llama_cpp {
class LlamaCppRuntime;
}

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
  LlamaChatModel();
  // Stops the running models and removes the folder.
  ~LlamaChatModel();
  LlamaChatModel(const LlamaChatModel&) = delete;
  LlamaChatModel& operator=(const LlamaChatModel&) = delete;

  // Installs exe as the llama.cpp package (a real build's libraries come
  // along) and model_file as the model "tiny", then starts the manager.
  // sidecar: the fake engine's behaviour. An error says what could not be set up.
  base::Status Build(const std::filesystem::path& exe, const std::filesystem::path& model_file,
             const nlohmann::json& sidecar = nlohmann::json::object());
  // Launches "tiny" with a small context and two threads, as the engine tier runs it.
  base::Status LaunchSmall();
  // The fake engine's behaviour from its next start on.
  void Behave(const nlohmann::json& sidecar);

  const std::shared_ptr<manager::InferenceManager>& mgr() const { return mgr_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path install_;
  std::shared_ptr<manager::InferenceManager> mgr_;
  std::shared_ptr<runtime::llama_cpp::LlamaCppRuntime> llama_;
};

}  // namespace brindell::testkit
