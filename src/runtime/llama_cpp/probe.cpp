// The GPU-layer probe: trial launches of llama-server that find the largest
// layer count that loads, halving while a trial runs out of memory and then
// climbing one layer at a time.
#include "base/text/json.h"
#include "net/client/client.h"
#include "runtime/llama_cpp/child/child.h"
#include "runtime/llama_cpp/child/start_failure.h"
#include "runtime/llama_cpp/runtime.h"
#include "runtime/server/start_error.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace brindell::runtime::llama_cpp {

namespace {

void AppendProbeArgs(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// Binding to port 0 makes the kernel choose a free loopback port, and getsockname reads the number
// back. The socket is closed before returning, so the port is not held for the caller; the probe
// picks a new one for each trial.
base::Result<int> pickFreeTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(base::ErrnoError("listen tcp 127.0.0.1:0", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 1) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    // close may overwrite errno, so the value is saved first.
    int err = errno;
    ::close(fd);
    return base::Err(base::ErrnoError("listen tcp 127.0.0.1:0", err));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// Ready means a 200 from /props; a transport error or another status counts as not ready yet.
// props may be null, and it is written only on success, so a failed poll leaves the caller's
// string as it was.
bool llamaPropsHTTPReady(int port, std::string* props) {
  constexpr std::chrono::milliseconds kLimit{500};
  net::Client client(net::ClientOptions{.connect_timeout = kLimit, .timeout = kLimit});
  auto r = client.Get(base::Context(), fmt::format("http://127.0.0.1:{}/props", port));
  if (!r || r->status != 200) return false;
  if (props != nullptr) *props = std::move(r->body);
  return true;
}

// Returns 0 when the size is unknown, which lets launchStandardServer fall back to the size it
// computed. A body of {"default_generation_settings":{"n_ctx":8192}} gives 8192; a missing key, a
// fraction or a string gives 0.
int llamaServedContextSize(std::string_view props) {
  if (props.empty() || props.size() > (1u << 20)) return 0;
  auto j = base::ParseJSON(props);
  if (!j || !j->is_object()) return 0;
  const auto settings = j->find("default_generation_settings");
  if (settings == j->end() || !settings->is_object()) return 0;
  const auto n = settings->find("n_ctx");
  if (n == settings->end() || !n->is_number_integer()) return 0;
  // Read as 64 bits so the range is checked before narrowing to int: 16777216 is accepted,
  // 16777217 yields 0.
  const std::int64_t v = n->get<std::int64_t>();
  return v > 0 && v <= (1 << 24) ? static_cast<int>(v) : 0;
}

// Works on a copy, so one trial's settings never reach the caller's options or the next trial. The
// tested values are written over whatever the options held, since the trial must measure exactly
// this context size, layer count and cache types.
base::Result<std::vector<std::string>> probeLlamaServerArgs(const base::Context& ctx, const std::string& gguf,
                                                            int port, int context_size, int gpu_layers,
                                                            const base::Json& options, const ProbeDescription& desc,
                                                            const LaunchServices& services) {
  base::Json copy = options.is_object() ? options : base::Json::object();
  copy["context_size"] = context_size;
  copy["gpu_layers"] = gpu_layers;
  copy["gpu_layers_auto"] = false;
  copy["cache_type_k"] = desc.cacheTypeK;
  copy["cache_type_v"] = desc.cacheTypeV;
  // Applied last, so whatever it forces stands over the values set above.
  if (desc.mtp) applyMTPForcedLaunchOptions(copy);
  std::vector<std::string> args = {"--jinja",  "-m", gguf, "--port", std::to_string(port), "--ctx-size",
                                   std::to_string(context_size)};
  if (!desc.mmproj.empty()) args.insert(args.end(), {"--mmproj", desc.mmproj});
  auto advanced = llamaCppAdvancedArgsForLaunch(ctx, copy, desc.launch, services);
  if (!advanced) return tl::unexpected(advanced.error());
  AppendProbeArgs(args, *advanced);
  if (desc.mtp) AppendProbeArgs(args, llamaCppMTPFixedArgs(copy));
  return args;
}

base::Status LlamaCppRuntime::probeLlamaServerStartupOnce(const base::Context& ctx, int port, const std::string& gguf,
                                                          int context_size, int gpu_layers,
                                                          const base::Json& options, const ProbeDescription& desc) {
  return probeTrial(ctx, port, gguf, context_size, gpu_layers, options, desc, nullptr);
}

// Returns Ok only if the server became ready, and the process has been ended by then in either
// case. trial_log is filled once a child has run; when building the arguments or launching fails,
// it is left untouched.
base::Status LlamaCppRuntime::probeTrial(const base::Context& ctx, int port, const std::string& gguf,
                                         int context_size, int gpu_layers, const base::Json& options,
                                         const ProbeDescription& desc, std::string* trial_log) {
  auto args = probeLlamaServerArgs(ctx, gguf, port, context_size, gpu_layers, options, desc, launchServices());
  if (!args) return tl::unexpected(args.error());
  auto started = launchChild(logr(), desc.launch.installPath, std::move(*args), "llama.cpp probe startup command",
                             "failed to start llama-server for ngl probe");
  if (!started) return tl::unexpected(started.error());
  std::unique_ptr<LlamaServerChild> child = std::move(*started);
  // Kept aside because untrackChild needs it after the child has been killed.
  const pid_t pid = child->pid();
  const LlamaCppTimings t = timings();
  auto outcome = child->WaitReady(ctx, t.ready_limit, t.ready_step, [port] { return llamaPropsHTTPReady(port); });
  // A trial never outlives its answer, whatever the answer is.
  child->KillAndWait();
  untrackChild(pid);
  std::string log = child->LogText();
  if (trial_log != nullptr) *trial_log = log;
  switch (outcome) {
    case LlamaServerChild::Outcome::kReady:
      return base::Ok();
    case LlamaServerChild::Outcome::kExited: {
      auto exit = child->Exit();
      // A non-zero exit adds its status text as the cause; a zero or unknown exit status takes the
      // message below, without a cause.
      if (exit && !exit->Success()) {
        StartModelError e = llamaCppStartFailureFromRecentLog(log, "llama-server exited during ngl probe");
        e.WithCause(base::Error(exit->String()));
        return base::Err(e.ToError());
      }
      return base::Err(llamaCppStartFailureFromRecentLog(log, "llama-server exited during ngl probe before ready").ToError());
    }
    case LlamaServerChild::Outcome::kCanceled:
      return ctx.Err();
    case LlamaServerChild::Outcome::kFailed:
    case LlamaServerChild::Outcome::kTimedOut:
      break;
  }
  StartModelError e{std::string(kStartStartupTimeout), "llama-server ngl probe timeout"};
  e.WithDetail(std::string(kDetailRecentLogTail), RecentLogTail(log));
  return base::Err(e.ToError());
}

// Tries 99, 49, 24, 12, 6, 3, 1 and 0 until one loads, then climbs from there. If 24 is the first
// to load, it tries 25, 26 and so on, and a failure at 31 makes the answer 30. If 99 loads at
// once, the climb is skipped.
base::Result<int> LlamaCppRuntime::probeNglByStartingLlamaServer(const base::Context& ctx, const std::string& gguf,
                                                                 int context_size, const std::string& mmproj,
                                                                 const base::Json& options, ProbeDescription desc) {
  // With no GPU vendor there are no layers to place, so the answer is 0 without a trial.
  if (currentPlatformVendor() == kVendorCPU) return 0;
  desc.mmproj = mmproj;
  constexpr int kMaxLayers = 99;
  int n = kMaxLayers;
  while (true) {
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    auto port = pickFreeTCPPort();
    if (!port) return base::WrapErr(port.error(), "ngl probe: pick port: {}");
    std::string log;
    auto st = probeTrial(ctx, *port, gguf, context_size, n, options, desc, &log);
    if (st) break;
    logr().Debug("llama-server ngl 探测失败", {{"ngl", n}, {"err", st.error().message()}});
    // Fewer layers only answer a memory shortage, so a failure of another kind ends the probe with
    // that trial's error.
    if (!recentLogIndicatesOOM(log)) return tl::unexpected(st.error());
    // Halving 0 gives 0 again, so without this exit the loop would repeat the same trial forever.
    if (n == 0) {
      StartModelError e{std::string(kStartInsufficientVRAM), "内存/显存不足: ngl=0 时仍无法启动 llama-server"};
      e.WithDetail(std::string(kDetailRecentLogTail), RecentLogTail(log));
      return base::Err(e.ToError());
    }
    n /= 2;
  }
  // The first count that loaded; each next count is tried while it loads too.
  while (n < kMaxLayers && !ctx.Done()) {
    auto port = pickFreeTCPPort();
    if (!port) return base::WrapErr(port.error(), "ngl probe fine-tune: pick port: {}");
    // Whatever the reason for the failure, n still holds a count that loaded, because it is raised
    // only after a success.
    if (!probeTrial(ctx, *port, gguf, context_size, n + 1, options, desc, nullptr)) break;
    ++n;
  }
  return n;
}

}  // namespace brindell::runtime::llama_cpp
