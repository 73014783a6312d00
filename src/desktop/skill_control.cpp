/*
 * Fits the program's services to the interfaces that skill control calls, then builds skill
 * control from them and starts its server. A call comes in through the server or the panel, passes
 * the skill control service and reaches an adapter, which decodes the JSON request where needed,
 * calls the service it holds and encodes the answer as ordered JSON or a small skillcontrol
 * record. Most adapters share ownership of one service and keep no other state; the sandbox file
 * opener instead holds two getters that it asks on each call. StartSkillControl ties it together
 * and needs the inference, API, work and diagnoser parts of Startup to be filled in before it
 * runs.
 */
#include "desktop/skill_control.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "api/openai/api.h"
#include "api/openai/audio/speech.h"
#include "api/openai/images/images.h"
#include "api/openai/skill_media.h"
#include "base/text/record_json.h"
#include "desktop/start.h"
#include "desktop/wiring/work_providers.h"
#include "environment/diagnosis.h"
#include "environment/work_runtime.h"
#include "logger/logger.h"
#include "manager/contract/shared_config.h"
#include "manager/manager.h"
#include "manager/runtime_ops.h"
#include "runtime/contract/types.h"
#include "service/model/model_service.h"
#include "service/work/octool/sandbox_open.h"
#include "service/work/service.h"
#include "service/work/workspace/work_folders.h"
#include "service/visualmonitor/service.h"
#include "shell/frame_source.h"
#include "skillcontrol/screenshot/screenshot.h"
#include "skillcontrol/server.h"
#include "skillcontrol/service/contract/errors.h"
#include "skillcontrol/service/panel.h"
#include "skillcontrol/service/service.h"

namespace brindell::desktop {
namespace {

// A named function so that Result::map can apply it to a successful start and let an error through
// untouched. The assignment inside runs the record's own JSON conversion.
base::OrderedJson ToJSONRecord(const runtime::ModelRuntimeInfo& info) {
  base::OrderedJson j = info;
  return j;
}

// Forwards to the model service and hands its errors on unchanged. The service pointer is used
// without a check, so it must not be null; SkillModelController sees to that.
class skillModelController final : public skillcontrol::modelController {
 public:
  explicit skillModelController(std::shared_ptr<service::model::ModelService> svc) : svc_(std::move(svc)) {}

  base::Status CancelInstallModel(const base::Context& ctx, const std::string& model) override {
    return svc_->CancelInstallModel(ctx, model);
  }
  base::Result<std::string> GetModelStatus(const base::Context& ctx, const std::string& model) override {
    return svc_->GetModelStatus(ctx, model);
  }
  base::Status InstallModel(const base::Context& ctx, const std::string& model) override {
    return svc_->InstallModel(ctx, model);
  }
  base::Result<std::vector<base::OrderedJson>> ListModels(const base::Context& ctx,
                                                          const std::string& filter) override {
    // The filter goes on as text and the service interprets it. skillRuntime::ListModels below has
    // to parse the same kind of argument itself, because a runtime takes a ModelFilter record.
    auto models = svc_->ListModels(ctx, filter);
    if (!models) return tl::unexpected(models.error());
    std::vector<base::OrderedJson> out;
    out.reserve(models->size());
    for (const auto& m : *models) out.emplace_back(m);
    return out;
  }
  base::Result<base::OrderedJson> StartModel(const base::Context& ctx, const std::string& body) override {
    return svc_->StartModel(ctx, body).map(ToJSONRecord);
  }
  base::Status CheckStartModel(const base::Context& ctx, const std::string& body) override {
    return svc_->CheckStartModel(ctx, body);
  }
  // Both sides have a policy type and a progress record of their own, so the two are copied field
  // by field. A field added to either one does not cross until it is also named here.
  base::Result<base::OrderedJson> StartModelWithPolicy(const base::Context& ctx, const std::string& body,
                                                       const skillcontrol::StartModelPolicy& policy) override {
    service::model::StartModelPolicy p{.AutoUpdateRuntime = policy.AutoUpdateRuntime};
    // With no callback from the caller, p.Progress stays empty too. Wrapping an empty function
    // would give the service a callback that looks set and throws std::bad_function_call when
    // called.
    if (policy.Progress) {
      // Captures a copy of the callback, since policy is a reference and the service may keep the
      // new function beyond this call.
      p.Progress = [progress = policy.Progress](const runtime::ModelStartProgress& r) {
        progress(skillcontrol::ModelStartProgress{.DownloadedBytes = r.DownloadedBytes,
                                                  .TotalBytes = r.TotalBytes,
                                                  .Stage = r.Stage,
                                                  .RuntimeStage = r.RuntimeStage,
                                                  .Runtime = r.Runtime,
                                                  .VariantID = r.VariantID,
                                                  .Progress = r.Progress,
                                                  .SpeedBPS = r.Speed});
      };
    }
    return svc_->StartModelWithPolicy(ctx, body, p).map(ToJSONRecord);
  }
  base::Status StopModel(const base::Context& ctx, const std::string& model) override {
    return svc_->StopModel(ctx, model);
  }
  base::Status UninstallModel(const base::Context& ctx, const std::string& model) override {
    return svc_->UninstallModel(ctx, model);
  }

