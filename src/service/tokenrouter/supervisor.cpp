/*
 * Runs one router process and keeps a record of it, guarded by mu_. EnsureRunning resolves the
 * executable, clears the port, starts the child and waits for a healthy answer, then starts a
 * thread that pings the child and restarts it after repeated failures. A wait task per child
 * clears the record when that child exits. Stop and the destructor set stopped_ and join the
 * supervising thread before they kill the child, because that thread could otherwise start a new
 * one behind them. A health answer counts only together with a check that the recorded pid owns
 * the port.
 */
#include "service/tokenrouter/supervisor.h"

#include "base/file.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/server/server_child.h"
#include "service/tokenrouter/resolve.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace brindell::service::tokenrouter {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPingTimeout = 2s;
constexpr auto kReadyPingTimeout = 1s;
constexpr auto kAdminTimeout = 3s;
constexpr auto kReclaimPingTimeout = 400ms;
constexpr auto kReclaimPause = 150ms;
constexpr auto kStopPingTimeout = 500ms;
constexpr auto kStopPause = 200ms;
// One slow answer must not cost a restart. With the default tick of 5 s, the first two failed
// pings are only counted and the third, about 10 s after the first, brings the restart.
constexpr int kFailuresBeforeRestart = 3;

}  // namespace

// Built on first use and shared from then on; the language runs that construction once even when
// threads race for it. With no redirects followed, an answer cannot send a request on to another
// host.
net::Client& LoopbackClient() {
  // Loopback only: no proxy may stand between us and the child.
  static net::Client client(net::ClientOptions{.connect_timeout = 2s, .max_redirects = 0, .proxy = "none"});
  return client;
}

base::OrderedJson ToJSON(const ServiceStatus& s) {
  base::OrderedJson j;
  j["state"] = s.State;
  j["base_url"] = s.BaseURL;
  j["home_dir"] = s.HomeDir;
  if (!s.ExePath.empty()) j["exe_path"] = s.ExePath;
  if (s.PID != 0) j["pid"] = s.PID;
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  j["healthy"] = s.Healthy;
  return j;
}

Supervisor::Supervisor(std::string data_dir, std::string home_dir, int port, std::shared_ptr<logger::Logger> log,
                       Timings t)
    : dataDir_(std::move(data_dir)),
      homeDir_(std::move(home_dir)),
      port_(port),
      baseURL_(fmt::format("http://{}:{}", "127.0.0.1", port_)),
      logger_(std::move(log)),
      timings_(t) {
  // life_ spans all the children and is cancelled only in the destructor, while each supervising
  // thread gets a context of its own.
  std::tie(life_, endLife_) = base::WithCancel(base::Context());
}

// The order matters: the supervising thread is joined first so that it cannot spawn a child after
// killOwned, and life_ ends last to release wait tasks still blocked on a process. waiters_ is the
// last member declared, so it is destroyed before the mutex and the record those tasks use.
Supervisor::~Supervisor() {
  stopped_ = true;
  {
    std::lock_guard lock(supMu_);
    if (cancelSup_) (*cancelSup_)();
  }
  if (supThread_.joinable()) supThread_.join();
  killOwned();
  endLife_();
}

// ---- the child ----

base::Status Supervisor::spawnServe(const std::string& exe) {
  // Starts the child and records it, but does not wait for it to answer; callers follow with
  // waitHealthy. An error means that nothing was started and the old record still stands.
  platform::StartOptions opts;
  opts.executable = exe;
  opts.args = {"--home", homeDir_, "--port", std::to_string(port_), "__serve"};
  opts.dir = fs::path(exe).parent_path();
  // The default start is a job child: its own process group, a death
  // signal when we die, and the whole group killed when the job closes.
  auto proc = platform::StartProcess(std::move(opts));
  if (!proc) return base::WrapErr(proc.error(), "start token-router: {}");
  std::shared_ptr<platform::Process> previous;
  {
    std::lock_guard lock(mu_);
    // Handle and pid change under one lock, so no reader pairs the new process with the old pid.
    previous = std::exchange(cmd_, *proc);
    pid_ = (*proc)->pid();
  }
  // Whatever still runs in the previous child's job ends with it.
  if (previous) previous->CloseJob();
  auto child = *proc;
  // The task holds its own reference to the process, so the handle outlives a swap of cmd_. If the
  // task cannot start, the child still runs and the call succeeds; its exit then shows only
  // through failed pings.
  if (auto st = waiters_.Spawn([this, child] { waitChild(child); }); !st) {
    logger_->Warn("token-router wait task failed to start", {{"err", st.error().message()}});
  }
  return base::Ok();
}

