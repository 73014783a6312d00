// The stdio transport: the server is our child, and each JSON-RPC message is
// one line of its standard input or output.
#include "agent/mcp/transport.h"

#include "base/file.h"
#include "base/text/text.h"
#include "platform/process/process.h"

#include <signal.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace brindell::agent::mcp {

using base::Json;

namespace {

// How many bytes of the server's error output are kept for the message that reports its end.
constexpr std::size_t kStderrTail = 4096;

// A reader thread turns the child's output lines into messages, while Send writes from the
// caller's thread. Close ends the child first and the reader after it.
class StdioTransport : public Transport {
 public:
  explicit StdioTransport(ConnectionConfig config) : config_(std::move(config)) {}
  ~StdioTransport() override { Close(); }

  base::Status Start(const base::Context&, Deliver deliver, Lost lost) override {
    std::filesystem::path exe = config_.command;
    // A command with a slash is used as the path it is; a bare name such as "node" is looked up.
    if (config_.command.find('/') == std::string::npos) {
      auto found = platform::LookPath(config_.command);
      if (!found) return base::WrapErr(found.error(), "start mcp server: {}");
      exe = *found;
    }
    platform::StartOptions opts;
    opts.executable = exe;
    opts.args = config_.args;
    // With configured variables the child gets our environment with those laid over it; a name in
    // both takes the configured value.
    if (!config_.env.empty()) {
      std::map<std::string, std::string> env;
      for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Split at the first '=', since a value may hold more: "A=b=c" gives A the value "b=c".
        auto eq = entry.find('=');
        if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
      }
      for (const auto& [k, v] : config_.env) env[k] = v;
      std::vector<std::string> list;
      for (const auto& [k, v] : env) list.push_back(k + "=" + v);
      opts.env = std::move(list);
    }
    opts.std_in = platform::Stdio::Pipe();
    opts.std_out = platform::Stdio::Pipe();
    opts.std_err = platform::Stdio::Writer([this](std::string_view chunk) {
      std::lock_guard lock(stderr_mu_);
      stderr_tail_ += chunk;
      // Drops the oldest bytes: 4000 kept and 200 new make 4200, so the first 104 go.
      if (stderr_tail_.size() > kStderrTail) stderr_tail_.erase(0, stderr_tail_.size() - kStderrTail);
    });
    auto proc = platform::StartProcess(std::move(opts));
    if (!proc) return base::WrapErr(proc.error(), "start mcp server: {}");
    proc_ = *proc;
    stdin_ = proc_->TakeStdin();
    // Not bound to the caller's context, because the reader has to run on after Start returns.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    stop_reader_ = cancel;
    reader_ = std::thread([this, ctx = ctx, out = proc_->TakeStdout(), deliver = std::move(deliver),
                           lost = std::move(lost)]() mutable {
      platform::LineReader lines(std::move(out));
      for (;;) {
        auto line = lines.ReadLine(ctx);
        // A read error and the end of the output both end the loop; they are reported alike below.
        if (!line || !*line) break;
        if (base::TrimSpace(**line).empty()) continue;
        // Lines that are no JSON (a server's stray prints) are skipped.
        auto msg = base::ParseJSON(**line);
        if (!msg) continue;
        if (msg->is_array()) {
          for (auto& m : *msg) deliver(std::move(m));
        } else {
          deliver(std::move(*msg));
        }
      }
      // After Close has begun, the end of the output is expected and is no loss.
      if (closing_) return;
      std::string tail;
      {
        std::lock_guard lock(stderr_mu_);
        tail = std::string(base::TrimSpace(stderr_tail_));
      }
      lost(base::Error(tail.empty() ? "mcp server closed its output" : "mcp server closed its output: " + tail,
                       std::string(kConnectionLostCode)));
    });
    return base::Ok();
  }

  base::Status Send(const base::Context&, const Json& message) override {
    std::string line = base::EncodeJSON(message, {.escape_html = false}) + "\n";
    // Held for the whole write, so that lines from concurrent calls do not mix and Close cannot
    // take the descriptor away midway.
    std::lock_guard lock(write_mu_);
    if (!stdin_) return base::Err(base::Error("mcp server input is closed", std::string(kConnectionLostCode)));
    // A server that died must not take us down with SIGPIPE.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocks the signal for this thread only. A write to a broken pipe then leaves SIGPIPE pending
    // and comes back as an error.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    auto st = base::WriteAll(stdin_.get(), line);
    // If SIGPIPE was already blocked, a pending one may be someone else's and is left alone.
    // Otherwise it is collected here without waiting, before the old mask returns and would let it
    // through.
    if (!sigismember(&old, SIGPIPE)) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!st) return base::Err(base::Wrap(st.error(), "send to mcp server: {}").WithCode(std::string(kConnectionLostCode)));
    return base::Ok();
  }

  void Close() override {
    // A second caller waits here until the first has finished, then finds closed_ set and returns.
    std::lock_guard close_lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    // Set before the input is closed, so that the reader takes the end that follows for an
    // intended one.
    closing_ = true;
    {
      std::lock_guard lock(write_mu_);
      stdin_.reset();  // a well-behaved server ends at the end of its input
    }
    if (proc_) {
      // The server has two seconds to leave by itself before its job is closed.
      auto [grace, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(2));
      (void)proc_->Wait(grace);
      proc_->CloseJob();
      // Once killed, its output thread (which writes stderr_tail_) ends within the drain time.
      auto [drain, cancel_drain] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
      (void)proc_->Wait(drain);
    }
    // The reader may still be waiting for a line; cancelling its context lets the join come to an
    // end.
    stop_reader_();
    if (reader_.joinable()) reader_.join();
  }

 private:
  const ConnectionConfig config_;
  std::mutex write_mu_;  // guards stdin_
  platform::UniqueFd stdin_;
  std::mutex stderr_mu_;
  std::string stderr_tail_;
  base::CancelFunc stop_reader_;
  std::thread reader_;
  // Atomic because the reader looks at it without taking close_mu_, which Close holds while it
  // joins.
  std::atomic<bool> closing_{false};
  std::mutex close_mu_;
  bool closed_ = false;
  // Last, so that its output thread, which writes stderr_tail_, ends first.
  std::shared_ptr<platform::Process> proc_;
};

}  // namespace

// The child is started by Start, not here.
std::unique_ptr<Transport> NewStdioTransport(const ConnectionConfig& config) {
  return std::make_unique<StdioTransport>(config);
}

}  // namespace brindell::agent::mcp
