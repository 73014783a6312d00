// The skill-control service: the desktop side's handler of the skill
// socket. Each request names one operation; the dispatcher checks that the
// operation's collaborator is there, reads and checks its input, and runs it
// at once or as a stored operation that goes on in the background (the
// answer then carries the operation, which callers follow with
// "operations.status"). Every failure becomes a response code (errors.h).
// The service also keeps the bus subscription that feeds download, install
// and image progress into the stored operations.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "base/text/json.h"
#include "envfix/progress.h"
#include "environment/diagnosis.h"
#include "event/event.h"
#include "skillcontrol/media_publisher.h"
#include "skillcontrol/operation_store.h"
#include "skillcontrol/protocol.h"
#include "skillcontrol/screenshot/screenshot.h"
#include "skillcontrol/server.h"
#include "skillcontrol/service/contract/collaborators.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindell::skillcontrol {

inline constexpr std::string_view kArtifactDirName = "skill-artifacts";
// Where the files a sandboxed caller names are copied for its request.
inline constexpr std::string_view kSandboxInputDirName = "skill-inputs";
// The bus events the progress feed may fall behind by before it misses some.
inline constexpr int kProgressQueueSize = 128;

class Service;
// Applied to a new Service in the order given; an empty option is skipped.
using ServiceOption = std::function<void(Service&)>;

// Runs the elevated repair of system issues: the executable to start, the
// JSON-lines log it writes, the issue ids and the callback for each log
// line; returns once the log reached a final line, the repair process ended
// without one, or ctx ended.
using environmentRepairRunner =
    std::function<base::Status(const base::Context& ctx, const std::filesystem::path& exe,
                               const std::filesystem::path& log, const std::vector<std::string>& issues,
                               const envfix::LineCallback& on_line)>;

ServiceOption WithEnvironmentDiagnoser(std::shared_ptr<environmentDiagnoser> diagnoser);
ServiceOption WithWorkRuntimeProvider(std::shared_ptr<WorkRuntimeProvider> provider);
// Also takes the configuration from the controller's GetConfig.
ServiceOption WithRuntimeController(std::shared_ptr<runtimeController> runtimes);
// Replaces the default runner (environment::RunDetachedRepairAllWithLog).
ServiceOption WithEnvironmentRepairRunner(environmentRepairRunner runner);
// Opens the operation store again with these options (its clock, say).
ServiceOption WithOperationStoreOptions(OperationStoreOptions options);
ServiceOption WithMediaArtifactPublisher(std::shared_ptr<MediaArtifactPublisher> publisher);
ServiceOption WithVisualMonitorController(std::shared_ptr<VisualMonitorController> monitor);
// Replaces the capturer of the X11 screen that NewService sets.
ServiceOption WithScreenshotCapturer(std::shared_ptr<ScreenshotCapturer> capturer);
// Without one, a sandboxed caller can name no file.
ServiceOption WithSandboxFileOpener(std::shared_ptr<SandboxFileOpener> opener);

// The kind of caller a request being dispatched came from (the person
// when ctx does not say).
CallerKind callerOf(const base::Context& ctx);

class sandboxInputCopies;

// An operation's answer: its result, or none.
using OperationAnswer = std::optional<base::OrderedJson>;

class Service final : public Handler {
 public:
  // Prefer NewService.
  Service(std::shared_ptr<modelController> models, std::shared_ptr<MediaBridge> media,
          const std::filesystem::path& data_dir, std::shared_ptr<event::EventManager> events);
  // Ends the progress feed, cancels the model starts still running and waits for them.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The socket's handler: version 1, the request's id, and the result, or
  // the error with its code (a partial result is dropped). The person's.
  Response HandleSkillControl(const base::Context& ctx, const Request& req) override;
  // The same for a caller of that kind. A sandboxed caller's answer also
  // carries the content of the files it names in the artifact folder, which
  // the sandbox does not show (as "content_base64", while they fit).
  Response HandleCallerRequest(const base::Context& ctx, const Request& req, CallerKind caller) override;
  // Ends the bus subscription; stored operations keep running and requests
  // are still served. Later calls do nothing.
  void Close();

  // Runs the operation the request names; unknownOperationError for any
  // other name (matched exactly), sandboxRefusedError for an operation that
  // is the person's alone when the caller is sandboxed.
  base::Result<OperationAnswer> dispatch(const base::Context& ctx, const Request& req,
                                         CallerKind caller = CallerKind::kPerson);