 private:
  std::shared_ptr<service::model::ModelService> svc_;
};

// A runtime object of the inference manager in skill control's role.
class skillRuntime final : public skillcontrol::Runtime {
 public:
  // Made by skillRuntimeController::GetRuntime, which passes on a runtime it has just received
  // without error. The methods use rt_ without a null check.
  explicit skillRuntime(std::shared_ptr<runtime::Runtime> rt) : rt_(std::move(rt)) {}
  bool IsEnabled() override { return rt_->IsEnabled(); }
  base::Result<std::vector<base::OrderedJson>> ListModels(const base::Context& ctx,
                                                          const std::string& filter) override {
    runtime::ModelFilter f;
    // Empty text means a default ModelFilter. Other text must be valid JSON, and "{" for example
    // returns the parse error before the runtime is asked.
    if (!filter.empty()) {
      auto parsed = base::ParseJSON(filter);
      if (!parsed) return tl::unexpected(parsed.error());
      // Parsing reports errors through its Result, but the conversion to a record throws, for
      // instance on a field of the wrong type. Catching it here keeps exceptions out of skill
      // control, which expects a Result.
      try {
        f = parsed->get<runtime::ModelFilter>();
      } catch (const std::exception& e) {
        return base::Err("invalid model filter: {}", e.what());
      }
    }
    auto models = rt_->ListModels(ctx, f);
    if (!models) return tl::unexpected(models.error());
    std::vector<base::OrderedJson> out;
    out.reserve(models->size());
    for (const auto& m : *models) out.emplace_back(m);
    return out;
  }
  // The way back from skill control's interface to the manager's object, needed by
  // CheckRuntimeHealth. The reference lives no longer than this wrapper, unless someone else also
  // holds the runtime.
  runtime::Runtime& inner() { return *rt_; }

