// Command sessions: the start, the ring of output lines, input and the end.
#include "service/work/octool/session.h"

#include "base/crypto.h"
#include "base/text.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brindell::service::work::octool {

namespace {

// Writes all of data to a non-blocking fd while still_running() holds. A
// command that closed its input must not kill us with SIGPIPE.
base::Status WriteAllInput(int fd, std::string_view data, const std::function<bool()>& still_running) {
  // SIGPIPE is blocked for this thread only. A write to a pipe nobody reads then fails with EPIPE,
  // leaving the signal pending, and the error return below reports it.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  struct Restore {
    sigset_t pipe_set, old;
    ~Restore() {
      // If the caller already had SIGPIPE blocked, a pending one may be its own and is left alone.
      // Otherwise it must be consumed before the old mask returns, since unblocking would deliver
      // it.
      if (!sigismember(&old, SIGPIPE)) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  } restore{pipe_set, old};
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The pipe is full. Asking again on every round, at most about 100 ms apart, keeps a command
      // that never reads its input from holding the writer after it has ended.
      if (!still_running()) return base::Err("session is not running");
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return base::Err(base::ErrnoError("write", errno));
  }
  return {};
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

void to_json(nlohmann::json& j, const processSession& s) {
  j = nlohmann::json{{"sessionId", s.SessionID}, {"command", s.Command}, {"status", s.Status},
                     {"startedAt", s.StartedAt}};
  if (!s.DoneAt.empty()) j["doneAt"] = s.DoneAt;
  if (s.ExitCode) j["exitCode"] = *s.ExitCode;
}

session::session(std::string id, std::string command, std::function<std::string(const std::string&)> redact,
                 int maxLines, base::Time started)
    : id_(std::move(id)),
      command_(std::move(command)),
      redact_(std::move(redact)),
      maxLines_(maxLines),
      started_(started),
      clock_([] { return base::Time::Now(); }) {}

base::Result<std::shared_ptr<session>> session::Start(sessionStart start) {
  // An empty clock falls back to the real time. The same clock stamps both the start and the end.
  auto clock = start.clock ? start.clock : [] { return base::Time::Now(); };
  auto s = std::make_shared<session>(base::NewUUID(), start.command, std::move(start.redact), start.maxLines, clock());
  s->clock_ = clock;
  // Derived from no caller: the command outlives the tool call that started it.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), start.timeout);
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  // The sink and the waiter hold a plain pointer, because a shared one held by the session's own
  // readers would keep it alive for good. The destructor therefore has to join the waiter and stop
  // the readers.
  session* raw = s.get();
  auto sink = [raw](std::string_view chunk) { raw->appendOutput(chunk); };

  if (start.pty) {
    platform::PtyOptions o;
    o.executable = ShellPath();
    o.args = ShellArgs(start.command);
    o.env = std::move(start.env);
    o.dir = start.workdir;
    auto pty = platform::StartPty(o);
    if (!pty) {
      cancel();
      return tl::unexpected(pty.error());
    }
    s->pty_ = std::move(*pty);
    s->input_fd_ = s->pty_->master();
    // Non-blocking mode belongs to the open terminal, not to one direction, so reads from the
    // master can return EAGAIN as well.
    SetNonBlocking(s->input_fd_);
    s->readers_.push_back(std::make_unique<OutputReader>(s->pty_->master(), sink));
  } else {
    platform::StartOptions o;
    o.executable = ShellPath();
    o.args = ShellArgs(start.command);
    o.env = std::move(start.env);
    o.dir = start.workdir;
    o.std_in = platform::Stdio::Pipe();
    o.std_out = platform::Stdio::Pipe();
    o.std_err = platform::Stdio::Pipe();
    auto proc = platform::StartProcess(std::move(o));
    if (!proc) {
      cancel();
      return tl::unexpected(proc.error());
    }
    s->proc_ = *proc;
    s->stdin_ = s->proc_->TakeStdin();
    s->stdout_ = s->proc_->TakeStdout();
    s->stderr_ = s->proc_->TakeStderr();
    s->input_fd_ = s->stdin_.get();
    SetNonBlocking(s->input_fd_);
    // Both readers feed one line buffer, so stdout and stderr end up mixed in the order their
    // chunks arrive.
    s->readers_.push_back(std::make_unique<OutputReader>(s->stdout_.get(), sink));
    s->readers_.push_back(std::make_unique<OutputReader>(s->stderr_.get(), sink));
  }
  // Started last: Wait uses pty_, proc_ and readers_ without the lock, so they must be in place
  // before the thread runs.
  s->waiter_ = std::thread([raw] { raw->Wait(); });
  return s;
}

session::~session() {
  // A session whose start failed has no waiter and nothing to end. Otherwise the child is killed
  // first, so that the join does not sit through the time-out or the grace period.
  if (waiter_.joinable()) {
    ForceEnd();
    cancel_();
    waiter_.join();
  }
  for (auto& r : readers_) r->Stop();
}

base::Result<platform::ExitStatus> session::WaitChild(const base::Context& ctx) {
  if (pty_) return pty_->Wait(ctx);
  return proc_->Wait(ctx);
}

void session::ForceEnd() {
  if (pty_) {
    (void)pty_->SignalGroup(SIGKILL);
  } else if (proc_) {
    proc_->CloseJob();
  }
}

// The waiter: the exit, the readers' last output, the end of the group.
void session::Wait() {
  auto status = WaitChild(ctx_);
  if (!status) {
    // The time-out passed or kill cancelled: the whole group ends.
    {
      std::lock_guard lock(mu_);
      endedByUs_ = true;
    }
    if (pty_) {
      (void)pty_->SignalGroup(SIGTERM);
    } else {
      (void)proc_->SignalGroup(SIGTERM);
    }
    // ctx_ has already ended here and would make this wait return at once, so the grace period
    // gets a context of its own.
    auto [grace_ctx, grace_cancel] = base::WithTimeout(base::Context(), kKillGrace);
    status = WaitChild(grace_ctx);
    grace_cancel();
    if (!status) {
      ForceEnd();
      status = WaitChild(base::Context());
    }
  }
  // The child is gone, but its last output may still be in the pipes. One deadline covers all
  // readers together, so two slow ones do not double the delay.
  auto drain_until = std::chrono::steady_clock::now() + kOutputDrainLimit;
  for (auto& r : readers_) r->WaitFinished(drain_until);
  // Stays -1 when even the last wait gave no status.
  int code = -1;
  {
    std::lock_guard lock(mu_);
    if (status) code = CommandExitCode(*status, endedByUs_);
  }
  // Done is announced only after the drain, so whoever sees the session as exited normally finds
  // its last output there too.
  markDone(code, clock_());
  cancel_();
  // The group ends with its shell; that also frees readers a grandchild kept waiting.
  ForceEnd();
  for (auto& r : readers_) r->Stop();
}

bool session::running() {
  std::lock_guard lock(mu_);
  return finished_.IsZero();
}

base::Time session::doneAt() {
  std::lock_guard lock(mu_);
  return finished_;
}

void session::markDone(int exitCode, base::Time now) {
  {
    std::lock_guard lock(mu_);
    // The first end wins; a later call changes neither the code nor the time.
    if (!finished_.IsZero()) return;
    // poll hands out complete lines only, so a last line without a newline has to become one here.
    if (!partial_.empty()) {
      lines_.push_back(std::move(partial_));
      partial_.clear();
    }
    exitCode_ = exitCode;
    finished_ = now;
  }
  cv_.notify_all();
}

// Splits chunks into lines and carries the unfinished rest over in partial_. With "x" carried
// over, the chunk "ab\ncd" completes the line "xab" and leaves "cd".
void session::appendOutput(std::string_view text) {
  std::lock_guard lock(mu_);
  std::string_view rest = text;
  while (true) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(rest);
      break;
    }
    std::string line = std::move(partial_);
    partial_.clear();
    line.append(rest.substr(0, nl));
    // A "\r\n" pair may arrive split across two pieces.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
    rest.remove_prefix(nl + 1);
  }
  if (maxLines_ > 0 && lines_.size() > static_cast<std::size_t>(maxLines_)) {
    std::size_t drop = lines_.size() - static_cast<std::size_t>(maxLines_);
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(drop));
    lineBase_ += static_cast<std::int64_t>(drop);
    if (pollCursor_ < lineBase_) pollCursor_ = lineBase_;
  }
}