  // Model operations.
  // The list of models: brief entries sorted by lower-cased name, or the
  // model service's full records ({"detail": "full"}), under an optional filter.
  base::Result<base::OrderedJson> listModels(const base::Context& ctx, const std::optional<base::OrderedJson>& input);
  // {"download"?, "model", "operation"?, "run_status"?} for the model the
  // service lists under exactly that name; "model not found: %s" otherwise.
  base::Result<base::OrderedJson> modelStatus(const base::Context& ctx, const std::string& model);
  // The progress of the model's most recently updated download, if the store holds one.
  std::optional<base::OrderedJson> downloadStatus(const std::string& model) const;
  base::Result<base::OrderedJson> downloadModel(const base::Context& ctx, const std::string& model);
  base::Result<base::OrderedJson> cancelModelDownload(const base::Context& ctx, const std::string& model);
  // Starts the model in input["model"] in the background (or joins the start
  // already running) and answers {"operation"}; a true "wait" answers once it
  // ended. The runtime is installed or updated first only for the person.
  base::Result<base::OrderedJson> startModelOperation(const base::Context& ctx, const base::OrderedJson& input);
  base::Result<base::OrderedJson> stopModel(const base::Context& ctx, const std::string& model);
  base::Result<base::OrderedJson> uninstallModel(const base::Context& ctx, const std::string& model);
  // The operation once it has ended, looked at every 100 ms; ctx's error when it ends first.
  base::Result<Operation> waitForOperation(const base::Context& ctx, const std::string& id) const;

  // Operation status and the panel's operations.
  // The operation of the trimmed id; with a kind, it must be of that kind.
  base::Result<Operation> operationStatus(std::string_view id, std::string_view kind) const;
  std::vector<Operation> ListSkillOperations(const base::Context& ctx, const std::vector<std::string>& ids) const;
  // Asks the operation's job to stop: downloads through the model service,
  // runtime installs through the inference manager, the others through the
  // store (a media job or model start then also stops its model).
  base::Result<Operation> CancelSkillOperation(const base::Context& ctx, const std::string& id);
  base::Result<OperationArtifactContent> ReadSkillOperationArtifact(const base::Context& ctx, const std::string& id,
                                                                    std::int64_t index) const;

  // Environment check and repair selection.
  // {"scope", "report", "summary"} over the families the scope names;
  // an unknown scope is an invalid request.
  base::Result<base::OrderedJson> checkEnvironment(const base::Context& ctx, std::string_view scope);
  // The sorted ids of the requested checks that fail and can be repaired
  // automatically ("auto" alone: all of them), from a fresh check.
  base::Result<std::vector<std::string>> resolveRepairIssues(const base::Context& ctx,
                                                             const std::vector<std::string>& requested);
  std::vector<environment::EnvironmentCheck> runtimeChecks();
  std::vector<environment::EnvironmentCheck> modelChecks(const base::Context& ctx);
  std::vector<environment::EnvironmentCheck> apiChecks() const;

  // Environment repair and runtimes.
  // Records an "environment_repair" operation and runs it in the background; {"operation"}.
  base::Result<base::OrderedJson> startEnvironmentRepairOperation(const std::vector<std::string>& issues);
  // Applies one line of the repair log to the operation; never fails.
  void updateEnvironmentRepairFromLine(const std::string& id, const std::string& message, const base::Json& data);
  // {"operation"} of the install of that runtime (and variant) that is
  // active, or of a new one the inference manager then runs in the background.
  base::Result<base::OrderedJson> startRuntimeInstall(std::string_view runtime, std::string_view variant);
  base::Result<base::OrderedJson> runtimeList();
  base::Result<base::OrderedJson> runtimeStatus(const base::Context& ctx, std::string_view runtime);
  // {"cancelled": true, "runtime"} once the inference manager took the cancel.
  base::Result<base::OrderedJson> cancelRuntimeInstall(const std::string& runtime);
  // Refuses a runtime with processes; the runtime's status afterwards.
  base::Result<base::OrderedJson> uninstallRuntime(const base::Context& ctx, std::string_view runtime);

  // Media operations (media.cpp). Requests are the media bridge's records in
  // their JSON form; each start answers {"operation": the new record, still
  // queued} and the job runs on in the background, its failures recorded on
  // the operation. inputs, when given, holds the copies of a sandboxed
  // caller's files until the job ends.
  using heldInputs = std::shared_ptr<sandboxInputCopies>;
  base::OrderedJson startImageOperation(const std::string& work_thread_id, base::OrderedJson request,
                                        bool may_update_runtime = true);
  base::OrderedJson startSpeechOperation(const base::OrderedJson& request, heldInputs inputs = nullptr);
  base::OrderedJson startAudioSpeechOperation(const base::OrderedJson& request, heldInputs inputs = nullptr);
  base::OrderedJson startAudioTranscriptionOperation(const base::OrderedJson& request, heldInputs inputs = nullptr);
  // Also answers "work_thread_id" as given.
  base::OrderedJson startAudioTranscriptionStreamOperation(const std::string& work_thread_id,
                                                           const base::OrderedJson& request,
                                                           heldInputs inputs = nullptr);
  base::OrderedJson startAudioMusicOperation(const base::OrderedJson& request, heldInputs inputs = nullptr);
  // Hands the files to the work thread; nothing to do without a publisher,
  // artifacts or a work thread id. The publisher's error is returned.
  base::Status publishMediaArtifacts(const base::Context& ctx, const std::string& work_thread_id,
                                     const std::string& operation_id, std::string_view kind,
                                     const std::vector<SkillMediaArtifact>& artifacts);

