/*
 * Builds the skill-control service, turns requests into responses and ends its background work.
 * NewService applies the options before it subscribes, so the progress feed captures the operation
 * store they leave in place. A request goes through dispatch and comes back as a result or a coded
 * error. The collector thread and the model starts both report into that store; Close ends the
 * first, the destructor both.
 */
#include "skillcontrol/service/service.h"

#include "environment/repair_all.h"
#include "skillcontrol/progress.h"
#include "skillcontrol/service/contract/errors.h"
#include "skillcontrol/service/sandbox_caller.h"

#include <utility>

namespace brindell::skillcontrol {

// The lambda copies its captured pointer instead of moving it, so one option can be applied to
// several services, which then share the diagnoser. The options below work the same way.
ServiceOption WithEnvironmentDiagnoser(std::shared_ptr<environmentDiagnoser> diagnoser) {
  return [diagnoser = std::move(diagnoser)](Service& s) { s.envDiagnoser_ = diagnoser; };
}

ServiceOption WithWorkRuntimeProvider(std::shared_ptr<WorkRuntimeProvider> provider) {
  return [provider = std::move(provider)](Service& s) { s.workRuntime_ = provider; };
}

ServiceOption WithRuntimeController(std::shared_ptr<runtimeController> runtimes) {
  return [runtimes = std::move(runtimes)](Service& s) {
    s.runtimes_ = runtimes;
    if (runtimes) s.config_ = runtimes->GetConfig();
  };
}

ServiceOption WithEnvironmentRepairRunner(environmentRepairRunner runner) {
  return [runner = std::move(runner)](Service& s) { s.envRepairRunner_ = runner; };
}

ServiceOption WithOperationStoreOptions(OperationStoreOptions options) {
  return [options = std::move(options)](Service& s) {
    // The parent of artifactDir_ is the data folder again: /data/skill-artifacts gives /data. The
    // store opened by the constructor is replaced, so this has to run before subscribe hands
    // operations_ to the collector.
    s.operations_ = newOperationStore(s.artifactDir_.parent_path(), s.events_, options);
  };
}

ServiceOption WithMediaArtifactPublisher(std::shared_ptr<MediaArtifactPublisher> publisher) {
  return [publisher = std::move(publisher)](Service& s) { s.mediaPublisher_ = publisher; };
}

ServiceOption WithVisualMonitorController(std::shared_ptr<VisualMonitorController> monitor) {
  return [monitor = std::move(monitor)](Service& s) { s.visualMonitor_ = monitor; };
}

ServiceOption WithSandboxFileOpener(std::shared_ptr<SandboxFileOpener> opener) {
  return [opener = std::move(opener)](Service& s) { s.sandboxFiles_ = opener; };
}

// Members are initialised in the order the class declares them, so operations_ reads events before
// events_ moves from it. Declaring events_ first would give the store a null pointer.
Service::Service(std::shared_ptr<modelController> models, std::shared_ptr<MediaBridge> media,
                 const std::filesystem::path& data_dir, std::shared_ptr<event::EventManager> events)
    : models_(std::move(models)),
      media_(std::move(media)),
      artifactDir_(data_dir / kArtifactDirName),
      operations_(newOperationStore(data_dir, events)),
      envRepairRunner_([](const base::Context& ctx, const std::filesystem::path& exe, const std::filesystem::path& log,
                          const std::vector<std::string>& issues, const envfix::LineCallback& on_line) {
        return environment::RunDetachedRepairAllWithLog(ctx, exe, log, issues, on_line);
      }),
      screenshots_(std::make_shared<osScreenshotCapturer>()),
      events_(std::move(events)) {
  std::tie(life_, end_life_) = base::WithCancel(base::Context());
}

// Join comes last because the tasks use this object's members; cancelling life_ before it spares
// waiting for each model start to finish by itself.
Service::~Service() {
  Close();
  end_life_();
  jobs_.Join();
}

void Service::subscribe() {
  if (!events_) return;
  event::Subscription sub = events_->Subscribe(kProgressQueueSize);
  std::lock_guard lock(events_mu_);
  stopEvents_ = sub.unsubscribe;
  collector_ = std::jthread([queue = sub.queue, store = operations_] { collectOperationProgress(*queue, *store); });
}

void Service::Close() {
  std::function<void()> stop;
  std::jthread collector;
  {
    // Both members are taken out under the lock but stopped and joined after its release, so
    // events_mu_ is not held during the wait. A second call finds an empty function and no thread.
    std::lock_guard lock(events_mu_);
    stop = std::exchange(stopEvents_, nullptr);
    collector = std::move(collector_);
  }
  // Closing the queue ends the collecting task, which is joined here.
  if (stop) stop();
}

Response Service::HandleSkillControl(const base::Context& ctx, const Request& req) {
  return HandleCallerRequest(ctx, req, CallerKind::kPerson);
}

Response Service::HandleCallerRequest(const base::Context& ctx, const Request& req, CallerKind caller) {
  base::Result<OperationAnswer> answer = dispatch(ctx, req, caller);
  // The Result tells whether the operation succeeded, the optional inside it whether there is
  // anything to return. Success with an empty optional still answers OK, without a Result.
  if (answer && *answer && caller == CallerKind::kSandboxed) attachSandboxArtifactContent(artifactDir_, **answer);
  if (!answer) {
    Response resp{.Version = kProtocolVersion, .RequestID = req.RequestID, .OK = false};
    resp.Error = skillcontrol::Error{.Code = errorCode(answer.error()), .Message = answer.error().message()};
    return resp;
  }
  return Response{.Version = kProtocolVersion, .RequestID = req.RequestID, .OK = true, .Result = std::move(*answer)};
}

base::Status Service::runModelStart(const std::string& id, base::Context job_ctx, std::string body,
                                    bool may_update_runtime) {
  // The returned status covers only the spawning of the task; the start's own outcome is recorded
  // on the operation.
  return jobs_.Spawn([this, id, job_ctx = std::move(job_ctx), body = std::move(body), may_update_runtime] {
    // The start stops when its operation is cancelled or the service goes.
    auto [ctx, cancel] = base::WithCancel(job_ctx);
    const std::uint64_t hook = life_.OnDone([cancel] { cancel(); });
    StartModelPolicy policy{.AutoUpdateRuntime = may_update_runtime,
                            .Progress = [store = operations_, id](const ModelStartProgress& p) {
                              store->updateModelStart(id, p);
                            }};
    auto started = models_->StartModelWithPolicy(ctx, body, policy);
    // Removed once the start has returned, so that finished starts leave no callbacks on life_,
    // which lasts as long as the service.
    if (hook != 0) life_.RemoveCallback(hook);
    if (!started) {
      operations_->failOperation(id, started.error());
    } else {
      operations_->completeOperation(id, "running");
    }
    cancel();
  });
}

std::shared_ptr<Service> NewService(std::shared_ptr<modelController> models, std::shared_ptr<MediaBridge> media,
                                    const std::filesystem::path& data_dir, std::shared_ptr<event::EventManager> events,
                                    const std::vector<ServiceOption>& options) {
  auto s = std::make_shared<Service>(std::move(models), std::move(media), data_dir, std::move(events));
  for (const ServiceOption& option : options) {
    if (option) option(*s);
  }
  s->subscribe();
  return s;
}

}  // namespace brindell::skillcontrol
