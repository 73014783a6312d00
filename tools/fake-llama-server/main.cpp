// fake-llama-server: speaks llama-server's HTTP protocol on --host/--port
// without loading a model, for the llama.cpp runtime's tests and benchmarks.
// See flags.h for the sidecar that steers it.
#include "flags.h"
#include "net/http/router.h"
#include "net/server.h"
#include "routes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <thread>

namespace {

// Flushing after each write lets a reader at the other end of a pipe see the text at once, and
// gets it out before a later _Exit, which need not flush.
void Print(std::FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fflush(f);
}

// Info records of the server's log: with LLAMA_ARG_LOG_PREFIX set, each
// line starts with the level's mark, as llama-server writes it, in a write
// of its own.
void PrintInfo(const std::string& text) {
  const char* prefix = std::getenv("LLAMA_ARG_LOG_PREFIX");
  // Only the exact value "1" turns the marks on; unset or anything else sends the text unchanged
  // in one write.
  if (prefix == nullptr || std::string(prefix) != "1") return Print(stderr, text);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // end is moved past the newline so the piece keeps it. "a\nb" gives "I ", "a\n", "I ", "b": a
    // last line without a newline still gets its mark and stays unterminated.
    end = end == std::string::npos ? text.size() : end + 1;
    Print(stderr, "I ");
    Print(stderr, text.substr(start, end - start));
    start = end;
  }
}

// Dereferences exit_log, so callers test it first. _Exit skips destructors and exit handlers,
// which lets the lifecycle thread end the process while the main thread waits and the server still
// runs.
[[noreturn]] void ExitWithLog(const fake_llama::Behaviour& b) {
  std::string log = *b.exit_log;
  if (log.empty() || log.back() != '\n') log += '\n';
  Print(stderr, log);
  std::_Exit(b.exit_code);
}

// The refusal llama-server prints for a cache type its build lacks.
std::optional<std::string> CheckCacheType(const std::string& flag, const std::string& value,
                                          const fake_llama::Behaviour& b) {
  if (std::find(b.cache_types.begin(), b.cache_types.end(), value) != b.cache_types.end()) return std::nullopt;
  std::string allowed;
  // Joins the types with commas, so f16 and q8_0 become "f16, q8_0" in the usage text.
  for (const auto& t : b.cache_types) allowed += (allowed.empty() ? "" : ", ") + t;
  const char* alias = flag == "--cache-type-k" ? "-ctk" : "-ctv";
  const char* which = flag == "--cache-type-k" ? "K" : "V";
  return "error while handling argument \"" + flag + "\": Unsupported cache type: " + value + "\n\nusage:\n" + alias +
         ",    " + flag + " TYPE                KV cache data type for " + which + "\n                                        allowed values: " + allowed +
         "\n                                        (default: f16)\n                                        (env: LLAMA_ARG_CACHE_TYPE_" + which +
         ")\n\n\nto show complete usage, run with -h\n";
}

}  // namespace

