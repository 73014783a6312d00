/*
 * Runs a child process beside a waiter thread that blocks until the child ends and then records
 * the exit under exit_mu_. WaitReady sleeps on exit_cv_ between polls, and the waiter, Wake and
 * the end of the context all notify it, so none of them has to wait out a step. The waiter ends in
 * one of two ways: StopWaiter cancels it and leaves the child alone, while KillAndWait ends the
 * child and lets the waiter collect it. The free functions at the end tell whether a port answers
 * and whether a given process is the one listening on it.
 */
#include "runtime/server/server_child.h"

#include "base/text/number.h"
#include "base/text/text.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"

#include <filesystem>
#include <fstream>
#include <set>

namespace brindell::runtime {

namespace fs = std::filesystem;

base::Result<std::unique_ptr<ServerChild>> ServerChild::Start(ServerChildSpec spec) {
  std::unique_ptr<ServerChild> child(new ServerChild());
  platform::StartOptions opts;
  opts.executable = spec.executable;
  opts.args = std::move(spec.args);
  opts.dir = spec.dir;
  if (!spec.inherit_env) opts.env = std::move(spec.env);
  if (spec.std_out) opts.std_out = platform::Stdio::Writer(std::move(spec.std_out));
  if (spec.std_err) opts.std_err = platform::Stdio::Writer(std::move(spec.std_err));
  auto proc = platform::StartProcess(std::move(opts));
  if (!proc) return tl::unexpected(proc.error());
  child->proc_ = std::move(*proc);

  auto [waiter_ctx, cancel] = base::WithCancel(base::Context());
  child->cancel_waiter_ = cancel;
  // The thread keeps a plain pointer: the object lives on the heap and stays put when the
  // unique_ptr is moved to the caller, and the destructor joins the thread before the members go.
  ServerChild* self = child.get();
  child->waiter_ = std::jthread([self, waiter_ctx = waiter_ctx] {
    auto st = self->proc_->Wait(waiter_ctx);
    std::lock_guard lock(self->exit_mu_);
    // A wait that was canceled or failed records nothing, so exited_ stays false and Exit() stays
    // empty.
    if (st) {
      self->exited_ = true;
      self->exit_ = *st;
    }
    self->exit_cv_.notify_all();
  });
  return child;
}

ServerChild::~ServerChild() { StopWaiter(); }

void ServerChild::StopWaiter() {
  cancel_waiter_();
  if (waiter_.joinable()) waiter_.join();
}

ServerChild::Outcome ServerChild::WaitReady(const base::Context& ctx, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds step, const std::function<bool()>& ready,
                                            const std::function<base::Status()>& check, base::Error* failure,
                                            bool poll_at_once) {
  // The lock is taken before notifying so that the signal cannot fall between the predicate's look
  // at ctx.Done() and the start of the sleep, where it would be lost for a whole step.
  std::uint64_t cb = ctx.OnDone([this] {
    std::lock_guard lock(exit_mu_);
    exit_cv_.notify_all();
  });
  // Takes the callback back on every return path, since it holds this and ctx may outlive the
  // wait.
  struct Unregister {
    const base::Context& ctx;
    std::uint64_t id;
    ~Unregister() { ctx.RemoveCallback(id); }
  } unregister{ctx, cb};

  const auto begin = std::chrono::steady_clock::now();
  // The limit is looked at only before each round, so a slow ready() or a long step can carry the
  // call past it, and a limit of zero gives kTimedOut without a poll.
  for (bool first = poll_at_once; std::chrono::steady_clock::now() - begin < limit; first = false) {
    {
      std::unique_lock lock(exit_mu_);
      if (!first) exit_cv_.wait_for(lock, step, [&] { return exited_ || woken_ || ctx.Done(); });
      // Cleared under the lock before ready() is asked. A Wake that arrives while ready() runs
      // sets it again, and the next wait then returns at once.
      woken_ = false;
      // The exit is tested before the context and ready(), so a child that has ended is reported
      // as such even when ctx is done too.
      if (exited_) return Outcome::kExited;
    }
    if (ctx.Done()) return Outcome::kCanceled;
    // Running() is asked after ready(), so a child that died while the question was being answered
    // does not count as ready; unless check fails first, a later round reports its exit.
    if (ready() && proc_->Running()) return Outcome::kReady;
    if (check) {
      if (auto st = check(); !st) {
        if (failure) *failure = st.error();
        return Outcome::kFailed;
      }
    }
  }
  return Outcome::kTimedOut;
}

void ServerChild::Wake() {
  std::lock_guard lock(exit_mu_);
  woken_ = true;
  exit_cv_.notify_all();
}

std::optional<platform::ExitStatus> ServerChild::Exit() const {
  std::lock_guard lock(exit_mu_);
  return exit_;
}

// The waiter is not canceled here: its Wait has to return the exit status so that Exit() has a
// value after the join. A second call finds the thread already joined.
void ServerChild::KillAndWait() {
  platform::KillProcessTree(proc_->pid());
  (void)proc_->Kill();
  proc_->CloseJob();
  // The waiter ends by itself once the killed child is collected.
  if (waiter_.joinable()) waiter_.join();
}

// The waiter is stopped before it sees an exit, so for a child still running here Exit() stays
// empty from then on.
std::shared_ptr<platform::Process> ServerChild::Release() {
  StopWaiter();
  return proc_;
}

bool LocalPortAccepts(int port, std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), timeout);
  return CheckTCPPort(ctx, port).has_value();
}

namespace {

// The inodes of listening TCP sockets on port in one of the kernel's tables;
// false when the table cannot be read.
bool ListenerInodes(const char* table, int port, std::set<std::string>* out) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::vector<std::string_view> f = base::Fields(line);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != "0A") continue;
    // The port follows the last colon in hexadecimal: ":1F90" is 8080.
    std::size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    auto p = base::ParseInt<int>(f[1].substr(colon + 1), 16);
    if (p && *p == port) out->insert(std::string(f[9]));
  }
  return true;
}

}  // namespace

bool PortListenerOwnedBy(pid_t pid, int port) {
  std::set<std::string> inodes;
  bool v4 = ListenerInodes("/proc/net/tcp", port, &inodes);
  bool v6 = ListenerInodes("/proc/net/tcp6", port, &inodes);
  // One readable table is enough to judge by; with both unreadable there is no evidence against
  // the child.
  if (!v4 && !v6) return true;
  if (inodes.empty()) return false;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from ec, so that a descriptor closed between the listing and this read is skipped
    // without ending the loop.
    std::error_code rec;
    std::string target = fs::read_symlink(it->path(), rec).string();
    if (rec || !base::HasPrefix(target, "socket:[")) continue;
    // Strips "socket:[" (8 characters) and the closing bracket: "socket:[12345]" has 14
    // characters, and 14 - 9 leaves the 5 of "12345".
    if (inodes.count(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

}  // namespace brindell::runtime
