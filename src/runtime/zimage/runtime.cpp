/*
 * Runs an image server child process for each started model and sends text-to-image requests to it
 * over loopback HTTP. A start checks the installation, launches the child, waits for its port and
 * only then enters it in servers_, the table that stopping, health checks and listings work from;
 * port_ is guarded by the lock of that table. The child's output goes to the log and to a progress
 * writer tied to the shared progress hub. GenerateImage finds its model by port, opens and closes
 * a generation on the hub, and stops the model's server when the caller gives up.
 */
#include "runtime/zimage/runtime.h"

#include "base/text/number.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/sd_cpp/server_stop.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/server_child.h"
#include "runtime/server/server_start.h"
#include "runtime/server/start_error.h"
#include "utils/env/env.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>

namespace brindell::runtime::zimage {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLogTailBytes = 8000;

base::Error StartErrorWith(std::string_view code, std::string message, const std::string& key, base::Json value) {
  StartModelError e{std::string(code), std::move(message)};
  e.WithDetail(key, std::move(value));
  return e.ToError();
}

// Only a definite "not found" counts. A path that cannot be examined for another reason is treated
// as present, and the start goes on with it.
bool Missing(const std::string& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::not_found;
}

// Either sign is enough: the context may be done while the error says something else, or the error
// may carry a cancel or deadline code while the context is still live.
bool Canceled(const base::Context& ctx, const base::Error& err) {
  return ctx.Done() || base::Is(err, base::kCanceledCode) || base::Is(err, base::kDeadlineExceededCode);
}

}  // namespace

std::string ZImageResourceFilename(const std::string& model_dir) {
  std::vector<std::string> zips;
  std::error_code ec;
  for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test leaves out a file called just ".zip".
    if (name.size() > 4 && base::HasSuffix(name, ".zip")) zips.push_back(name);
  }
  // An error part way through the listing discards the names already found, so the choice never
  // rests on half a folder.
  if (ec || zips.empty()) return std::string(kDefaultResourceFilename);
  // Directory order is unspecified; taking the smallest name makes the choice repeatable, a.zip
  // before b.zip.
  return *std::min_element(zips.begin(), zips.end());
}

ZImageRuntime::ZImageRuntime(BaseRuntimeArgs args) : BaseRuntime(std::move(args)), servers_(&sd_cpp::EndImageServerChild) {
  // The hub calls this to learn which model is running: the one on the port started last, or an
  // empty name when no slot has that port. The lookup takes the read lock of servers_, so it must
  // not be triggered while that lock is held for writing.
  progress_ = std::make_shared<sd_cpp::ImageProgressHub>(std::string(kNameZImageOv), [this] {
    return servers_.Read([this](const auto& map) {
      for (const auto& [name, slot] : map) {
        if (port_ > 0 && slot.info.Port == port_) return name;
      }
      return std::string();
    });
  });
}

// The children are ended in the destructor's body, while the hub and the other members still
// exist.
ZImageRuntime::~ZImageRuntime() { servers_.EndAll(); }

void ZImageRuntime::SetTimings(ZImageTimings timings) {
  std::lock_guard lock(timings_mu_);
  timings_ = timings;
}

// Callers get a copy, so a change made during a start or a generation applies only to the next
// one.
ZImageTimings ZImageRuntime::timings() {
  std::lock_guard lock(timings_mu_);
  return timings_;
}

void ZImageRuntime::SetImageGenerationProgressCallback(ImageGenerationProgressCallback callback) {
  progress_->SetCallback(std::move(callback));
}

// An empty result means that no recorded server has this port. GenerateImage relies on that value
// to avoid stopping anything.
std::string ZImageRuntime::modelNameForPort(int port) {
  if (port <= 0) return "";
  return servers_.Read([&](const auto& map) {
    for (const auto& [name, slot] : map) {
      if (slot.info.Port == port) return name;
    }
    return std::string();
  });
}

std::optional<ModelRuntimeInfo> ZImageRuntime::RunningModel(const std::string& name) {
  return servers_.Record(name);
}

// The path is made absolute and tidied by text alone, without resolving links. StartModel launches
// this path and StopModel passes the same one on, so both have to keep getting it from here. If it
// cannot be made absolute, the joined path is used as it is.
std::string ZImageRuntime::zimageExecutableAbs() {
  std::string joined = (fs::path(GetInfo().InstallPath) / kZImageServerDir / kZImageServerExecutable).string();
  std::error_code ec;
  fs::path abs = fs::absolute(joined, ec);
  return ec ? joined : abs.lexically_normal().string();
}

