// The thread counts a llama.cpp start that names none would get on this
// machine now: scripts/bench threads starts the engine with them beside its
// fixed counts. Prints "threads=N threads_batch=M free=F usable=U".
//   bench_llama_threads [model.gguf]
#include "runtime/llama_cpp/command_line/command_line.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
  namespace llama = brindell::runtime::llama_cpp;
  llama::LaunchServices services;
  llama::LlamaCppThreadMachine machine{.usable = llama::llamaCppUsableProcessors(services)};
  machine.free = services.free_processors();
  if (argc > 1) {
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(argv[1], ec);
    if (ec) {
      fmt::print(stderr, "bench_llama_threads: {}: {}\n", argv[1], ec.message());
      return 1;
    }
    machine.model_bytes = bytes;
  }
  const llama::LlamaCppThreadCounts counts = llama::llamaCppDefaultThreads(machine);
  fmt::print("threads={} threads_batch={} free={:.1f} usable={}\n", counts.threads, counts.threads_batch,
             machine.free.value_or(-1), machine.usable);
  return 0;
}
