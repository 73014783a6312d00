#include "runtime/llama_cpp/child.h"

#include "base/text.h"
#include "platform/process_util.h"

namespace brindell::runtime::llama_cpp {

base::Result<std::unique_ptr<LlamaServerChild>> LlamaServerChild::Start(ChildSpec spec,
                                                                        std::shared_ptr<logger::Logger> log) {
  std::unique_ptr<LlamaServerChild> child(new LlamaServerChild());
  child->lines_ = std::make_shared<RecentLogLinesBuffer>();
  auto sink = [lines = child->lines_](std::shared_ptr<LogWriter> writer) {
    return [lines, writer](std::string_view data) {
      (void)lines->Write(StripTerminalEscapes(data));
      writer->Write(data);
    };
  };
  platform::StartOptions opts;
  opts.executable = spec.executable;
  opts.args = std::move(spec.args);
  opts.dir = spec.dir;
  opts.env = std::move(spec.env);
  opts.std_out = platform::Stdio::Writer(sink(std::make_shared<LogWriter>(log, logger::Level::kInfo)));
  opts.std_err = platform::Stdio::Writer(sink(std::make_shared<LogWriter>(log, logger::Level::kError)));
  auto proc = platform::StartProcess(std::move(opts));
  if (!proc) return tl::unexpected(proc.error());
  child->proc_ = std::move(*proc);

  auto [waiter_ctx, cancel] = base::WithCancel(base::Context());
  child->cancel_waiter_ = cancel;
  LlamaServerChild* self = child.get();
  child->waiter_ = std::jthread([self, waiter_ctx = waiter_ctx] {
    auto st = self->proc_->Wait(waiter_ctx);
    std::lock_guard lock(self->exit_mu_);
    if (st) {
      self->exited_ = true;
      self->exit_ = *st;
    }
    self->exit_cv_.notify_all();
  });
  return child;
}

LlamaServerChild::~LlamaServerChild() { StopWaiter(); }

void LlamaServerChild::StopWaiter() {
  cancel_waiter_();
  if (waiter_.joinable()) waiter_.join();
}

std::string LlamaServerChild::LogText() const { return base::Join(lines_->SnapshotLines(), "\n"); }

LlamaServerChild::Outcome LlamaServerChild::WaitReady(const base::Context& ctx, std::chrono::milliseconds limit,
                                                      std::chrono::milliseconds step,
                                                      const std::function<bool()>& ready) {
  std::uint64_t cb = ctx.OnDone([this] {
    std::lock_guard lock(exit_mu_);
    exit_cv_.notify_all();
  });
  struct Unregister {
    const base::Context& ctx;
    std::uint64_t id;
    ~Unregister() { ctx.RemoveCallback(id); }
  } unregister{ctx, cb};

  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < limit) {
    {
      std::unique_lock lock(exit_mu_);
      exit_cv_.wait_for(lock, step, [&] { return exited_ || ctx.Done(); });
      if (exited_) return Outcome::kExited;
    }
    if (ctx.Done()) return Outcome::kCanceled;
    if (ready()) return Outcome::kReady;
  }
  return Outcome::kTimedOut;
}

std::optional<platform::ExitStatus> LlamaServerChild::Exit() const {
  std::lock_guard lock(exit_mu_);
  return exit_;
}

void LlamaServerChild::KillAndWait() {
  platform::KillProcessTree(proc_->pid());
  proc_->CloseJob();
  // The waiter ends by itself once the killed child is collected.
  if (waiter_.joinable()) waiter_.join();
}

std::shared_ptr<platform::Process> LlamaServerChild::Release() {
  StopWaiter();
  return proc_;
}

}  // namespace brindell::runtime::llama_cpp
