// The proxy benchmark of scripts/bench proxy: streamed chats through our
// API against the same llama-server directly, in alternating pairs, at 1, 8
// and 32 concurrent streams. It starts the engine itself (the real
// llama-server with the tiny model, or fake-llama-server) and serves the
// API in this process over a catalogue in which the model runs on that
// engine's port, so the measured difference is the API's own road: the
// readiness check, the body rewrites, the reverse proxy and the text repair.
//
//   bench_proxy <llama-server> <model.gguf> [pairs]
//
// One line per concurrency:
//   proxy conc=N ttft_added_ms_p50=… tokps_ratio=… rss_mib=…
#include "api/openai/api.h"
#include "api/server_manager.h"
#include "manager/contract/options.h"
#include "manager/manager.h"
#include "manifest/loader.h"
#include "net/client/client.h"
#include "net/http/router.h"
#include "platform/process/process.h"
#include "testing/common/port.h"
#include "testing/runtime/fake_runtime.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brindell;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct StreamTiming {
  double ttft_ms = 0;    // request sent to the first content token
  double tokps = 0;      // content tokens per second after the first one
  bool ok = false;
};

const std::string kBody = R"({"model":"tiny","stream":true,"temperature":0,"max_tokens":12,"seed":1,)"
                          R"("messages":[{"role":"user","content":"Count from one to twenty."}]})";

// One streamed chat; times each event that carries content.
StreamTiming OneStream(net::Client& client, const std::string& url) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.body = kBody;
  StreamTiming t;
  const auto start = Clock::now();
  Clock::time_point first, last;
  int tokens = 0;
  std::string pending;
  auto st = client.Stream(base::Context(), req, [&](std::string_view piece) -> base::Status {
    pending.append(piece);
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("data: {", 0) != 0 || line.find("\"content\":\"") == std::string::npos) continue;
      const auto now = Clock::now();
      if (tokens == 0) first = now;
      last = now;
      ++tokens;
    }
    return base::Ok();
  });
  if (!st || tokens < 2) return t;
  t.ttft_ms = std::chrono::duration<double, std::milli>(first - start).count();
  t.tokps = (tokens - 1) / std::chrono::duration<double>(last - first).count();
  t.ok = true;
  return t;
}