// Blocks until the child exits or life_ ends. The record is compared by handle and not by pid,
// since the system may reuse a pid. Once killOwned or Stop has taken the child out, cmd_ no longer
// matches and closing the job is left to killTaken.
void Supervisor::waitChild(std::shared_ptr<platform::Process> proc) {
  if (!proc->Wait(life_)) return;
  std::lock_guard lock(mu_);
  if (cmd_ != proc) return;  // an older child: a newer one is recorded now
  cmd_.reset();
  pid_ = 0;
  proc->CloseJob();
  // An exit that Stop asked for is no crash. A child that dies while still "starting" is left to
  // the caller in waitHealthy, which reports the failure.
  if (!stopped_ && state_ == kStateRunning) state_ = kStateCrashed;
}

// Takes the child out of the record first and kills it with mu_ released, so readers are not held
// up. With the record already empty, killTaken gets null and 0 and does nothing.
void Supervisor::killOwned() {
  std::shared_ptr<platform::Process> proc;
  pid_t pid = 0;
  {
    std::lock_guard lock(mu_);
    proc = std::exchange(cmd_, nullptr);
    pid = std::exchange(pid_, 0);
  }
  killTaken(proc, pid);
}

void Supervisor::killTaken(const std::shared_ptr<platform::Process>& proc, pid_t pid) {
  if (pid > 0) platform::KillProcessTree(pid);
  if (proc) {
    (void)proc->Kill();
    proc->CloseJob();
  }
}

// A best-effort sweep: a failure is logged and the caller goes on. The blank check matters because
// Stop may have no path to give.
void Supervisor::terminateByImagePath(const std::string& exe) {
  if (base::IsBlank(exe)) return;
  std::vector<pid_t> ended;
  if (auto st = platform::TerminateOwnProcessesWithImagePath(base::TrimmedCopy(exe), {}, &ended); !st) {
    logger_->Warn("token-router process sweep failed", {{"err", st.error().message()}});
  }
  for (pid_t p : ended) logger_->Info("terminated token-router process", {{"pid", static_cast<std::int64_t>(p)}});
}

// Call this only after the router has been ended, as both places in EnsureRunning do. With the
// error_code overload a file that is absent or cannot be removed raises nothing, and only a real
// removal is logged.
void Supervisor::forceRemoveGatewayPid() {
  const fs::path p = fs::path(homeDir_) / kGatewayPidFile;
  std::error_code ec;
  if (fs::remove(p, ec)) logger_->Info("removed token-router gateway.pid", {{"path", p.string()}});
}

// ---- health and admin ----

std::chrono::milliseconds BoundedTimeout(const base::Context& ctx, std::chrono::milliseconds timeout) {
  auto deadline = ctx.Deadline();
  if (!deadline) return timeout;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
  // With 3000 ms asked and 1200 ms left the result is 1200. A deadline passed 50 ms ago gives -50,
  // which is raised to 1, so the request still gets a positive time-out. timeout itself must be at
  // least 1 ms, as std::clamp needs ordered bounds.
  return std::clamp(left, std::chrono::milliseconds(1), timeout);
}

