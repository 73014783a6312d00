// Running a command to its end with captured output: what the hardware
// probes (nvidia-smi, lsblk) and installers need.
#include "platform/process/process.h"

#include "base/text/text.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace brindell::platform {

namespace {

// A capture buffer shared with the reader thread.
struct Capture {
  std::mutex mu;  // guards text
  std::string text;
  std::size_t limit = 0;

  void Append(std::string_view bytes) {
    std::lock_guard lock(mu);
    if (text.size() >= limit) return;
    text.append(bytes.substr(0, limit - text.size()));
  }
  std::string Take() {
    std::lock_guard lock(mu);
    return std::move(text);
  }
};

// Writes all of data to fd while ctx lasts; a child that stops reading early
// is not an error, and its closed pipe must not kill us with SIGPIPE.
void WriteInput(const base::Context& ctx, UniqueFd fd, std::string_view data) {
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
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  while (!data.empty() && !ctx.Done()) {
    ssize_t n = write(fd.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd.get(), POLLOUT, 0};
      poll(&p, 1, 50);
      continue;
    }
    return;  // EPIPE: the child closed its input
  }
}

}  // namespace

base::Result<CommandResult> RunCommand(const base::Context& ctx, const std::filesystem::path& executable,
                                       const std::vector<std::string>& args, const CommandOptions& options) {
  auto out = std::make_shared<Capture>();
  auto err = std::make_shared<Capture>();
  out->limit = err->limit = options.max_output_bytes;

  StartOptions so;
  so.executable = executable;
  so.args = args;
  so.env = options.env;
  so.dir = options.dir;
  so.std_in = options.input.empty() ? Stdio::Null() : Stdio::Pipe();
  so.std_out = Stdio::Writer([out](std::string_view b) { out->Append(b); });
  so.std_err = options.combine_output ? Stdio::SameAsStdout()
                                      : Stdio::Writer([err](std::string_view b) { err->Append(b); });

  base::Context run_ctx = ctx;
  base::CancelFunc cancel;
  if (options.timeout.count() > 0) std::tie(run_ctx, cancel) = base::WithTimeout(ctx, options.timeout);

  auto proc = StartProcess(std::move(so));
  if (!proc) {
    cancel();
    return tl::unexpected(proc.error());
  }
  if (!options.input.empty()) WriteInput(run_ctx, (*proc)->TakeStdin(), options.input);

  auto status = (*proc)->Wait(run_ctx);
  cancel();
  if (!status) {
    (*proc)->CloseJob();
    (*proc)->Wait(base::Context());
    if (auto parent = ctx.Err(); !parent) return base::WrapErr(parent.error(), "{}: {}", executable.string());
    return base::Err(base::Error(fmt::format("{}: command timed out after {}", executable.string(),
                                             base::FormatDuration(options.timeout)),
                                 std::string(base::kDeadlineExceededCode))
                         .WithCause(base::ErrDeadlineExceeded()));
  }
  // Whatever the command left behind in its group ends with it.
  (*proc)->CloseJob();
  CommandResult result;
  result.status = *status;
  result.output = out->Take();
  result.error_output = err->Take();
  return result;
}

base::Result<std::string> CommandOutput(const base::Context& ctx, const std::filesystem::path& executable,
                                        const std::vector<std::string>& args, const CommandOptions& options) {
  auto r = RunCommand(ctx, executable, args, options);
  if (!r) return tl::unexpected(r.error());
  if (!r->status.Success()) {
    return base::Err(base::Error(r->status.String())
                         .WithDetail(std::make_shared<CommandFailure>(r->status, std::move(r->error_output))));
  }
  return std::move(r->output);
}

}  // namespace brindell::platform
