// Records per second through the process logger's record path (handler,
// rotating file) from 8 threads, for text and JSON records. Run by hand:
//   bench_logger --benchmark_counters_tabular=true
#include "logger/handler.h"
#include "logger/logger.h"
#include "logger/rotating.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using brindell::logger::HandlerOptions;
using brindell::logger::JSONHandler;
using brindell::logger::Logger;
using brindell::logger::RotatingFileOptions;
using brindell::logger::RotatingFileWriter;
using brindell::logger::TextHandler;

fs::path BenchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("brindell_logger_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// One file per layout, rotating every 64 MB with two old copies, as a busy log would.
std::shared_ptr<RotatingFileWriter> File(const std::string& name) {
  RotatingFileOptions o;
  o.filename = (BenchDir() / name).string();
  o.max_size_bytes = 64LL << 20;
  o.max_backups = 2;
  return std::make_shared<RotatingFileWriter>(o);
}

const Logger& TextLogger() {
  static const Logger logger(std::make_shared<TextHandler>(File("text.log"), HandlerOptions{}));
  return logger;
}

const Logger& JSONLogger() {
  static const Logger logger(std::make_shared<JSONHandler>(File("json.log"), HandlerOptions{}));
  return logger;
}

void LogRecords(benchmark::State& state, const Logger& logger) {
  std::int64_t n = 0;
  for (auto _ : state) {
    logger.Info("chat completion finished", {{"model", "qwen3-8b-q4_k_m"},
                                             {"tokens", n},
                                             {"tps", 42.5},
                                             {"stream", true},
                                             {"path", "/v1/chat/completions"}});
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TextRecordsToRotatingFile(benchmark::State& state) { LogRecords(state, TextLogger()); }
void BM_JSONRecordsToRotatingFile(benchmark::State& state) { LogRecords(state, JSONLogger()); }

BENCHMARK(BM_TextRecordsToRotatingFile)->Threads(8)->UseRealTime();
BENCHMARK(BM_JSONRecordsToRotatingFile)->Threads(8)->UseRealTime();

// Removes the files once every benchmark has run.
struct Cleanup {
  Cleanup() { BenchDir(); }  // built first, so it outlives the loggers' files
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(BenchDir(), ec);
  }
} cleanup;

}  // namespace
