/*
 * Supplies the engine and model paths that tests pass to LlamaChatModel::Build, and launches
 * "tiny" with fixed small options. The fake paths come from the tools folder and a file written on
 * the spot; the real ones are read from the environment at each call. LaunchSmall needs the
 * manager that Build makes and returns an error without it.
 */
#include "testing/llama_chat/llama_chat.h"

#include "manager/manager.h"
#include "runtime/options/options.h"

#include <cstdlib>
#include <fstream>

namespace brindell::testkit {

namespace fs = std::filesystem;

namespace {

// A std::string cannot be made from getenv's null, so an unset variable becomes "", the same as
// one set to nothing.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

fs::path FakeLlamaServer() { return fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server"; }

fs::path FakeModelFile(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path p = dir / "tiny.gguf";
  std::ofstream(p) << "GGUF";
  return p;
}

fs::path RealLlamaServer() { return Env("BRINDELL_TEST_LLAMA_SERVER"); }
fs::path TinyModel() { return Env("BRINDELL_TEST_TINY_MODEL"); }

base::Status LlamaChatModel::LaunchSmall() {
  if (!mgr()) return base::Err("the manager is not built");
  runtime::ModelStartOptions opts;
  auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  chat->ContextSize = 512;
  chat->Threads = 1;
  opts.Options = chat;
  auto info = mgr()->LaunchModel(base::Context(), "tiny", &opts);
  if (!info) return tl::unexpected(info.error());
  return base::Ok();
}

}  // namespace brindell::testkit