 private:
  std::shared_ptr<runtime::Runtime> rt_;
};

// Queries about a runtime object go to the inference manager itself, and installs, updates and
// health checks to its Runtimes() part. Runtimes are named by string, except in
// CheckRuntimeHealth, which takes an object from GetRuntime.
class skillRuntimeController final : public skillcontrol::runtimeController {
 public:
  explicit skillRuntimeController(std::shared_ptr<manager::InferenceManager> inference)
      : inference_(std::move(inference)) {}
  base::Status CancelInstallRuntime(const std::string& runtime) override {
    return inference_->Runtimes().CancelInstallRuntime(runtime);
  }
  base::Status CheckRuntimeHealth(skillcontrol::Runtime& rt) override {
    // The manager needs its own runtime type, so the argument must be a skillRuntime, as
    // GetRuntime returns. Another implementation of the interface makes the cast give null and is
    // answered with an error instead of a bad access.
    auto* own = dynamic_cast<skillRuntime*>(&rt);
    if (own == nullptr) return base::Err("runtime not found");
    return inference_->Runtimes().CheckRuntimeHealth(own->inner());
  }
  base::Result<skillcontrol::RuntimeUpdateAnswer> CheckRuntimeUpdateRequired(const std::string& runtime) override {
    auto check = inference_->Runtimes().CheckRuntimeUpdateRequired(runtime);
    if (!check) return tl::unexpected(check.error());
    return skillcontrol::RuntimeUpdateAnswer{.Required = check->required,
                                             .LatestVersion = check->latest_version,
                                             .CurrentVersion = check->current_version};
  }
  std::shared_ptr<const config::ConfigInterface> GetConfig() override { return inference_->GetConfig(); }
  base::Result<std::shared_ptr<skillcontrol::Runtime>> GetRuntime(const std::string& runtime) override {
    auto rt = inference_->GetRuntime(runtime);
    if (!rt) return tl::unexpected(rt.error());
    // Each call makes a new wrapper, so two handles for the same runtime are different objects and
    // their pointers say nothing about whether the runtimes are equal. The explicit shared_ptr
    // turns the wrapper into the interface type the Result holds.
    return std::shared_ptr<skillcontrol::Runtime>(std::make_shared<skillRuntime>(std::move(*rt)));
  }
  base::Result<base::OrderedJson> GetRuntimeFullInfo(const std::string& runtime) override {
    auto info = inference_->Runtimes().GetRuntimeFullInfo(runtime);
    if (!info) return tl::unexpected(info.error());
    base::OrderedJson j = *info;
    return j;
  }
  base::Status InstallRuntimeCtx(const base::Context& ctx, const std::string& runtime, const std::string& source,
                                 bool background) override {
    return inference_->Runtimes().InstallRuntimeCtx(ctx, runtime, source, background);
  }
  base::Status InstallRuntimeVariantCtx(const base::Context& ctx, const std::string& runtime,
                                        const std::string& variant, bool background) override {
    return inference_->Runtimes().InstallRuntimeVariantCtx(ctx, runtime, variant, background);
  }
  base::Result<std::vector<base::OrderedJson>> ListAllRuntimes() override {
    auto list = inference_->ListAllRuntimes();
    if (!list) return tl::unexpected(list.error());
    std::vector<base::OrderedJson> out;
    out.reserve(list->size());
    for (const auto& r : *list) out.emplace_back(r);
    return out;
  }
  base::Status UninstallRuntime(const std::string& runtime) override {
    return inference_->Runtimes().UninstallRuntime(runtime);
  }

 private:
  std::shared_ptr<manager::InferenceManager> inference_;
};

class skillEnvironmentDiagnoser final : public skillcontrol::environmentDiagnoser {
 public:
  explicit skillEnvironmentDiagnoser(std::shared_ptr<environment::Diagnoser> d) : diagnoser_(std::move(d)) {}
  environment::EnvironmentReport Diagnose(const base::Context& ctx) override { return diagnoser_->Diagnose(ctx); }

 private:
  std::shared_ptr<environment::Diagnoser> diagnoser_;
};

// Skill control's view of the work toolchains. Install answers with the status record of the
// toolchain and List with one record per toolchain, all as JSON; errors of the provider pass
// through.
class skillWorkRuntime final : public skillcontrol::WorkRuntimeProvider {
 public:
  explicit skillWorkRuntime(std::shared_ptr<environment::WorkRuntimeProvider> p) : provider_(std::move(p)) {}
  base::Result<base::OrderedJson> InstallWorkToolchain(const base::Context& ctx, const std::string& kind,
                                                       const std::string& version) override {
    auto status = provider_->InstallWorkToolchain(ctx, kind, version);
    if (!status) return tl::unexpected(status.error());
    base::OrderedJson j = *status;
    return j;
  }
  base::Result<std::vector<base::OrderedJson>> ListWorkToolchains(const base::Context& ctx) override {
    auto list = provider_->ListWorkToolchains(ctx);
    if (!list) return tl::unexpected(list.error());
    std::vector<base::OrderedJson> out;
    for (const auto& s : *list) out.emplace_back(s);
    return out;
  }