// The caller holds mu_.
std::string session::JoinLocked(std::size_t from) const {
  std::string out;
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (i > from) out += '\n';
    out += lines_[i];
  }
  return out;
}

// Callers run this after releasing mu_, so a slow redaction does not hold up the readers.
std::string session::Redact(std::string text) const {
  if (text.empty() || !redact_) return text;
  return redact_(text);
}

// n counts complete lines and the unfinished one comes on top: with lines a, b, c and "d" pending,
// n = 2 gives b, c and d.
std::string session::tail(int n) {
  if (n <= 0) return "";
  std::string text;
  {
    std::lock_guard lock(mu_);
    std::size_t count = static_cast<std::size_t>(n);
    text = JoinLocked(lines_.size() > count ? lines_.size() - count : 0);
    if (!partial_.empty()) {
      if (!text.empty()) text += '\n';
      text += partial_;
    }
  }
  return Redact(std::move(text));
}

std::pair<std::string, int> session::allOutput() {
  std::string text;
  int code = 0;
  {
    std::lock_guard lock(mu_);
    text = JoinLocked(0);
    if (!partial_.empty()) {
      if (!text.empty()) text += '\n';
      text += partial_;
    }
    code = exitCode_;
  }
  return {Redact(std::move(text)), code};
}

processSession session::snapshot() {
  std::lock_guard lock(mu_);
  processSession s;
  s.SessionID = id_;
  s.Command = command_;
  s.StartedAt = started_.Local().FormatRFC3339();
  if (finished_.IsZero()) {
    s.Status = "running";
  } else {
    s.Status = "exited";
    s.DoneAt = finished_.Local().FormatRFC3339();
    s.ExitCode = exitCode_;
  }
  return s;
}

