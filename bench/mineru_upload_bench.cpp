// POST "/file_parse" with one 200 MiB upload, answered as JSON and as a zip
// that carries the upload back: the upload streams to disk, the engine
// request streams from its spool file to a fake MinerU engine, and the
// archive streams back, so the process's resident memory must stay flat.
// Everything (client, API, engine) runs in this process; each run reports
// the resident size before it and the peak during it. Run by hand:
//   bench_mineru_upload --benchmark_counters_tabular=true
#include "api/openai/api.h"
#include "api/openai/documents/targets.h"
#include "net/client/client.h"
#include "net/http/router.h"
#include "net/server.h"
#include "runtime/mineru/parse.h"
#include "testing/runtime/fake_mineru_engine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace net = brindell::net;
using brindell::api::openai::OpenAICompatibleAPI;

// VmHWM or VmRSS of this process in bytes.
std::uint64_t StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

// Starts a fresh peak measurement at the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The multipart form of the request, its upload made up as it is read: a
// random block repeated at a distance that Deflate cannot reach back, so
// that the zip answer is as large as the upload.
class GeneratedForm : public net::BodyReader {
 public:
  static constexpr std::uint64_t kBlock = 64 << 10;
  static const std::string& Block() {
    static const std::string block = [] {
      std::string b(kBlock, '\0');
      std::uint64_t x = 0x9E3779B97F4A7C15ull;
      for (char& c : b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      return b;
    }();
    return block;
  }
  GeneratedForm(std::uint64_t size, bool zip) : size_(size) {
    head_ = "--b0undary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.pdf\"\r\n"
            "Content-Type: application/pdf\r\n\r\n";
    tail_ = "\r\n";
    if (zip) {
      for (const char* f : {"response_format_zip", "return_original_file"}) {
        tail_ += std::string("--b0undary\r\nContent-Disposition: form-data; name=\"") + f + "\"\r\n\r\ntrue\r\n";
      }
    }
    tail_ += "--b0undary--\r\n";
  }
  std::uint64_t Length() const { return head_.size() + size_ + tail_.size(); }
  brindell::base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = 0;
    while (k < n && pos_ < Length()) {
      if (pos_ < head_.size()) {
        buf[k++] = head_[pos_++];
      } else if (pos_ < head_.size() + size_) {
        const std::uint64_t at = (pos_ - head_.size()) % kBlock;
        const std::size_t run = std::min<std::uint64_t>({n - k, head_.size() + size_ - pos_, kBlock - at});
        std::copy_n(Block().data() + at, run, buf + k);
        k += run;
        pos_ += run;
      } else {
        buf[k++] = tail_[pos_++ - head_.size() - size_];
      }
    }
    return k;
  }

 private:
  std::uint64_t size_;
  std::string head_, tail_;
  std::uint64_t pos_ = 0;
};

// The MinerU runtime's own parse call, aimed at the fake engine.
class EngineServicer : public brindell::runtime::DocumentServicer {
 public:
  explicit EngineServicer(std::string url) : url_(std::move(url)) {}
  brindell::base::Result<brindell::runtime::DocumentParseResult> ParseDocument(
      const brindell::base::Context& ctx, int, const brindell::runtime::DocumentParseParams& params) override {
    return brindell::runtime::mineru::parseDocumentAt(ctx, url_, params);
  }

 private:
  std::string url_;
};

struct Stack {
  // A plain server: a FakeServer would keep a copy of every body it was sent.
  net::Router engine_router;
  brindell::testkit::FakeMinerUEngine engine{engine_router};
  std::unique_ptr<net::Server> engine_server;
  std::shared_ptr<OpenAICompatibleAPI> api = brindell::api::openai::NewOpenAICompatibleAPI(nullptr);
  net::Router router;
  std::unique_ptr<net::Server> server;
  std::string url;

  Stack() {
    engine_server = std::make_unique<net::Server>(engine_router.AsHandler(), net::ServerOptions{});
    const int engine_port = engine_server->Listen("127.0.0.1", 0)->port;
    auto servicer =
        std::make_shared<EngineServicer>("http://127.0.0.1:" + std::to_string(engine_port) + "/v1/documents/parse");
    api->mineruCompat().resolve_target = [servicer](const brindell::base::Context&) {
      return brindell::base::Result<brindell::api::openai::documentTarget>(
          brindell::api::openai::documentTarget{"minerU", servicer, 1, "bench"});
    };
    api->SetupRoutes(router);
    server = std::make_unique<net::Server>(router.AsHandler(), net::ServerOptions{});
    url = "http://127.0.0.1:" + std::to_string(server->Listen("127.0.0.1", 0)->port) + "/file_parse";
  }
};

Stack& TheStack() {
  static Stack s;
  return s;
}

void BM_FileParse200MiB(benchmark::State& state) {
  const bool zip = state.range(0) != 0;
  Stack& stack = TheStack();
  ResetPeak();
  const std::uint64_t before = StatusBytes("VmRSS:");
  std::uint64_t answered = 0;
  for (auto _ : state) {
    GeneratedForm form(200ull << 20, zip);
    net::ClientRequest req;
    req.method = "POST";
    req.url = stack.url;
    req.header.Set("Content-Type", "multipart/form-data; boundary=b0undary");
    req.body_reader = &form;
    req.body_length = static_cast<std::int64_t>(form.Length());
    net::Client client;
    auto resp = client.Send(brindell::base::Context(), req);
    if (!resp || (*resp)->status != 200) {
      state.SkipWithError("file parse failed");
      break;
    }
    char buf[65536];
    answered = 0;
    for (auto n = (*resp)->Body().Read(buf, sizeof buf); n && *n > 0; n = (*resp)->Body().Read(buf, sizeof buf)) {
      answered += *n;
    }
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(form.Length()));
  }
  const std::uint64_t peak = StatusBytes("VmHWM:");
  const double mib = 1 << 20;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / mib;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / mib;
  state.counters["peak_above_before_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / mib;
  state.counters["answer_MiB"] = static_cast<double>(answered) / mib;
  std::printf("%s: RSS before %.1f MiB, peak %.1f MiB (+%.1f MiB), answer %.1f MiB\n", zip ? "zip" : "json",
              static_cast<double>(before) / mib, static_cast<double>(peak) / mib,
              static_cast<double>(peak > before ? peak - before : 0) / mib, static_cast<double>(answered) / mib);
}
BENCHMARK(BM_FileParse200MiB)->Arg(0)->Arg(1)->ArgNames({"zip"})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