base::Status Supervisor::pingHealth(std::chrono::milliseconds timeout, const base::Context& ctx) const {
  net::ClientRequest req;
  req.url = baseURL_ + "/health";
  req.timeout = BoundedTimeout(ctx, timeout);
  auto resp = LoopbackClient().Do(ctx, req, 1u << 20);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status != 200) return base::Err("health status {}", resp->status);
  return base::Ok();
}

bool Supervisor::ownHealthy(pid_t pid, std::chrono::milliseconds timeout, const base::Context& ctx) const {
  // A stranger on our port (another user's router, any program) answers for
  // nobody: it must never be taken for our child, nor be sent its setup.
  return pid > 0 && pingHealth(timeout, ctx) && runtime::PortListenerOwnedBy(pid, port_);
}

bool Supervisor::ChildHealthy(std::chrono::milliseconds timeout, const base::Context& ctx) {
  pid_t pid;
  {
    // The pid is copied and the lock dropped before the ping, which can last the whole timeout. A
    // pid without a handle counts as no child.
    std::lock_guard lock(mu_);
    pid = cmd_ ? pid_ : 0;
  }
  return ownHealthy(pid, timeout, ctx);
}

// Probes before it waits, so a child that is ready at once costs no poll interval, and even an
// ended ctx gets one probe. If the child exits meanwhile, the pid reads as 0 and the loop goes on
// without pings until ctx ends.
base::Status Supervisor::waitHealthy(const base::Context& ctx) {
  while (true) {
    if (ChildHealthy(kReadyPingTimeout)) return base::Ok();
    if (ctx.WaitFor(timings_.ready_poll)) return base::WrapErr(ctx.Err().error(), "token-router health wait: {}");
  }
}

base::Status Supervisor::PostJSON(const std::string& path, const nlohmann::json* body,
                                  std::chrono::milliseconds timeout, const base::Context& ctx) const {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  net::ClientRequest req;
  req.method = "POST";
  req.url = baseURL_ + path;
  req.header.Set("Content-Type", "application/json");
  // dump() throws on a string that is not valid UTF-8; here that becomes an ordinary error, and
  // nothing is sent.
  try {
    req.body = body ? body->dump() : "{}";
  } catch (const nlohmann::json::exception& e) {
    return base::Err("{}", e.what());
  }
  req.timeout = BoundedTimeout(ctx, timeout);
  auto resp = LoopbackClient().Do(ctx, req, 1u << 20);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status >= 300) return base::Err("POST {} status {}", path, resp->status);
  return base::Ok();
}

// Checks who owns the port without sending a request, so it is cheaper than ChildHealthy but says
// nothing about health.
base::Status Supervisor::OwnListener() {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    pid = cmd_ ? pid_ : 0;
  }
  if (pid <= 0 || !runtime::PortListenerOwnedBy(pid, port_)) return base::Err("token-router not healthy");
  return base::Ok();
}

// Sets both fields under one lock, so that Status never shows a new state with the error of an old
// one.
void Supervisor::setState(const StatusState& state, const std::string& last_error) {
  std::lock_guard lock(mu_);
  state_ = state;
  lastError_ = last_error;
}

// ---- starting ----

