// The Edge TTS kind ("edge-tts"): speech synthesis through the online Edge
// voice service, with no process or table of its own; everything it keeps is
// the shared runtime state. It counts as installed at the version "builtin"
// and offers only the whole-file speech capability. The client of the
// service, which the speech API also uses, is in runtime/speech.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/capabilities.h"
#include "runtime/speech/edge_tts_client.h"
#include "runtime/server/start_roles.h"

namespace brindell::runtime::edge_tts {

inline constexpr std::string_view kEdgeTTSVersion = "builtin";

class EdgeTTSRuntime : public BaseRuntime, public AudioServicer, public RemoteStartRole {
 public:
  // clients: how each synthesis reaches the service; nullptr for the real one.
  EdgeTTSRuntime(BaseRuntimeArgs args, std::shared_ptr<EdgeTTSClientFactory> clients = nullptr);

  // "running" from Start or any model start until Stop or a model stop.
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  // Never fails and has nothing to probe: the service shows its state only
  // in syntheses. A stopped kind stays stopped.
  base::Status CheckHealth() override;
  // Always installed, at the single version "builtin".
  void CheckInstallationStatus() override;
  // The catalogue without waiting for downloads: every model is installed,
  // and running while the kind is.
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;
  base::Result<ModelInfo> GetModelInfo(const std::string& name) override;

  base::Result<AudioInfo> GetAudioInfo(const base::Context& ctx, int port) override;
  base::Result<TTSResult> Synthesize(const base::Context& ctx, int port, const TTSParams& params) override;
  base::Result<ASRResult> Transcribe(const base::Context& ctx, int port, const ASRParams& params) override;

  // A client for one synthesis: the trimmed text, the speaker (or the
  // language's voice when blank), rate, volume and pitch unchanged.
  base::Result<std::unique_ptr<EdgeTTSCommunicate>> newEdgeTTSCommunicate(const std::string& text,
                                                                          const std::string& speaker,
                                                                          const std::string& language);
  struct Synthesis {
    std::string mp3;
    double seconds = 0;
  };
  // The MP3 of one synthesis through a temporary file that goes on every path.
  base::Result<Synthesis> synthesizeToBytes(const base::Context& ctx, const TTSParams& params);

 private:
  void markRunning();
  std::shared_ptr<EdgeTTSClientFactory> clients_;
};

// The registry's builder for the kind; clients as for the constructor.
RuntimeBuilder EdgeTTSRuntimeBuilder(std::shared_ptr<EdgeTTSClientFactory> clients = nullptr);

}  // namespace brindell::runtime::edge_tts