 private:
  std::shared_ptr<environment::WorkRuntimeProvider> provider_;
};

// A request record read from the JSON form skill control writes (its own keys, exact).
template <class T>
base::Result<T> BridgeRequest(const base::OrderedJson& request) {
  T out;
  // Reads into a local record, so a request that fails halfway is dropped whole and the caller
  // sees just the error. The copy to base::Json gives the reader the type it takes; key order is
  // lost there, which does not matter for reading by key.
  if (auto st = base::StrictJsonReader::Read(base::Json(request), out); !st) return tl::unexpected(st.error());
  return out;
}

// The looser partner of BridgeRequest: it uses the record's own JSON conversion, not the strict
// reader, and turns what that throws into an error. The transcription and music requests come this
// way.
template <class T>
base::Result<T> BridgeRecord(const base::OrderedJson& request) {
  try {
    return base::Json(request).get<T>();
  } catch (const std::exception& e) {
    // The message is an argument, not the format string, so braces quoted from the JSON are not
    // taken for placeholders.
    return base::Err("{}", e.what());
  }
}

// Decodes a request into the API's own record before calling the API, so a malformed one fails
// here and starts no work. Images use the strict reader, speech the API's own binder,
// transcription and music the plain record conversion.
class skillMediaBridge final : public skillcontrol::MediaBridge {
 public:
  explicit skillMediaBridge(std::shared_ptr<api::openai::OpenAICompatibleAPI> api) : api_(std::move(api)) {}

  base::Result<std::vector<skillcontrol::SkillMediaArtifact>> GenerateSkillImage(
      const base::Context& ctx, const std::string& dir, const base::OrderedJson& request) override {
    auto req = BridgeRequest<api::openai::ImageGenerationRequest>(request);
    if (!req) return tl::unexpected(req.error());
    return api_->GenerateSkillImage(ctx, dir, *req);
  }
  base::Result<skillcontrol::SkillMediaArtifact> SynthesizeSkillSpeech(const base::Context& ctx,
                                                                       const std::string& dir,
                                                                       const base::OrderedJson& request) override {
    // bindSpeechRequest takes encoded text, so the request is turned back into a JSON string
    // first. Both speech methods share this path and so accept the same requests.
    auto req = api::openai::bindSpeechRequest(base::EncodeJSON(request));
    if (!req) return tl::unexpected(req.error());
    return api_->SynthesizeSkillSpeech(ctx, dir, *req);
  }
  base::Result<skillcontrol::SkillMediaArtifact> SynthesizeSkillSpeechStream(
      const base::Context& ctx, const std::string& dir, const base::OrderedJson& request) override {
    auto req = api::openai::bindSpeechRequest(base::EncodeJSON(request));
    if (!req) return tl::unexpected(req.error());
    // The streaming call wants a type derived from SpeechRequest. Assigning through the base
    // reference fills the inherited part, and the fields that the derived type adds keep their
    // defaults.
    api::openai::SkillAudioSpeechRequest speech;
    static_cast<api::openai::SpeechRequest&>(speech) = std::move(*req);
    return api_->SynthesizeSkillSpeechStream(ctx, dir, speech);
  }
  base::Result<skillcontrol::SkillTranscription> TranscribeSkillAudio(const base::Context& ctx,
                                                                      const base::OrderedJson& request) override {
    auto req = BridgeRecord<api::openai::SkillAudioTranscriptionRequest>(request);
    if (!req) return tl::unexpected(req.error());
    auto got = api_->TranscribeSkillAudio(ctx, *req);
    if (!got) return tl::unexpected(got.error());
    return skillcontrol::SkillTranscription{.Text = got->Text, .Language = got->Language, .Duration = got->Duration};
  }
  base::Result<std::string> StreamTranscribeSkillAudio(const base::Context& ctx, skillcontrol::audioReader& audio,
                                                       const std::function<base::Status(std::string_view)>& out,
                                                       const std::function<void(const std::string&)>& on_delta,
                                                       const base::OrderedJson& request) override {
    auto req = BridgeRecord<api::openai::SkillAudioTranscriptionRequest>(request);
    if (!req) return tl::unexpected(req.error());
    // The runtime side has its own reader and writer interfaces, so these two local classes pass
    // the calls on. They hold references to the arguments and live on this stack frame, which
    // means the API must be done with them when StreamTranscribeSkillAudio returns.
    struct reader final : runtime::ByteReader {
      explicit reader(skillcontrol::audioReader& r) : from(r) {}
      base::Result<std::size_t> Read(char* buf, std::size_t n) override { return from.Read(buf, n); }
      skillcontrol::audioReader& from;
    } pcm(audio);
    struct writer final : runtime::ByteWriter {
      explicit writer(const std::function<base::Status(std::string_view)>& w) : to(w) {}
      // With no output function the data is dropped and success reported, so transcription runs on
      // and the caller still gets the deltas and the final result.
      base::Status Write(std::string_view data) override { return to ? to(data) : base::Ok(); }
      const std::function<base::Status(std::string_view)>& to;
    } sink(out);
    return api_->StreamTranscribeSkillAudio(ctx, *req, pcm, sink, on_delta);
  }
  base::Result<skillcontrol::SkillMediaArtifact> GenerateSkillMusic(const base::Context& ctx, const std::string& dir,
                                                                    const base::OrderedJson& request) override {
    auto req = BridgeRecord<api::openai::SkillAudioMusicRequest>(request);
    if (!req) return tl::unexpected(req.error());
    return api_->GenerateSkillMusic(ctx, dir, *req);
  }