base::Status ZImageRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                       const base::Json&) {
  const logger::Logger& log = logr();
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  // A record alone is not enough: if its process has exited, the start goes ahead and
  // recordStarted replaces the entry. If the process still runs, the call succeeds and the server
  // stays on its recorded port, whatever port was asked for.
  if (auto running = RunningModel(model.Name); running && !RuntimeProcessExited(running->cmd)) {
    log.Info("zimage-api already running for model", {{"model", model.Name}, {"port", running->Port}});
    return base::Ok();
  }
  auto exe = executableToStart();
  if (!exe) return tl::unexpected(exe.error());
  return launchServer(ctx, model, port, GetInfo().InstallPath, *exe);
}

// The checks go from the recorded status to the folder to the file, so the error names the
// outermost thing that is wrong.
base::Result<std::string> ZImageRuntime::executableToStart() {
  const logger::Logger& log = logr();
  RuntimeInfo info = GetInfo();
  if (info.InstallStatus != kInstallStatusInstalled) {
    log.Error("Runtime not installed, cannot start");
    return base::Err(NewStartModelError(std::string(kStartRuntimeNotInstalled), "runtime not installed"));
  }
  const std::string install = info.InstallPath;
  if (Missing(install)) {
    log.Error("Installation path does not exist", {{"path", install}});
    // Only a missing folder changes the install status; a missing executable further down leaves
    // it alone.
    SetInstallStatus(kInstallStatusError);
    return base::Err(StartErrorWith(kStartRuntimePathMissing, "installation path does not exist", "path", install));
  }
  const std::string exe = zimageExecutableAbs();
  if (Missing(exe)) {
    log.Error("zimage-api.exe not found", {{"path", exe}});
    return base::Err(StartErrorWith(kStartExecutableMissing, "zimage-api.exe not found", "path", exe));
  }
  return exe;
}

base::Status ZImageRuntime::launchServer(const base::Context& ctx, const ModelInfo& model, int port,
                                         const std::string& install, const std::string& exe) {
  const logger::Logger& log = logr();
  // The archive is chosen anew at each launch, so a zip added to the folder counts from the next
  // start.
  const std::string resource = ZImageResourceFilename(model.InstallPath);

  // This has to come before the launch: log_tail below reads the recent log, and a failed start
  // would otherwise report lines from an earlier one.
  Log()->ResetRecentLog();
  auto writer = std::make_shared<sd_cpp::ZImageProgressWriter>(progress_, model.Name);
  auto out_log = std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo);
  auto err_log = std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kError);
  ServerChildSpec spec;
  spec.executable = exe;
  spec.dir = install;
  spec.env = utils::env::GetMustEnvs();
  // The port, the device and the archive reach the server through its environment; no arguments
  // are set.
  spec.env.push_back(fmt::format("API_PORT={}", port));
  spec.env.push_back("DEVICE=GPU");
  spec.env.push_back("ZIMAGE_RESOURCE_DIR=" + model.InstallPath);
  spec.env.push_back("ZIMAGE_RESOURCE_FILENAME=" + resource);
  // The lambdas hold shared pointers by value, because the child goes on writing long after
  // launchServer has returned. The progress writer gets both streams, so a progress bar is seen on
  // either.
  spec.std_out = [out_log, writer](std::string_view d) {
    out_log->Write(d);
    writer->Write(d);
  };
  spec.std_err = [err_log, writer](std::string_view d) {
    err_log->Write(d);
    writer->Write(d);
  };
  log.Info("Starting zimage-api", {{"executable", exe}});
  const ZImageTimings t = timings();
  ServerStartPlan plan;
  plan.spec = std::move(spec);
  plan.limit = t.ready_limit;
  plan.step = t.ready_step;
  plan.ready = ReadyWhenItsPortAccepts(port);
  plan.start_failed = "failed to start zimage-api";
  plan.exited = "zimage-api process exited unexpectedly";
  plan.timed_out = "timeout waiting for zimage-api";
  // Keeps the end of the log, where the cause of an exit is likely to be: of 10000 bytes the first
  // 2000 are dropped. The cut may fall inside a line.
  plan.log_tail = [this] {
    std::string recent = Log()->RecentRuntimeLogText();
    return recent.size() > kLogTailBytes ? recent.substr(recent.size() - kLogTailBytes) : recent;
  };
  plan.tail_on_timeout = false;
  auto child = StartReadyServer(ctx, std::move(plan));
  if (!child) {
    // The result is null for an error that is no start error, hence the test of e before its code
    // is read. The error itself goes back unchanged.
    const StartModelError* e = AsStartModelError(child.error());
    if (e && e->Code == kStartProcessExited) log.Info("zimage-api dead");
    if (e && e->Code == kStartContextCanceled) log.Info("zimage launch canceled");
    return tl::unexpected(child.error());
  }
  log.Info("zimage-api ready (port)", {{"port", port}});
  // Release hands the process to the record, which keeps it from here on. A launch that failed has
  // returned above and leaves no record.
  recordStarted(model, port, (*child)->Release());
  return base::Ok();
}