// Runs in a fixed order: flags, behaviour, the modes that answer and exit, the cache type check,
// then the server. The port opens before the lifecycle thread plays the model load, so clients can
// connect while loading is still going on or about to fail. After that the main thread only waits
// for a stop signal.
int main(int argc, char** argv) {
  fake_llama::ServerState state;
  if (auto err = fake_llama::ParseFlags(argc, argv, &state.flags)) {
    Print(stderr, *err);
    return 1;
  }
  if (auto err = fake_llama::LoadBehaviour(state.flags, argv[0], &state.behaviour)) {
    Print(stderr, *err);
    return 1;
  }
  const fake_llama::Behaviour& b = state.behaviour;
  // Help is tested before the dry run and the dry run before the device list, so with several of
  // these flags the earliest test decides.
  if (state.flags.help) {
    Print(stdout, (b.help ? *b.help : fake_llama::HelpText()) + (b.phison_help ? fake_llama::PhisonHelpText() : ""));
    return 0;
  }
  if (state.flags.dry_run) {
    Print(stdout, b.dry_run_log + "\n");
    if (b.dry_run_stay) {
      // pause returns after a handled signal, hence the loop. SIGTERM and SIGINT are not blocked
      // yet at this point, so with their default action they end the process.
      for (;;) pause();
    }
    return b.dry_run_exit_code;
  }
  if (state.flags.list_devices) {
    if (b.list_devices_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.list_devices_delay_ms));
    if (b.list_devices_log) Print(stderr, *b.list_devices_log + "\n");
    // With an exit log set, the device list is not printed; the process ends here with the
    // configured code, after the delay and the stderr log.
    if (b.exit_log) ExitWithLog(b);
    Print(stdout, fake_llama::DeviceListText(b));
    return 0;
  }
  // K is checked before V, so when both types are unsupported the refusal names K alone.
  for (const auto& [flag, value] : {std::pair{std::string("--cache-type-k"), state.flags.cache_type_k},
                                    std::pair{std::string("--cache-type-v"), state.flags.cache_type_v}}) {
    if (auto err = CheckCacheType(flag, value, b)) {
      Print(stderr, *err);
      return 1;
    }
  }

  // A termination request ends the process the way llama-server does: at
  // once, after the running requests are cut.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Must come before threads are started: they inherit this mask, so a stop signal stays pending
  // for the sigwait below instead of killing the process through some other thread.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  brindell::net::Router router;
  fake_llama::MountRoutes(router, state);
  brindell::net::ServerOptions options;
  brindell::net::Server server(router.AsHandler(), options);
  // Set before Listen and before the lifecycle thread starts, which reads it without a lock. The
  // delay therefore includes the time spent binding.
  state.ready_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(b.load_delay_ms);
  auto bound = server.Listen(state.flags.host, state.flags.port);
  if (!bound) {
    Print(stderr, "main: couldn't bind HTTP server socket, hostname: " + state.flags.host +
                      ", port: " + std::to_string(state.flags.port) + "\n");
    return 1;
  }
  PrintInfo("main: loading model\nsrv    load_model: loading model '" + state.flags.model + "'\n");
  // The bound port is the one logged, which matters when port 0 was asked for and the system
  // picked one.
  const int port = bound->port;
  // Holds references to state and b, both declared earlier in main. As a jthread declared after
  // the server, it is stopped and joined before the server and the state are destroyed.
  std::jthread lifecycle([&state, &b, port](std::stop_token stop) {
    std::error_code ec;
    // The overload with ec reports a filesystem error as false; an exception leaving this thread
    // would terminate the process without the log below.
    if (!std::filesystem::is_regular_file(state.flags.model, ec)) {
      Print(stderr, "gguf_init_from_file: failed to open GGUF file '" + state.flags.model +
                        "' (No such file or directory)\nllama_model_load: error loading model: llama_model_loader: "
                        "failed to load model from " + state.flags.model + "\nllama_model_load_from_file_impl: failed "
                        "to load model\nsrv    load_model: failed to load model, '" + state.flags.model +
                        "'\nmain: exiting due to model loading error\n");
      std::_Exit(1);
    }
    if (b.startup_log) Print(stderr, *b.startup_log + "\n");
    if (b.vulkan_total_mib || b.vulkan_free_mib) {
      // Either figure stands in for the other: a free size of 6000 alone prints 6000 for both, a
      // total of 8192 alone prints 8192 for both.
      int total = b.vulkan_total_mib.value_or(b.vulkan_free_mib.value_or(0));
      Print(stderr, "ggml_vulkan: Found 1 Vulkan devices:\nllama_model_load_from_file_impl: using device Vulkan0 : Fake "
                    "Vulkan GPU (" + std::to_string(total) + " MiB, " + std::to_string(b.vulkan_free_mib.value_or(total)) +
                    " MiB free)\n");
    }
    // The limit itself still loads: with a limit of 4, a request for 4 passes and 5 fails. An
    // unset flag counts as 0.
    if (b.experts_limit_gb && state.flags.vram_experts.value_or(0) > *b.experts_limit_gb) {
      Print(stderr, "load_tensors: caching " + std::to_string(*state.flags.vram_experts) + " GiB of experts in VRAM\n" +
                        b.experts_over_log + "\n");
      std::_Exit(1);
    }
    if (b.max_gpu_layers && state.flags.gpu_layers.value_or(0) > *b.max_gpu_layers) {
      // What a Vulkan build prints when the layers do not fit in device memory.
      Print(stderr, "load_tensors: offloading " + std::to_string(*state.flags.gpu_layers) +
                        " repeating layers to GPU\nggml_vulkan: Device memory allocation of size 268435456 "
                        "failed.\nggml_vulkan: vk::Device::allocateMemory: ErrorOutOfDeviceMemory\n"
                        "llama_model_load: error loading model: unable to allocate Vulkan0 buffer\n"
                        "llama_model_load_from_file_impl: failed to load model\nsrv    load_model: failed to "
                        "load model, '" + state.flags.model + "'\nmain: exiting due to model loading error\n");
      std::_Exit(1);
    }
    if (b.exit_log) {
      // Polls in short sleeps so a stop request is noticed within about 5 ms. This path leaves
      // state.loaded unset, whether it exits or returns.
      auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(b.exit_after_ms);
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!stop.stop_requested()) ExitWithLog(b);
      return;
    }
    // Loading lasts until the delay is over and, if load_wait_for names a path, until that path
    // exists. The file is not looked for before the delay has passed.
    auto waiting = [&] {
      if (std::chrono::steady_clock::now() < state.ready_at) return true;
      std::error_code ec;
      return !b.load_wait_for.empty() && !std::filesystem::exists(b.load_wait_for, ec);
    };
    while (!stop.stop_requested() && waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (stop.stop_requested()) return;
    // Set before the log lines, so whoever waits for "model loaded" on stderr finds the flag
    // already true.
    state.loaded = true;
    PrintInfo("main: model loaded\nmain: server is listening on http://" + state.flags.host + ":" +
                      std::to_string(port) + "\nmain: starting the main loop...\n" +
                      "srv  update_slots: all slots are idle\n");
  });

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Ends the polling loops early; without it the join would come only after Stop, and the load
  // could still complete meanwhile.
  lifecycle.request_stop();
  Print(stderr, "srv    operator(): operator(): cleaning up before exit...\n");
  // Bounds the shutdown: Stop gets a context that expires after two seconds, and its result does
  // not change the exit code.
  auto [ctx, cancel] = brindell::base::WithTimeout(brindell::base::Context(), std::chrono::seconds(2));
  (void)server.Stop(ctx);
  return 0;
}