 private:
  std::shared_ptr<api::openai::OpenAICompatibleAPI> api_;
};

// The visual monitor's records cross as their JSON form; the rows have
// checked and re-encoded the requests under the records' own keys.
class skillVisualMonitor final : public skillcontrol::VisualMonitorController {
 public:
  explicit skillVisualMonitor(std::shared_ptr<service::visualmonitor::MonitorService> svc) : svc_(std::move(svc)) {}

  base::Result<base::OrderedJson> GetSession(const base::Context& ctx, const std::string& id) override {
    return Encoded(svc_->GetSession(ctx, id));
  }
  base::Result<base::OrderedJson> GetVisualContext(const base::Context& ctx,
                                                   const base::OrderedJson& request) override {
    // The request is decoded in full before the service is called; an error in it returns from
    // here and leaves the monitor alone. StartSession does the same.
    service::visualmonitor::VisualContextRequest req;
    if (auto st = base::ReadJSONStrict(base::Json(request), req); !st) return tl::unexpected(st.error());
    return Encoded(svc_->GetVisualContext(ctx, req));
  }
  // The interface has no room for an error here, so the answer is a plain list, empty when the
  // service has no sessions.
  std::vector<base::OrderedJson> ListSessions(const base::Context& ctx) override {
    std::vector<base::OrderedJson> out;
    for (const auto& s : svc_->ListSessions(ctx)) out.push_back(base::RecordToJSON(s));
    return out;
  }
  base::Result<base::OrderedJson> StartSession(const base::Context& ctx, const base::OrderedJson& request) override {
    service::visualmonitor::MonitorStartRequest req;
    if (auto st = base::ReadJSONStrict(base::Json(request), req); !st) return tl::unexpected(st.error());
    auto started = svc_->StartSession(ctx, req);
    // The cap's refusal keeps a code of its own on the socket, so that the
    // `skill` command tells it from a failed capture.
    if (!started && started.error().code() == service::visualmonitor::kTooManySessionsCode) {
      // Just the code changes; the service's message is kept. Other start errors fall through to
      // Encoded and keep the code they came with.
      return tl::unexpected(skillcontrol::tooManySessionsError(started.error().message()));
    }
    return Encoded(started);
  }
  base::Result<base::OrderedJson> StopSession(const base::Context& ctx, const std::string& id) override {
    return Encoded(svc_->StopSession(ctx, id));
  }