  // Screen.
  // "screenshot.capture": the input checked, the screenshot saved in the
  // artifact folder and published to the input's work thread; the list of
  // the one artifact.
  base::Result<base::OrderedJson> captureScreenshot(const base::Context& ctx,
                                                    const std::optional<base::OrderedJson>& input);

  const std::shared_ptr<operationStore>& operations() const { return operations_; }
  const std::filesystem::path& artifactDir() const { return artifactDir_; }

 private:
  friend std::shared_ptr<Service> NewService(std::shared_ptr<modelController>, std::shared_ptr<MediaBridge>,
                                             const std::filesystem::path&, std::shared_ptr<event::EventManager>,
                                             const std::vector<ServiceOption>&);
  friend ServiceOption WithEnvironmentDiagnoser(std::shared_ptr<environmentDiagnoser>);
  friend ServiceOption WithWorkRuntimeProvider(std::shared_ptr<WorkRuntimeProvider>);
  friend ServiceOption WithRuntimeController(std::shared_ptr<runtimeController>);
  friend ServiceOption WithEnvironmentRepairRunner(environmentRepairRunner);
  friend ServiceOption WithOperationStoreOptions(OperationStoreOptions);
  friend ServiceOption WithMediaArtifactPublisher(std::shared_ptr<MediaArtifactPublisher>);
  friend ServiceOption WithVisualMonitorController(std::shared_ptr<VisualMonitorController>);
  friend ServiceOption WithScreenshotCapturer(std::shared_ptr<ScreenshotCapturer>);
  friend ServiceOption WithSandboxFileOpener(std::shared_ptr<SandboxFileOpener>);
  friend struct sandboxCaller;
  friend struct dispatcher;
  friend struct mediaRows;
  friend struct monitorRows;

  void subscribe();
  // A new stored media operation whose job runs on a task of its own, under
  // a context that ends with a cancel or the service; a failed job fails it.
  base::OrderedJson startMediaJob(std::string_view kind, std::string_view model,
                                  std::function<base::Status(const base::Context&, const std::string& id)> job);
  // Runs a new model start's call to the model service on a task of its own.
  base::Status runModelStart(const std::string& id, base::Context job_ctx, std::string body,
                             bool may_update_runtime);
  // The body of a repair's background task.
  void runEnvironmentRepairOperation(const base::Context& ctx, const std::string& id,
                                     const std::vector<std::string>& issues);

  std::shared_ptr<modelController> models_;
  std::shared_ptr<MediaBridge> media_;
  std::filesystem::path artifactDir_;
  std::shared_ptr<operationStore> operations_;
  std::shared_ptr<MediaArtifactPublisher> mediaPublisher_;
  std::shared_ptr<environmentDiagnoser> envDiagnoser_;
  environmentRepairRunner envRepairRunner_;
  std::shared_ptr<WorkRuntimeProvider> workRuntime_;
  std::shared_ptr<runtimeController> runtimes_;
  std::shared_ptr<const config::ConfigInterface> config_;
  std::shared_ptr<VisualMonitorController> visualMonitor_;
  std::shared_ptr<ScreenshotCapturer> screenshots_;
  std::shared_ptr<SandboxFileOpener> sandboxFiles_;
  std::shared_ptr<event::EventManager> events_;

  std::mutex events_mu_;  // guards stopEvents_ and collector_
  std::function<void()> stopEvents_;
  std::jthread collector_;

  // Ends with the service: the background model starts stop with it.
  base::Context life_;
  base::CancelFunc end_life_;
  base::TaskGroup jobs_;
};

// The service over the data folder's operation store and "skill-artifacts"
// folder (made only when something is saved there). media and events may be
// null; with events the progress feed starts at once.
std::shared_ptr<Service> NewService(std::shared_ptr<modelController> models, std::shared_ptr<MediaBridge> media,
                                    const std::filesystem::path& data_dir, std::shared_ptr<event::EventManager> events,
                                    const std::vector<ServiceOption>& options = {});

}  // namespace brindell::skillcontrol
