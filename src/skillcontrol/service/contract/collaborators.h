// What the skill-control service is handed from the layers above it, each
// as a small interface named by its role: start-up adapts the model
// service, the inference manager, the environment diagnoser, the work agent
// and the OpenAI-compatible API to these. Records of the model and runtime
// layers cross as their JSON form, so this library links none of them; the
// environment diagnosis and the configuration are lower layers it reads as
// they are.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "config/config.h"
#include "environment/diagnosis.h"
#include "skillcontrol/audio_input.h"
#include "skillcontrol/media_artifact.h"
#include "skillcontrol/operation_store.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::skillcontrol {

// How a start made by skill control may go about it.
struct StartModelPolicy {
  // The runtime may be installed or updated first; a start of a running
  // model then answers the running instance instead of failing.
  bool AutoUpdateRuntime = false;
  std::function<void(const ModelStartProgress&)> Progress;  // may be empty
};

// The model service. Model records (ModelInfo) and model runtime records
// (ModelRuntimeInfo) are their JSON objects, keys in the records' order.
class modelController {
 public:
  virtual ~modelController() = default;
  virtual base::Status CancelInstallModel(const base::Context& ctx, const std::string& model) = 0;
  // "running" or "stopped".
  virtual base::Result<std::string> GetModelStatus(const base::Context& ctx, const std::string& model) = 0;
  // Returns once the download has begun; its progress goes out on the bus.
  virtual base::Status InstallModel(const base::Context& ctx, const std::string& model) = 0;
  // filter is a model filter's JSON text, empty for none.
  virtual base::Result<std::vector<base::OrderedJson>> ListModels(const base::Context& ctx,
                                                                  const std::string& filter) = 0;
  virtual base::Result<base::OrderedJson> StartModel(const base::Context& ctx, const std::string& body) = 0;
  // The refusal a start with this body would meet for a number out of its
  // engine's range (an error coded base::kInvalidRequestCode), found without
  // starting anything; Ok when the start may go ahead. A controller that
  // checks nothing ahead says Ok.
  virtual base::Status CheckStartModel(const base::Context&, const std::string&) { return base::Ok(); }
  // body is a start request's JSON text; ctx governs the whole start.
  virtual base::Result<base::OrderedJson> StartModelWithPolicy(const base::Context& ctx, const std::string& body,
                                                               const StartModelPolicy& policy) = 0;
  virtual base::Status StopModel(const base::Context& ctx, const std::string& model) = 0;
  virtual base::Status UninstallModel(const base::Context& ctx, const std::string& model) = 0;
};

// One runtime object the inference manager holds.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual bool IsEnabled() = 0;
  // The runtime's models as model records; filter is a model filter's JSON
  // text, empty for none.
  virtual base::Result<std::vector<base::OrderedJson>> ListModels(const base::Context& ctx,
                                                                  const std::string& filter) = 0;
};

// The inference manager's answer on whether a runtime needs an update.
struct RuntimeUpdateAnswer {
  bool Required = false;
  std::string LatestVersion;
  std::string CurrentVersion;
};

// The inference manager's runtimes. Runtime records (RuntimeInfo) are their
// JSON objects: "name", "type", "pids", "install_status", "vendor",
// "installed_versions", "latest_version", "current_version", "installable",
// "meta" and the rest.
class runtimeController {
 public:
  virtual ~runtimeController() = default;
  // Cancels the install running under exactly that name; "runtime is not
  // being installed" when none runs.
  virtual base::Status CancelInstallRuntime(const std::string& runtime) = 0;
  // The runtime's own health check; rt is one GetRuntime handed out.
  virtual base::Status CheckRuntimeHealth(Runtime& rt) = 0;
  // An error when no runtime of that kind is registered.
  virtual base::Result<RuntimeUpdateAnswer> CheckRuntimeUpdateRequired(const std::string& runtime) = 0;
  // The configuration in force; may be null.
  virtual std::shared_ptr<const config::ConfigInterface> GetConfig() = 0;
  // Exact, case-sensitive look-up; "runtime not found" when none has that name.
  virtual base::Result<std::shared_ptr<Runtime>> GetRuntime(const std::string& runtime) = 0;
  virtual base::Result<base::OrderedJson> GetRuntimeFullInfo(const std::string& runtime) = 0;
  // With background set, returns once the install has been started; its
  // progress and end go out on the bus.
  virtual base::Status InstallRuntimeCtx(const base::Context& ctx, const std::string& runtime,
                                         const std::string& source, bool background) = 0;
  virtual base::Status InstallRuntimeVariantCtx(const base::Context& ctx, const std::string& runtime,
                                                const std::string& variant, bool background) = 0;
  // The enabled runtimes that match this machine, ordered by kind.
  virtual base::Result<std::vector<base::OrderedJson>> ListAllRuntimes() = 0;
  virtual base::Status UninstallRuntime(const std::string& runtime) = 0;
};