 private:
  // Shared ending of the session calls: an error passes as it is, a record becomes JSON through
  // RecordToJSON. It is static because it needs nothing from the service.
  template <class T>
  static base::Result<base::OrderedJson> Encoded(const base::Result<T>& r) {
    if (!r) return tl::unexpected(r.error());
    return base::RecordToJSON(*r);
  }
  std::shared_ptr<service::visualmonitor::MonitorService> svc_;
};

// Compares text by whole path components: "/tmp/a" is within "/tmp", but "/tmpfoo" is not, because
// the character after the prefix is 'f' and not '/'. Links and ".." are not resolved, so pass real
// paths, and give the folder without a trailing slash.
bool IsWithin(std::string_view path, std::string_view folder) {
  return path == folder || (base::HasPrefix(path, folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// A sandboxed caller's files, opened through the work agent's one open
// function over the view of the sandbox its commands run in, with the
// workspace now set. Every refusal reads alike: a hidden file that exists
// must not be told from one that does not (inside, the hidden folder is
// empty).
class skillSandboxFiles final : public skillcontrol::SandboxFileOpener {
 public:
  skillSandboxFiles(std::function<std::shared_ptr<const service::work::octool::commandSandbox>()> sandbox,
                    std::function<std::string()> workspace)
      : sandbox_(std::move(sandbox)), workspace_(std::move(workspace)) {}

  // On success the caller owns the returned descriptor and must close it. The sandbox and the
  // workspace are asked for anew on each call, so a changed setting counts from the next file on.
  base::Result<int> OpenSandboxInput(const std::string& path) override {
    // Without the work agent's sandbox no command runs to name a file.
    const auto sandbox = sandbox_ ? sandbox_() : nullptr;
    if (!sandbox) return Refused(path);
    const std::string workspace = workspace_ ? workspace_() : "/";
    // The file is opened first and judged afterwards by the real path of what was opened. Checking
    // the name before opening would leave time for a link to be changed in between.
    auto file = service::work::octool::openInSandboxView(sandbox.get(), workspace, {}, path, "skill control");
    if (!file) return Refused(path);
    // The sandbox's /tmp, /dev and /proc are its own: a file there (by its
    // name or through a link) is this program's only where the sandbox binds
    // a folder of ours over them, as a workspace in /tmp.
    const std::string& real = file->realPath();
    const service::work::octool::sandboxPaths view = sandbox->View(workspace);
    // A path outside all three folders skips the loop's checks. With a workspace /tmp/ws bound
    // writable, /tmp/ws/a.wav is within /tmp and within the bound folder, so it passes; /tmp/b.wav
    // has no bound folder around it and is refused.
    for (std::string_view own : {"/tmp", "/dev", "/proc"}) {
      if (!IsWithin(real, own)) continue;
      auto bound = [&](const std::vector<std::string>& list) {
        // Both conditions count: the bound folder must hold the file and must itself lie in /tmp,
        // /dev or /proc. A bind of some folder above them does not make their contents ours.
        return std::any_of(list.begin(), list.end(),
                           [&](const std::string& folder) { return IsWithin(folder, own) && IsWithin(real, folder); });
      };
      if (!bound(view.writable) && !bound(view.readOnly)) return Refused(path);
    }
    // The caller gets a descriptor of its own that does not depend on the lifetime of file.
    // F_DUPFD_CLOEXEC sets close-on-exec in the same step, so a process started by another thread
    // at that moment cannot inherit it.
    const int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    // Not worded as a refusal: the file has passed the checks by now, and what failed is the
    // duplication, for example because the process has no free descriptors. The system's reason is
    // kept for the caller.
    if (fd < 0) return base::Err(base::ErrnoError("open " + path, errno));
    return fd;
  }

 private:
  // The one source of refusal text. It repeats the path as the caller wrote it and never the real
  // path or the reason, which would give away what lies behind a link.
  static base::Result<int> Refused(const std::string& path) {
    return tl::unexpected(skillcontrol::sandboxInputError(fmt::format(
        "{} is not a regular file that the sandbox shows; name a file in the workspace", path)));
  }
  std::function<std::shared_ptr<const service::work::octool::commandSandbox>()> sandbox_;
  std::function<std::string()> workspace_;
};

}  // namespace

// Unlike the factories below, this one gives an object even for empty getters. The opener deals
// with them per call: no sandbox getter means refusal, no workspace getter means "/".
std::shared_ptr<skillcontrol::SandboxFileOpener> SkillSandboxFiles(
    std::function<std::shared_ptr<const service::work::octool::commandSandbox>()> sandbox,
    std::function<std::string()> workspace) {
  return std::make_shared<skillSandboxFiles>(std::move(sandbox), std::move(workspace));
}

// A null service gives a null adapter, which is why the adapter's methods can use their pointer
// unchecked. The factories below follow the same rule, so a missing service shows as a null
// interface and not as an object that crashes on use.
std::shared_ptr<skillcontrol::modelController> SkillModelController(std::shared_ptr<service::model::ModelService> svc) {
  if (!svc) return nullptr;
  return std::make_shared<skillModelController>(std::move(svc));
}

std::shared_ptr<skillcontrol::runtimeController> SkillRuntimeController(
    std::shared_ptr<manager::InferenceManager> inference) {
  if (!inference) return nullptr;
  return std::make_shared<skillRuntimeController>(std::move(inference));
}

std::shared_ptr<skillcontrol::environmentDiagnoser> SkillEnvironmentDiagnoser(
    std::shared_ptr<environment::Diagnoser> diagnoser) {
  if (!diagnoser) return nullptr;
  return std::make_shared<skillEnvironmentDiagnoser>(std::move(diagnoser));
}

std::shared_ptr<skillcontrol::WorkRuntimeProvider> SkillWorkRuntimeProvider(
    std::shared_ptr<environment::WorkRuntimeProvider> provider) {
  if (!provider) return nullptr;
  return std::make_shared<skillWorkRuntime>(std::move(provider));
}

std::shared_ptr<skillcontrol::MediaBridge> SkillMediaBridge(std::shared_ptr<api::openai::OpenAICompatibleAPI> api) {
  if (!api) return nullptr;
  return std::make_shared<skillMediaBridge>(std::move(api));
}

std::shared_ptr<skillcontrol::VisualMonitorController> SkillVisualMonitor(
    std::shared_ptr<service::visualmonitor::MonitorService> monitor) {
  if (!monitor) return nullptr;
  return std::make_shared<skillVisualMonitor>(std::move(monitor));
}

// The order matters: the visual monitor must exist before NewService receives its adapter, the
// service before the panel and the server that share it, and Start comes last so that requests
// meet a finished service.
void StartSkillControl(Startup& s) {
  const InferencePhase& i = s.inference;
  const APIPhase& a = s.apis;
  ServicePhase& v = s.services;
  // Stays null when there is no work service; SkillWorkRuntimeProvider then passes null on as
  // well.
  std::shared_ptr<environment::WorkRuntimeProvider> work_runtime;
  if (v.work) work_runtime = std::make_shared<environmentRuntimeProvider>(v.work);
  // The desktop's frames are the X11 screen, as the screenshots are.
  v.visual_monitor = service::visualmonitor::NewService(
      s.config.data_dir, i.bus, s.config.log,
      shell::DesktopVisualFrameSourceFactory([](const base::Context& ctx, const std::string& scope) {
        return skillcontrol::CaptureScreenImage(ctx, scope);
      }),
      std::chrono::nanoseconds::zero(), 0);
  v.skill_control = skillcontrol::NewService(
      SkillModelController(a.model_service), SkillMediaBridge(a.openai), s.config.data_dir, i.bus,
      {skillcontrol::WithEnvironmentDiagnoser(SkillEnvironmentDiagnoser(v.diagnoser)),
       skillcontrol::WithWorkRuntimeProvider(SkillWorkRuntimeProvider(work_runtime)),
       skillcontrol::WithRuntimeController(SkillRuntimeController(i.inference)),
       skillcontrol::WithMediaArtifactPublisher(v.work),
       skillcontrol::WithVisualMonitorController(SkillVisualMonitor(v.visual_monitor)),
       skillcontrol::WithSandboxFileOpener(SkillSandboxFiles(
           [work = std::weak_ptr<service::work::WorkService>(v.work)] {
             // The weak pointer keeps skill control from holding the work service alive. Once the
             // service is gone, or if there was none at startup, lock() gives null and the opener
             // refuses the file. A successful lock holds the service for the length of this call.
             auto held = work.lock();
             return held ? held->commandSandbox() : nullptr;
           },
           [shared = i.shared, data = s.config.data_dir] {
             // The work agent's workspace as it is set now: commands run there.
             return shared ? service::work::workspaceDirForWork(shared->Get()->Work, data) : std::string("/");
           }))});
  // Panel and server get the same service object, so an operation started over the socket can be
  // listed and followed in the panel.
  v.skill_panel = std::make_shared<skillcontrol::PanelService>(v.skill_control);
  v.skill_server = std::make_shared<skillcontrol::Server>(v.skill_control, s.config.data_dir);
  // A failed start is logged and startup goes on: the rest of the program, the panel included,
  // works without the socket.
  if (auto st = v.skill_server->Start(); !st) logger::Warnf("Failed to start skill control pipe: {}", st.error().message());
}

}  // namespace brindell::desktop
