#include "app/process_manager.h"

#include "net/client/client.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>

namespace brindell::app {

void DoneSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool DoneSignal::Wait(const base::Context& ctx) const {
  std::unique_lock lock(mu_);
  // A context callback cannot take our lock safely from every thread, so the
  // wait wakes up now and then to look at the context.
  while (!raised_) {
    if (ctx.Done()) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

// Hands what is appended to path from offset on to the writer's ring until
// exited is raised (then reads once more and raises followed) or stop is
// requested.
void FollowLog(std::stop_token stop, std::string path, std::uintmax_t offset, std::shared_ptr<AppLogWriter> writer,
               std::shared_ptr<DoneSignal> exited, std::shared_ptr<DoneSignal> followed) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::mutex mu;
  std::condition_variable_any cv;
  char buf[16384];
  while (true) {
    bool last = exited->Raised();
    while (true) {
      in.read(buf, sizeof buf);
      std::streamsize n = in.gcount();
      if (n > 0) writer->Ingest(std::string_view(buf, static_cast<std::size_t>(n)));
      if (n < static_cast<std::streamsize>(sizeof buf)) break;
    }
    in.clear();  // at the end for now; the process may write more
    if (last) {
      followed->Raise();
      return;
    }
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; }) || stop.stop_requested()) return;
  }
}

}  // namespace

ProcessManager::~ProcessManager() {
  std::jthread waiter, follower;
  {
    std::lock_guard lock(mu_);
    stopWaiting_();
    waiter = std::move(waiter_);
    follower = std::move(follower_);
  }
}

base::Status ProcessManager::Start(const Command& cmd, std::function<void(int pid)> on_exit) {
  std::lock_guard lock(mu_);
  if (process_ && done_ && !done_->Raised()) {
    return tl::unexpected(base::Error(fmt::format("process already running (pid={})", pid_)));
  }
  platform::StartOptions opts;
  opts.executable = cmd.Path;
  opts.args = cmd.Args;
  opts.dir = cmd.Dir;
  opts.detached = true;
  std::string log_file = logWriter_ ? logWriter_->GetLogFilePath() : std::string();
  std::error_code ec;
  std::uintmax_t log_offset = log_file.empty() ? 0 : std::filesystem::file_size(log_file, ec);
  if (ec) log_file.clear();
  bool follow = false;
  auto sink_for = [&](const std::function<void(std::string_view)>& own, bool is_err) -> platform::Stdio {
    if (own) return platform::Stdio::Writer(own);
    if (!log_file.empty()) {
      follow = true;
      return is_err && !cmd.Stdout ? platform::Stdio::SameAsStdout() : platform::Stdio::File(log_file, true);
    }
    if (logWriter_) {
      // No log file is open: the ring still gets the output.
      auto w = logWriter_;
      return platform::Stdio::Writer([w](std::string_view b) { (void)w->Write(b); });
    }
    return platform::Stdio::Null();
  };
  opts.std_out = sink_for(cmd.Stdout, false);
  opts.std_err = sink_for(cmd.Stderr, true);
  auto proc = platform::StartProcess(std::move(opts));
  if (!proc) return tl::unexpected(base::Wrap(proc.error(), "failed to start process: {}"));

  // The previous process has ended (its done was raised), so these end soon.
  if (waiter_.joinable()) waiter_.join();
  if (follower_.joinable()) {
    follower_.request_stop();
    follower_.join();
  }
  process_ = *proc;
  pid_ = static_cast<int>(process_->pid());
  startTime_ = base::Time::Now();
  done_ = std::make_shared<DoneSignal>();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  waitCtx_ = ctx;
  stopWaiting_ = cancel;
  // done is raised only once the process's last output is in the ring, so
  // that whoever sees the process ended also sees everything it said.
  auto exited = std::make_shared<DoneSignal>();
  auto followed = std::make_shared<DoneSignal>();
  if (follow) {
    follower_ = std::jthread(FollowLog, log_file, log_offset, logWriter_, exited, followed);
  } else {
    followed->Raise();
  }
  waiter_ = std::jthread([p = process_, done = done_, ctx = waitCtx_, pid = pid_, exited, followed,
                          on_exit = std::move(on_exit)] {
    auto st = p->Wait(ctx);
    if (!st) return;  // we are going away; the process lives on
    exited->Raise();
    if (!followed->Wait(ctx)) return;
    done->Raise();
    if (on_exit) on_exit(pid);
  });
  return base::Ok();
}

base::Status ProcessManager::Stop(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!process_ || !done_ || done_->Raised()) return base::Ok();
  if (auto st = process_->Kill(); !st) {
    if (done_->Raised()) return base::Ok();
    return tl::unexpected(base::Wrap(st.error(), "failed to kill process (pid={}): {}", pid_));
  }
  if (!done_->Wait(ctx)) return ctx.Err();
  return base::Ok();
}

bool ProcessManager::IsAlive() const {
  std::lock_guard lock(mu_);
  return process_ && done_ && !done_->Raised();
}

int ProcessManager::GetPID() const {
  std::lock_guard lock(mu_);
  return pid_;
}

base::Time ProcessManager::GetStartTime() const {
  std::lock_guard lock(mu_);
  return startTime_;
}

std::shared_ptr<DoneSignal> ProcessManager::Wait() const {
  std::lock_guard lock(mu_);
  if (done_) return done_;
  auto raised = std::make_shared<DoneSignal>();
  raised->Raise();
  return raised;
}

void HealthChecker::SetURL(std::string url) {
  std::lock_guard lock(mu_);
  checkURL_ = std::move(url);
}

std::string HealthChecker::URL() const {
  std::lock_guard lock(mu_);
  return checkURL_;
}

base::Status HealthChecker::Check() const {
  if (process_ && !process_->IsAlive()) return tl::unexpected(base::Error("process is not running"));
  std::string url = URL();
  if (url.empty()) return base::Ok();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), timeout_);
  auto resp = net::DefaultClient().Get(ctx, url);
  cancel();
  if (!resp) return tl::unexpected(base::Wrap(resp.error(), "health check failed: {}"));
  if (resp->status < 200 || resp->status > 299) {
    return tl::unexpected(base::Error(fmt::format("health check returned status {}", resp->status)));
  }
  return base::Ok();
}

base::Status HealthChecker::WaitReady(const base::Context& ctx) const {
  while (true) {
    if (ctx.WaitFor(std::chrono::milliseconds(500))) {
      return tl::unexpected(base::Wrap(ctx.Err().error(), "wait ready timed out: {}"));
    }
    if (Check()) return base::Ok();
  }
}

}  // namespace brindell::app