void ZImageRuntime::recordStarted(const ModelInfo& model, int port, std::shared_ptr<platform::Process> proc) {
  ModelRuntimeInfo entry;
  entry.Name = model.Name;
  entry.InferenceEngine = std::string(kNameZImageOv);
  entry.RunStatus = std::string(kRunStatusRunning);
  entry.InstallStatus = std::string(kInstallStatusInstalled);
  // One reading of the clock serves the entry, the start time and the first health check, so they
  // agree.
  const base::Time now = base::Time::Now();
  entry.StartTime = now;
  entry.Port = port;
  entry.cmd = std::move(proc);
  std::shared_ptr<platform::Process> replaced;
  // The table, port_ and the list of pids change under one write lock, so no reader sees the new
  // server without its port. An older process of the same model is only moved out here and is
  // ended after the lock is released, so readers don't wait for it.
  std::vector<int> pids = servers_.Write([&](auto& map) {
    auto& slot = map[model.Name];
    replaced = std::move(slot.process);
    // The process is copied from entry.cmd before the next line moves the entry away; the two
    // lines cannot be swapped.
    slot.process = entry.cmd;
    slot.info = std::move(entry);
    port_ = port;
    return servers_.PidsOf(map);
  });
  sd_cpp::EndImageServerChild(replaced);
  SetStatus(kRunStatusRunning);
  SetPids(std::move(pids));
  SetStartTime(now);
  SetLastHealthCheck(now);

  // The ready event comes last, so whoever reacts to it already finds the model recorded and the
  // status running.
  ImageGenerationProgressEvent ready;
  ready.ModelName = model.Name;
  ready.Phase = std::string(sd_cpp::kPhaseModelReady);
  ready.Progress = 100;
  ready.Current = 1;
  ready.Total = 1;
  ready.Message = "model ready";
  progress_->EmitProgress(ready);
}

base::Status ZImageRuntime::StopModel(const base::Context&, const std::string& model_name) {
  sd_cpp::ImageServersStop stop = servers_.Write([&](auto& map) {
    sd_cpp::ImageServersStop r = sd_cpp::StopImageServersLocked(map, model_name, zimageExecutableAbs(), logr());
    return r;
  });
  // When there was nothing to stop, status and pids stay as they were. Otherwise the runtime
  // counts as stopped only once its last server is gone; until then just the pids shrink.
  if (!stop.found) return base::Ok();
  if (stop.empty) {
    SetStatus(kRunStatusStopped);
    SetPids({});
  } else {
    SetPids(std::move(stop.pids));
  }
  return base::Ok();
}

base::Status ZImageRuntime::Uninstall(const base::Context& ctx) {
  (void)StopModel(ctx, "");
  // The servers are stopped first, so that none still runs from the package when it is removed.
  // The result above can be dropped because StopModel returns Ok on every path.
  return BaseRuntime::Uninstall(ctx);
}

base::Status ZImageRuntime::CheckHealth() {
  ServersHealth health = servers_.CheckHealth(kNameZImageOv, [](const std::string&, const auto& slot) -> std::optional<base::Status> {
    // The process is checked before the port, since another program could be listening on the port
    // of a dead server.
    if (RuntimeProcessExited(slot.process)) return base::Err("zimage-api process exited");
    // Each probe has a context of its own with a three-second limit, so a hanging connection
    // cannot hold up the check.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(3));
    return CheckTCPPort(ctx, slot.info.Port);
  });
  SetLastHealthCheck(health.now);
  // With no server to probe, the run status is left untouched.
  if (health.probed) SetStatus(health.status ? kRunStatusRunning : kRunStatusError);
  return health.status;
}

base::Result<std::vector<ModelInfo>> ZImageRuntime::ListModels(const base::Context& ctx, const ModelFilter& filter) {
  auto models = BaseRuntime::ListModels(ctx, filter);
  // Lays the records of the started servers over the base list; a failed listing is passed on as
  // it is.
  if (models) servers_.Overlay(*models);
  return models;
}

base::Status ZImageRuntime::Start(const base::Context&) { return base::Ok(); }
base::Status ZImageRuntime::Stop(const base::Context&) { return base::Ok(); }

base::Result<std::vector<ImageResult>> ZImageRuntime::ImageToImage(const base::Context&, int,
                                                                   const ImageToImageParams&) {
  return base::Err("image-to-image not supported by this runtime");
}