pollResult session::poll(std::optional<int> limit) {
  pollResult r;
  {
    std::lock_guard lock(mu_);
    if (pollCursor_ < lineBase_) pollCursor_ = lineBase_;
    std::int64_t end = lineBase_ + static_cast<std::int64_t>(lines_.size());
    if (limit && *limit > 0 && pollCursor_ + *limit < end) end = pollCursor_ + *limit;
    for (std::int64_t i = pollCursor_; i < end; ++i) {
      if (i > pollCursor_) r.Output += '\n';
      r.Output += lines_[static_cast<std::size_t>(i - lineBase_)];
    }
    // An Offset above the previous call's NextOffset tells the caller that lines in between were
    // dropped.
    r.Offset = pollCursor_;
    r.NextOffset = end;
    pollCursor_ = end;
    if (finished_.IsZero()) {
      r.Status = "running";
    } else {
      // With a limit, "exited" can come while lines are still left to poll.
      r.Status = "exited";
      r.ExitCode = exitCode_;
    }
  }
  r.Output = Redact(std::move(r.Output));
  return r;
}

base::Status session::write(const std::string& text, bool appendNewline) {
  if (text.empty() && !appendNewline) return {};
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (!finished_.IsZero()) return base::Err("session is not running");
    fd = input_fd_;
  }
  if (fd < 0) return base::Err("stdin is not available");
  std::string data = text;
  if (appendNewline) data += '\n';
  // mu_ must be free here: running() takes it, and the readers need it to keep draining a command
  // that blocks on its output before reading input.
  return WriteAllInput(fd, data, [this] { return running(); });
}

base::Status session::kill(std::chrono::milliseconds grace) {
  if (!proc_ && !pty_) return {};
  if (!running()) return {};
  // Ending the context wakes the waiter, which sends SIGTERM and does the rest. If grace runs out
  // first the group is killed, and this returns without waiting for the session to be marked done.
  cancel_();
  if (waitDone(base::Context(), grace)) return {};
  ForceEnd();
  return {};
}

bool session::waitDone(const base::Context& ctx, std::chrono::milliseconds d) {
  // The context is looked at every 50 ms rather than through a callback,
  // which could still be running when this session is gone.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu_);
  while (finished_.IsZero() && !ctx.Done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // With d = 120 ms and no notification, the waits end at about 50, 100 and 120 ms. An early
    // wake-up just goes round the loop again.
    cv_.wait_until(lock, std::min(deadline, now + kSlice));
  }
  // Judged by the session's state, so an end that coincides with the deadline or a cancelled
  // context still counts as done.
  return !finished_.IsZero();
}

}  // namespace brindell::service::work::octool