// conc streams at once; the mean time to first token and the mean speed.
std::pair<double, double> Round(std::vector<std::unique_ptr<net::Client>>& clients, const std::string& url, int conc) {
  std::vector<StreamTiming> out(conc);
  std::vector<std::thread> threads;
  for (int i = 0; i < conc; ++i) threads.emplace_back([&, i] { out[i] = OneStream(*clients[i], url); });
  for (auto& th : threads) th.join();
  double ttft = 0, tokps = 0;
  int n = 0;
  for (const auto& t : out) {
    if (!t.ok) continue;
    ttft += t.ttft_ms;
    tokps += t.tokps;
    ++n;
  }
  return n == 0 ? std::pair{0.0, 0.0} : std::pair{ttft / n, tokps / n};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double RSSMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

bool Healthy(int port) {
  net::Client client(net::ClientOptions{.connect_timeout = 500ms});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 2s);
  auto r = client.Get(ctx, "http://127.0.0.1:" + std::to_string(port) + "/health");
  return r && r->status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_proxy <llama-server> <model.gguf> [pairs]\n");
    return 2;
  }
  const std::filesystem::path exe = std::filesystem::absolute(argv[1]);
  const std::string model = std::filesystem::absolute(argv[2]).string();
  const int pairs = argc > 3 ? std::max(31, std::atoi(argv[3])) : 31;
  const int engine_port = testkit::FreeLoopbackPort();

  platform::StartOptions start;
  start.executable = exe;
  start.args = {"-m", model, "--port", std::to_string(engine_port), "-c", "8192", "-np", "32", "-t", "4",
                "--cache-ram", "0"};
  start.dir = exe.parent_path();
  const auto scratch = std::filesystem::temp_directory_path() / ("bench-proxy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  if (exe.filename().string().rfind("fake-llama-server", 0) == 0) {
    // The fake would send all its tokens in one burst, and the speed after
    // the first token would be noise; paced like an engine, the ratio shows
    // whether the road holds chunks back.
    const char* tps = std::getenv("BRINDELL_BENCH_FAKE_TPS");
    std::ofstream(scratch / "fake-llama-server.json")
        << nlohmann::json{{"tokens_per_second", tps ? std::atof(tps) : 200.0}}.dump();
    start.dir = scratch;
  }
  auto engine = platform::StartProcess(start);
  if (!engine) {
    std::fprintf(stderr, "bench: cannot start %s: %s\n", exe.c_str(), engine.error().message().c_str());
    return 1;
  }
  const auto deadline = Clock::now() + 120s;
  while (!Healthy(engine_port)) {
    if (Clock::now() > deadline || !(*engine)->Running()) {
      std::fprintf(stderr, "bench: the engine did not become ready\n");
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }

  // The model runs on the engine's port; the API finds it there as it
  // finds any running model.
  auto llama = std::make_shared<testkit::FakeRuntime>("llama.cpp");
  runtime::ModelInfo m = testkit::FakeModel("tiny", "llama.cpp");
  m.RuntimeInfo.RunStatus = "running";
  m.RuntimeInfo.Port = engine_port;
  m.RuntimeInfo.Options = {{"temperature", 0}, {"top_k", 40}};
  llama->SetModels({m});
  manager::ManagerOptions options;
  options.create_runtime = [llama](const runtime::Name& kind,
                                   const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
    if (kind == "llama.cpp") return std::shared_ptr<runtime::Runtime>(llama);
    return base::Err("not in the benchmark: {}", kind);
  };
  options.manifest_loader = manifest::NewManifestLoader({(scratch / "manifest").string()});
  options.detect_vendor = [] { return std::string("cpu"); };
  auto mgr = manager::NewInferenceManager(nullptr, nullptr, std::move(options));
  if (auto st = mgr->registerDefaultRuntimes(); !st) {
    std::fprintf(stderr, "bench: %s\n", st.error().message().c_str());
    return 1;
  }
  // The usage event is built for every request as in the product; only its
  // write to the statistics file is left out.
  auto api = api::openai::NewOpenAICompatibleAPI(mgr, service::modelstats::NoopRecorder());
  net::Router router;
  api->SetupRoutes(router);
  const int api_port = testkit::FreeLoopbackPort();
  api::Manager server([api_port] { return std::pair<std::string, int>{"127.0.0.1", api_port}; },
                      router.AsHandler(), nullptr, nullptr);
  server.Start();

  const std::string direct = "http://127.0.0.1:" + std::to_string(engine_port) + "/v1/chat/completions";
  const std::string proxied = "http://127.0.0.1:" + std::to_string(server.Addr().second) + "/v1/chat/completions";
  std::vector<std::unique_ptr<net::Client>> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<net::Client>());

  for (int conc : {1, 8, 32}) {
    Round(clients, direct, conc);  // warm-up: connections and the prompt cache
    Round(clients, proxied, conc);
    std::vector<double> added, direct_tokps, proxied_tokps;
    for (int i = 0; i < pairs; ++i) {
      // Alternate which side goes first, so that neither always meets a warmer engine.
      const bool direct_first = i % 2 == 0;
      auto a = Round(clients, direct_first ? direct : proxied, conc);
      auto b = Round(clients, direct_first ? proxied : direct, conc);
      auto [d, p] = direct_first ? std::pair{a, b} : std::pair{b, a};
      if (d.first == 0 || p.first == 0) continue;
      added.push_back(p.first - d.first);
      if ((i + 1) % 10 == 0) std::fprintf(stderr, "bench: conc=%d %d pairs done\n", conc, i + 1);
      direct_tokps.push_back(d.second);
      proxied_tokps.push_back(p.second);
    }
    const double ratio = Median(direct_tokps) > 0 ? Median(proxied_tokps) / Median(direct_tokps) : 0;
    std::printf("proxy conc=%d ttft_added_ms_p50=%.3f tokps_ratio=%.3f rss_mib=%.1f\n", conc, Median(added), ratio,
                RSSMiB());
    if (added.size() < static_cast<std::size_t>(pairs)) {
      std::fprintf(stderr, "bench: conc=%d %zu of %d pairs had a failed stream and were left out\n", conc,
                   pairs - added.size(), pairs);
    }
    std::fflush(stdout);
  }
  (void)server.Stop(base::Context());
  (*engine)->CloseJob();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}
