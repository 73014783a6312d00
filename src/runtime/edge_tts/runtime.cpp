#include "runtime/edge_tts/runtime.h"

#include <chrono>

#include "base/crypto.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "runtime/server/start_error.h"

namespace brindell::runtime::edge_tts {

namespace {

constexpr auto kSynthesisLimit = std::chrono::seconds(90);

}  // namespace

EdgeTTSRuntime::EdgeTTSRuntime(BaseRuntimeArgs args, std::shared_ptr<EdgeTTSClientFactory> clients)
    : BaseRuntime(std::move(args)), clients_(clients ? std::move(clients) : NewWebSocketEdgeTTSClientFactory()) {}

void EdgeTTSRuntime::markRunning() {
  const base::Time now = base::Time::Now();
  SetStatus(kRunStatusRunning);
  SetInstallStatus(kInstallStatusInstalled);
  SetStartTime(now);
  SetLastHealthCheck(now);
}

base::Status EdgeTTSRuntime::Start(const base::Context&) {
  markRunning();
  return base::Ok();
}

base::Status EdgeTTSRuntime::Stop(const base::Context&) {
  SetStatus(kRunStatusStopped);
  return base::Ok();
}

base::Status EdgeTTSRuntime::StartModel(const base::Context& ctx, const ModelInfo&, int, const base::Json&) {
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  markRunning();
  return base::Ok();
}

base::Status EdgeTTSRuntime::StopModel(const base::Context&, const std::string&) {
  SetStatus(kRunStatusStopped);
  return base::Ok();
}

base::Status EdgeTTSRuntime::CheckHealth() {
  // The health loop asks every installed runtime; answering "running" here
  // would undo a stop, so the run status is left as it is.
  SetInstallStatus(kInstallStatusInstalled);
  SetLastHealthCheck(base::Time::Now());
  return base::Ok();
}

void EdgeTTSRuntime::CheckInstallationStatus() {
  SetInstallStatus(kInstallStatusInstalled);
  SetInstalledVersions({std::string(kEdgeTTSVersion)});
  SetCurrentVersion(std::string(kEdgeTTSVersion));
  SetLatestVersion(std::string(kEdgeTTSVersion));
}

base::Result<std::vector<ModelInfo>> EdgeTTSRuntime::ListModels(const base::Context& ctx, const ModelFilter& filter) {
  ModelFilter all = filter;
  all.Installed = false;
  auto models = BaseRuntime::ListModels(ctx, all);
  if (!models) return models;
  const bool running = Status() == kRunStatusRunning;
  const RunTimes times = runTimes();
  std::vector<ModelInfo> out;
  for (auto& m : *models) {
    m.Status = std::string(kInstallStatusInstalled);
    m.RuntimeInfo = ModelRuntimeInfo{};
    m.RuntimeInfo.Name = m.Name;
    m.RuntimeInfo.InferenceEngine = std::string(kNameEdgeTTS);
    m.RuntimeInfo.RunStatus = std::string(kRunStatusStopped);
    m.RuntimeInfo.InstallStatus = std::string(kInstallStatusInstalled);
    if (running) {
      m.RuntimeInfo.RunStatus = std::string(kRunStatusRunning);
      m.RuntimeInfo.StartTime = times.start;
      m.RuntimeInfo.LastHealthCheck = times.last_health_check;
    }
    if (!filter.Installed || m.Status == kInstallStatusInstalled) out.push_back(std::move(m));
  }
  return out;
}

base::Result<ModelInfo> EdgeTTSRuntime::GetModelInfo(const std::string& name) {
  auto m = BaseRuntime::GetModelInfo(name);
  if (!m) return m;
  m->Status = std::string(kInstallStatusInstalled);
  m->RuntimeInfo.InferenceEngine = std::string(kNameEdgeTTS);
  m->RuntimeInfo.InstallStatus = std::string(kInstallStatusInstalled);
  if (Status() == kRunStatusRunning) {
    const RunTimes times = runTimes();
    m->RuntimeInfo.RunStatus = std::string(kRunStatusRunning);
    m->RuntimeInfo.StartTime = times.start;
    m->RuntimeInfo.LastHealthCheck = times.last_health_check;
  }
  return m;
}

base::Result<AudioInfo> EdgeTTSRuntime::GetAudioInfo(const base::Context&, int) {
  AudioInfo info;
  info.TTSLanguages = {"zh", "en", "ja", "ko"};
  info.Speakers = {"zh-CN-XiaoxiaoNeural", "zh-CN-YunxiNeural",  "zh-CN-XiaoyiNeural", "en-US-AriaNeural",
                   "en-US-GuyNeural",      "ja-JP-NanamiNeural", "ko-KR-SunHiNeural"};
  return info;
}

base::Result<ASRResult> EdgeTTSRuntime::Transcribe(const base::Context&, int, const ASRParams&) {
  return base::Err("edge-tts does not support transcription");
}

base::Result<std::unique_ptr<EdgeTTSCommunicate>> EdgeTTSRuntime::newEdgeTTSCommunicate(const std::string& text,
                                                                                        const std::string& speaker,
                                                                                        const std::string& language) {
  const std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) return tl::unexpected(base::Error("input (text) is required", std::string(kSettingRefusedCode)));
  EdgeTTSClientSettings s;
  s.text = trimmed;
  s.voice = base::TrimSpace(speaker).empty() ? EdgeTTSVoiceFor(language, trimmed) : speaker;
  auto client = clients_->NewCommunicate(std::move(s));
  if (!client) return base::WrapErr(client.error(), "create edge tts client: {}");
  return client;
}

base::Result<EdgeTTSRuntime::Synthesis> EdgeTTSRuntime::synthesizeToBytes(const base::Context& ctx,
                                                                        const TTSParams& params) {
  auto [sctx, cancel] = base::WithTimeout(ctx, kSynthesisLimit);
  auto client = newEdgeTTSCommunicate(params.Text, params.Speaker, params.Language);
  if (!client) return tl::unexpected(client.error());
  const auto start = std::chrono::steady_clock::now();
  auto bytes = SaveEdgeTTSMP3(sctx, **client);
  if (!bytes) return tl::unexpected(bytes.error());
  Synthesis out;
  out.mp3 = std::move(*bytes);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

base::Result<TTSResult> EdgeTTSRuntime::Synthesize(const base::Context& ctx, int, const TTSParams& params) {
  auto s = synthesizeToBytes(ctx, params);
  if (!s) return tl::unexpected(s.error());
  TTSResult out;
  out.AudioURL = "data:audio/mpeg;base64," + base::Base64Encode(s->mp3);
  out.SampleRate = 24000;
  out.InferenceTime = s->seconds;
  return out;
}

RuntimeBuilder EdgeTTSRuntimeBuilder(std::shared_ptr<EdgeTTSClientFactory> clients) {
  return [clients](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<EdgeTTSRuntime>(std::move(args), clients);
  };
}

}  // namespace brindell::runtime::edge_tts