// The environment diagnoser.
class environmentDiagnoser {
 public:
  virtual ~environmentDiagnoser() = default;
  // A fresh environment report; never fails.
  virtual environment::EnvironmentReport Diagnose(const base::Context& ctx) = 0;
};

// The work agent's portable toolchains (uv, git, node, pnpm, ffmpeg); each
// status is its JSON form {"kind", "version", "installed", "missing"}.
class WorkRuntimeProvider {
 public:
  virtual ~WorkRuntimeProvider() = default;
  // An empty version means the kind's default; "work service is disabled"
  // while the work agent is off.
  virtual base::Result<base::OrderedJson> InstallWorkToolchain(const base::Context& ctx, const std::string& kind,
                                                               const std::string& version) = 0;
  // Empty while the work agent is off.
  virtual base::Result<std::vector<base::OrderedJson>> ListWorkToolchains(const base::Context& ctx) = 0;
};

// The visual monitor's screen-watching sessions; requests and answers are
// the monitor's records in their JSON form, passed through unchanged. An
// unknown session id fails with ErrOperationNotFound's "file does not exist".
class VisualMonitorController {
 public:
  virtual ~VisualMonitorController() = default;
  virtual base::Result<base::OrderedJson> GetSession(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<base::OrderedJson> GetVisualContext(const base::Context& ctx,
                                                           const base::OrderedJson& request) = 0;
  virtual std::vector<base::OrderedJson> ListSessions(const base::Context& ctx) = 0;
  // tooManySessionsError when the cap of running sessions is reached.
  virtual base::Result<base::OrderedJson> StartSession(const base::Context& ctx, const base::OrderedJson& request) = 0;
  virtual base::Result<base::OrderedJson> StopSession(const base::Context& ctx, const std::string& id) = 0;
};

// The files a sandboxed caller names, opened as its sandbox shows them
// (start-up adapts the work agent's one open function to this role).
class SandboxFileOpener {
 public:
  virtual ~SandboxFileOpener() = default;
  // A descriptor, open for reading and closed by the caller, of the regular
  // file that path names inside the sandbox; never waits on what lies there.
  // A path the sandbox hides fails as a missing one does, so the answer says
  // nothing of what exists outside the sandbox's view.
  virtual base::Result<int> OpenSandboxInput(const std::string& path) = 0;
};

// What a whole transcription gave.
struct SkillTranscription {
  std::string Text;
  std::string Language;
  double Duration = 0;  // seconds of audio
};

// The OpenAI-compatible API object as the in-process bridge of the media
// operations (images, speech, transcription, music). Each resolves the
// model, starts it when it is not running, and saves what it made into dir.
// Requests are the bridge's request records in their JSON form, with the
// keys the dispatcher reads.
class MediaBridge {
 public:
  virtual ~MediaBridge() = default;
  virtual base::Result<std::vector<SkillMediaArtifact>> GenerateSkillImage(const base::Context& ctx,
                                                                           const std::string& dir,
                                                                           const base::OrderedJson& request) = 0;
  virtual base::Result<SkillMediaArtifact> SynthesizeSkillSpeech(const base::Context& ctx, const std::string& dir,
                                                                 const base::OrderedJson& request) = 0;
  virtual base::Result<SkillMediaArtifact> SynthesizeSkillSpeechStream(const base::Context& ctx,
                                                                       const std::string& dir,
                                                                       const base::OrderedJson& request) = 0;
  virtual base::Result<SkillTranscription> TranscribeSkillAudio(const base::Context& ctx,
                                                                const base::OrderedJson& request) = 0;
  // Raw PCM read from audio to its end goes to the model's live
  // transcription; every chunk of the runtime's event stream goes to out and
  // each new piece of text to on_delta, in order. Gives the final text.
  virtual base::Result<std::string> StreamTranscribeSkillAudio(
      const base::Context& ctx, audioReader& audio, const std::function<base::Status(std::string_view)>& out,
      const std::function<void(const std::string&)>& on_delta, const base::OrderedJson& request) = 0;
  virtual base::Result<SkillMediaArtifact> GenerateSkillMusic(const base::Context& ctx, const std::string& dir,
                                                              const base::OrderedJson& request) = 0;
};

}  // namespace brindell::skillcontrol