base::Result<std::vector<ImageResult>> ZImageRuntime::EditImage(const base::Context&, int, const ImageEditParams&) {
  return base::Err("image editing not supported by this runtime");
}

base::Result<std::vector<ImageResult>> ZImageRuntime::GenerateImage(const base::Context& ctx, int port,
                                                                    const ImageGenerationParams& params) {
  // Each side falls back by itself: "abcx640" gives 512 by 640. A size that does not split into
  // exactly two parts, such as "1x2x3", leaves both at 512.
  int width = 512, height = 512;
  if (!params.Size.empty()) {
    std::vector<std::string> parts = base::Split(params.Size, "x");
    if (parts.size() == 2) {
      if (auto v = base::ParseInt<int>(parts[0])) width = *v;
      if (auto v = base::ParseInt<int>(parts[1])) height = *v;
    }
  }
  const int steps = params.Steps < 1 ? 9 : params.Steps;
  const std::string model = modelNameForPort(port);
  const std::string request_id(base::TrimSpace(params.RequestID));
  progress_->BeginGeneration(model, request_id, steps);
  // Closes the generation on every way out, after the last event has been sent. It holds
  // references, so model and request_id must be declared before it.
  struct End {
    sd_cpp::ImageProgressHub& hub;
    const std::string& model;
    const std::string& id;
    ~End() { hub.EndGeneration(model, id); }
  } end{*progress_, model, request_id};

  ImageGenerationProgressEvent ev;
  ev.ModelName = model;
  ev.RequestID = request_id;
  ev.Phase = std::string(sd_cpp::kPhaseGenerationStart);
  ev.Total = steps;
  ev.Message = "generation started";
  progress_->EmitProgress(ev);

  base::OrderedJson body;
  body["prompt"] = params.Prompt;
  body["height"] = height;
  body["width"] = width;
  body["num_inference_steps"] = steps;
  // A seed of 0 is sent. An unset or negative one is left out of the body, and the choice is the
  // server's.
  if (params.SeedSet && params.Seed >= 0) body["seed"] = params.Seed;

  // The server cannot abandon a generation: a caller that gives up stops it.
  auto stop_server = [&] {
    if (!model.empty()) (void)StopModel(base::Context(), model);
  };
  net::Client client(net::ClientOptions{.timeout = timings().generate_timeout});
  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/generate/url", port);
  req.header.Set("Content-Type", "application/json");
  req.body = base::EncodeJSON(body);
  auto resp = client.Do(ctx, req);
  if (!resp) {
    if (Canceled(ctx, resp.error())) stop_server();
    progress_->EmitGenerationError(model, request_id, steps, &resp.error());
    return base::WrapErr(resp.error(), "failed to connect to backend: {}");
  }
  if (resp->status != 200) {
    base::Error err(fmt::format("backend returned status {}: {}", resp->status, resp->body));
    progress_->EmitGenerationError(model, request_id, steps, &err);
    return base::Err(err);
  }
  auto answer = base::ParseJSON(resp->body);
  // Valid JSON such as [] is turned into a decoding error here, so the lookups below always have
  // an object.
  if (answer && !answer->is_object()) answer = base::Err("json: the answer is no object");
  if (!answer) {
    // A parsing error carries no sign of cancellation, so only the context is asked.
    if (ctx.Done()) stop_server();
    progress_->EmitGenerationError(model, request_id, steps, &answer.error());
    return base::WrapErr(answer.error(), "failed to decode backend response: {}");
  }
  // The caller may give up just as the answer arrives. The image is then dropped and the server
  // stopped; this is the one failing exit that sends no error event of its own.
  if (ctx.Done()) {
    stop_server();
    return tl::unexpected(ctx.Err().error());
  }
  // An answer without "success" counts as failed, and without "message" the error text ends after
  // the colon. A success without "image_url" returns an empty address.
  if (base::GetBool(*answer, "success").value_or(false)) {
    ev.Phase = std::string(sd_cpp::kPhaseGenerationComplete);
    ev.Progress = 100;
    ev.Current = steps;
    ev.Total = steps;
    ev.Message = "generation complete";
    progress_->EmitProgress(ev);
    return std::vector<ImageResult>{ImageResult{base::GetString(*answer, "image_url").value_or(""), ""}};
  }
  base::Error err(fmt::format("generation failed: {}", base::GetString(*answer, "message").value_or("")));
  progress_->EmitGenerationError(model, request_id, steps, &err);
  return base::Err(err);
}

RuntimeBuilder ZImageRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<ZImageRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::zimage