base::Status Supervisor::EnsureRunning(const base::Context& ctx) {
  // Undoes an earlier Stop; left true, it would end the new supervising thread at its first tick
  // and hide crashes from waitChild.
  stopped_ = false;
  auto exe = ResolveExecutable(dataDir_);
  if (!exe) {
    std::lock_guard lock(mu_);
    state_ = kStateExeMissing;
    lastError_ = exe.error().message();
    exePath_.clear();
    return tl::unexpected(exe.error());
  }
  if (auto st = base::MakeDirs(homeDir_, 0755); !st) return base::WrapErr(st.error(), "create token-router home: {}");

  pid_t owned_pid = 0;
  {
    std::lock_guard lock(mu_);
    exePath_ = *exe;
    if (pid_ >= 1 && cmd_) owned_pid = pid_;
  }

  bool ready = false;
  if (ownHealthy(owned_pid, kPingTimeout)) {
    setState(kStateRunning, "");
    ready = true;
  } else if (pingHealth(kPingTimeout)) {
    // Someone answers on our port: most likely a router of ours left from an
    // earlier run. Ask it to go, then make sure.
    logger_->Info("token-router already listening but not owned; reclaiming");
    (void)PostJSON("/v1/admin/shutdown", nullptr, kAdminTimeout);
    terminateByImagePath(*exe);
    // Waits for the old listener to let go of the port, since the new child needs the same one.
    // The wait ends at the first failed ping, after reclaim_wait, or when ctx ends; the start goes
    // ahead in each case.
    const auto until = std::chrono::steady_clock::now() + timings_.reclaim_wait;
    while (std::chrono::steady_clock::now() < until && pingHealth(kReclaimPingTimeout)) {
      if (ctx.WaitFor(kReclaimPause)) break;
    }
  }

  if (!ready) {
    // Also ends an unhealthy child of ours.
    terminateByImagePath(*exe);
    forceRemoveGatewayPid();
    setState(kStateStarting, "");
    // A failed spawn returns before ensureSupervisor, so this call leaves no new thread behind to
    // retry it.
    if (auto st = spawnServe(*exe); !st) {
      setState(kStateCrashed, st.error().message());
      return st;
    }
    auto [wait_ctx, cancel] = base::WithTimeout(ctx, timings_.ready_deadline);
    auto healthy = waitHealthy(wait_ctx);
    cancel();
    if (!healthy) {
      logger_->Warn("token-router health wait failed; clearing lock and retrying",
                    {{"err", healthy.error().message()}});
      killOwned();
      terminateByImagePath(*exe);
      forceRemoveGatewayPid();
      if (auto st = spawnServe(*exe); !st) {
        setState(kStateCrashed, st.error().message());
        return st;
      }
      // The second try gets a full ready_deadline of its own: with the default 30 s, the two
      // health waits can take about 60 s together, unless ctx ends sooner.
      auto [retry_ctx, retry_cancel] = base::WithTimeout(ctx, timings_.ready_deadline);
      healthy = waitHealthy(retry_ctx);
      retry_cancel();
      if (!healthy) {
        setState(kStateCrashed, healthy.error().message());
        return healthy;
      }
    }
    setState(kStateRunning, "");
  }
  ensureSupervisor();
  return base::Ok();
}

// ---- supervising ----

void Supervisor::ensureSupervisor() {
  std::lock_guard lock(supMu_);
  // The exchange makes repeated calls harmless: only the caller that turns the flag from false to
  // true starts a thread.
  if (supervising_.exchange(true)) return;
  // A supervisor that has just ended may still be on its way out.
  if (supThread_.joinable()) supThread_.join();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancelSup_ = cancel;
  supThread_ = std::thread([this, ctx] { supervise(ctx); });
}

