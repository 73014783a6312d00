// Command sessions: the start, the ring of output lines, input and the end.
#include "service/work/octool/exec/session.h"

#include "base/crypto.h"
#include "base/text/text.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace brindell::service::work::octool {

namespace {

// Writes all of data to a non-blocking fd while still_running() holds. A
// command that closed its input must not kill us with SIGPIPE.
base::Status WriteAllInput(int fd, std::string_view data, const std::function<bool()>& still_running) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  struct Restore {
    sigset_t pipe_set, old;
    ~Restore() {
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
      if (!still_running()) return base::Err("session is not running");
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return base::Err(base::ErrnoError("write", errno));
  }
  return {};
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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
  auto clock = start.clock ? start.clock : [] { return base::Time::Now(); };
  auto s = std::make_shared<session>(base::NewUUID(), start.command, std::move(start.redact), start.maxLines, clock());
  s->clock_ = clock;
  // Derived from no caller: the command outlives the tool call that started it.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), start.timeout);
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  session* raw = s.get();
  auto sink = [raw](std::string_view chunk) { raw->appendOutput(chunk); };

  commandLine line = ShellCommandLine(start.command, start.sandbox.get(), start.env, start.workdir, start.workspace,
                                      start.toolEnv);
  if (start.pty) {
    platform::PtyOptions o;
    o.executable = line.executable;
    o.args = line.args;
    o.env = std::move(line.env);
    o.dir = start.workdir;
    auto pty = platform::StartPty(o);
    if (!pty) {
      cancel();
      return tl::unexpected(pty.error());
    }
    s->pty_ = std::move(*pty);
    s->input_fd_ = s->pty_->master();
    SetNonBlocking(s->input_fd_);
  } else {
    platform::StartOptions o;
    o.executable = line.executable;
    o.args = line.args;
    o.env = std::move(line.env);
    o.dir = start.workdir;
    o.std_in = platform::Stdio::Pipe();
    // One pipe for both streams, as a terminal would show them: their lines
    // keep the order the command wrote them in, and one reader takes them.
    o.std_out = platform::Stdio::Pipe();
    o.std_err = platform::Stdio::SameAsStdout();
    o.contained = line.contained;
    auto proc = platform::StartProcess(std::move(o));
    if (!proc) {
      cancel();
      return tl::unexpected(proc.error());
    }
    s->proc_ = *proc;
    s->stdin_ = s->proc_->TakeStdin();
    s->stdout_ = s->proc_->TakeStdout();
    s->input_fd_ = s->stdin_.get();
    SetNonBlocking(s->input_fd_);
  }
  // A model can start sessions until the threads run out: that must end
  // this command, never the program.
  try {
    if (s->pty_) {
      s->readers_.push_back(std::make_unique<OutputReader>(s->pty_->master(), sink));
    } else {
      s->readers_.push_back(std::make_unique<OutputReader>(s->stdout_.get(), sink));
    }
    s->waiter_ = std::thread([raw] { raw->Wait(); });
  } catch (const std::system_error& e) {
    (void)s->ForceEnd();
    cancel();
    return base::Err("cannot start the command session's threads: {}", e.what());
  }
  return s;
}

session::~session() {
  if (waiter_.joinable()) {
    (void)ForceEnd();
    cancel_();
    waiter_.join();
  }
  for (auto& r : readers_) r->Stop();
}

base::Result<platform::ExitStatus> session::WaitChild(const base::Context& ctx) {
  if (pty_) return pty_->Wait(ctx);
  return proc_->Wait(ctx);
}

base::Status session::ForceEnd() {
  if (pty_) return pty_->SignalGroup(SIGKILL);
  if (proc_) proc_->CloseJob();
  return {};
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
    auto [grace_ctx, grace_cancel] = base::WithTimeout(base::Context(), kKillGrace);
    status = WaitChild(grace_ctx);
    grace_cancel();
    if (!status) {
      (void)ForceEnd();
      status = WaitChild(base::Context());
    }
  }
  auto drain_until = std::chrono::steady_clock::now() + kOutputDrainLimit;
  for (auto& r : readers_) r->WaitFinished(drain_until);
  int code = -1;
  {
    std::lock_guard lock(mu_);
    if (status) code = CommandExitCode(*status, endedByUs_);
  }
  markDone(code, clock_());
  cancel_();
  // The group ends with its shell; that also frees readers a grandchild kept waiting.
  (void)ForceEnd();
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
    if (!finished_.IsZero()) return;
    if (!partial_.empty()) FinishLineLocked();
    exitCode_ = exitCode;
    finished_ = now;
  }
  cv_.notify_all();
}

void session::appendOutput(std::string_view text) {
  std::lock_guard lock(mu_);
  while (true) {
    auto nl = text.find('\n');
    AppendPartialLocked(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    FinishLineLocked();
    text.remove_prefix(nl + 1);
  }
  TrimLocked();
}

void session::AppendPartialLocked(std::string_view piece) {
  if (partialCut_ || piece.empty()) return;
  const std::size_t room = kMaxLineBytes - partial_.size();
  if (piece.size() <= room) {
    partial_.append(piece);
    return;
  }
  partial_.append(piece.substr(0, room));
  // A character cut in two loses its first bytes too.
  if (IsContinuationByte(piece[room])) {
    while (!partial_.empty() && IsContinuationByte(partial_.back())) partial_.pop_back();
    if (!partial_.empty()) partial_.pop_back();
  }
  partial_.append(kLineCutMarker);
  partialCut_ = true;
}

void session::FinishLineLocked() {
  std::string line = std::move(partial_);
  partial_.clear();
  // A "\r\n" pair may arrive split across two pieces.
  if (!partialCut_ && !line.empty() && line.back() == '\r') line.pop_back();
  partialCut_ = false;
  lineBytes_ += line.size();
  lines_.push_back(std::move(line));
}

void session::TrimLocked() {
  const std::size_t max_lines = maxLines_ > 0 ? static_cast<std::size_t>(maxLines_) : SIZE_MAX;
  std::int64_t dropped = 0;
  while (!lines_.empty() && (lines_.size() > max_lines || lineBytes_ + partial_.size() > kMaxSessionBytes)) {
    lineBytes_ -= lines_.front().size();
    lines_.pop_front();
    ++dropped;
  }
  lineBase_ += dropped;
  if (pollCursor_ < lineBase_) pollCursor_ = lineBase_;
}

std::string session::JoinLocked(std::size_t from) const {
  std::string out;
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (i > from) out += '\n';
    out += lines_[i];
  }
  return out;
}

std::string session::Redact(std::string text) const {
  if (!text.empty() && redact_) text = redact_(text);
  return CapModelText(std::move(text));
}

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
    r.Offset = pollCursor_;
    r.NextOffset = end;
    pollCursor_ = end;
    if (finished_.IsZero()) {
      r.Status = "running";
    } else {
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
  return WriteAllInput(fd, data, [this] { return running(); });
}

base::Status session::kill(std::chrono::milliseconds grace) {
  if (!proc_ && !pty_) return {};
  if (!running()) return {};
  cancel_();
  if (waitDone(base::Context(), grace)) return {};
  if (auto st = ForceEnd(); !st) return base::WrapErr(st.error(), "kill session: {}");
  // The waiter reaps the group right after the forced end; a group still
  // there after the grace again did not end.
  if (!waitDone(base::Context(), grace)) return base::Err("kill session: the command did not end");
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
    cv_.wait_until(lock, std::min(deadline, now + kSlice));
  }
  return !finished_.IsZero();
}

}  // namespace brindell::service::work::octool