void Supervisor::supervise(const base::Context& ctx) {
  auto backoff = timings_.backoff_start;
  int failures = 0;
  auto next_tick = std::chrono::steady_clock::now() + timings_.tick;
  auto waitTick = [&] {
    // Ticks keep to a fixed grid. If the tick at 15 s starts a restart that lasts until 33 s, the
    // tick due at 20 s fires at once, those at 25 s and 30 s are skipped, and the next is at 35 s.
    const bool ended = ctx.WaitUntil(next_tick);
    // Ticks that a long restart missed are dropped, as a ticker drops them.
    const auto now = std::chrono::steady_clock::now();
    while (next_tick <= now) next_tick += timings_.tick;
    return !ended && !stopped_;
  };
  while (waitTick()) {
    if (ChildHealthy(kPingTimeout)) {
      {
        std::lock_guard lock(mu_);
        if (state_ != kStateRunning) {
          state_ = kStateRunning;
          lastError_.clear();
        }
      }
      backoff = timings_.backoff_start;
      failures = 0;
      continue;
    }
    // The count is cleared only by a healthy child. After a failed restart it stays at three or
    // more, so the next failed tick restarts again without counting anew.
    if (++failures < kFailuresBeforeRestart) continue;
    logger_->Warn("token-router unhealthy; restarting",
                  {{"failures", static_cast<std::int64_t>(failures)}, {"backoff", base::FormatDuration(backoff)}});
    {
      std::lock_guard lock(mu_);
      state_ = kStateCrashed;
    }
    killOwned();
    // Stop cancels ctx, which cuts the back-off short and leaves the loop before another child is
    // spawned.
    if (ctx.WaitFor(backoff) || stopped_) break;
    auto exe = ResolveExecutable(dataDir_);
    if (!exe) {
      setState(kStateExeMissing, exe.error().message());
      continue;
    }
    if (auto st = spawnServe(*exe); !st) {
      std::lock_guard lock(mu_);
      lastError_ = st.error().message();
    } else {
      auto [wait_ctx, cancel] = base::WithTimeout(ctx, timings_.ready_deadline);
      auto healthy = waitHealthy(wait_ctx);
      cancel();
      if (healthy) {
        setState(kStateRunning, "");
        failures = 0;
      } else {
        std::lock_guard lock(mu_);
        lastError_ = healthy.error().message();
      }
    }
    // With the defaults the waits run 2, 4, 8, 16, 32 and then 60 s, as 64 is capped. A successful
    // restart doubles the wait too; the next healthy tick sets it back to the start.
    backoff = std::min(backoff * 2, timings_.backoff_max);
  }
  supervising_ = false;
}

// ---- stopping ----

base::Status Supervisor::Stop(const base::Context& ctx) {
  // Set before anything else, so that waitChild does not record the coming exit as a crash.
  stopped_ = true;
  std::thread sup;
  {
    std::lock_guard lock(supMu_);
    if (cancelSup_) (*cancelSup_)();
    cancelSup_.reset();
    // The thread is moved out and joined with supMu_ released. The join must come before the child
    // is taken, as a restart under way may still replace it.
    sup = std::move(supThread_);
  }
  if (sup.joinable()) sup.join();
  supervising_ = false;

  // Only our own child is asked to leave: whoever else listens on the port
  // (another user's router, another copy of this program's) is not ours to end.
  if (OwnListener()) (void)PostJSON("/v1/admin/shutdown", nullptr, kAdminTimeout);
  std::shared_ptr<platform::Process> proc;
  pid_t pid = 0;
  std::string exe;
  {
    std::lock_guard lock(mu_);
    proc = std::exchange(cmd_, nullptr);
    pid = std::exchange(pid_, 0);
    state_ = kStateStopped;
    exe = base::TrimmedCopy(exePath_);
  }
  // Give our child its chance to leave on its own.
  const auto until = std::chrono::steady_clock::now() + timings_.stop_wait;
  while (std::chrono::steady_clock::now() < until && ownHealthy(pid, kStopPingTimeout)) {
    if (ctx.WaitFor(kStopPause)) break;
  }
  killTaken(proc, pid);
  // No path is recorded when the last start found no executable or none was made. If resolving
  // fails as well, exe stays empty and the sweep does nothing.
  if (exe.empty()) {
    if (auto resolved = ResolveExecutable(dataDir_)) exe = *resolved;
  }
  terminateByImagePath(exe);
  return base::Ok();
}

ServiceStatus Supervisor::Status() {
  std::lock_guard lock(mu_);
  ServiceStatus s;
  s.State = state_;
  s.BaseURL = baseURL_;
  s.HomeDir = homeDir_;
  s.ExePath = exePath_;
  s.PID = static_cast<int>(pid_);
  s.LastError = lastError_;
  // Uses ownHealthy because ChildHealthy would lock mu_ again, and std::mutex is not recursive. In
  // any state but running no ping is sent.
  s.Healthy = state_ == kStateRunning && ownHealthy(cmd_ ? pid_ : 0, kPingTimeout);
  return s;
}

}  // namespace brindell::service::tokenrouter
