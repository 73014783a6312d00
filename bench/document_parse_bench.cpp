// The document-parse calls of the MinerU kind: a 200 MB multipart upload
// streamed through to a local service, and a progress stream whose final
// event is one 8 MiB line. Each run reports the process's peak resident
// memory above what it held before the run (the service side runs in the
// same process, so its buffers count too). Run by hand:
//   bench_document_parse --benchmark_counters_tabular=true
#include "net/http/multipart.h"
#include "net/http/router.h"
#include "net/server.h"
#include "runtime/contract/capabilities.h"
#include "runtime/mineru/parse.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

using brindell::base::Context;
using brindell::runtime::ByteReader;
using brindell::runtime::DocumentParseParams;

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

// A multipart upload of size bytes made up as it is read.
class GeneratedUpload : public ByteReader {
 public:
  explicit GeneratedUpload(std::uint64_t size) : size_(size) {
    head_ = "--b0undary\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nminerU\r\n"
            "--b0undary\r\nContent-Disposition: form-data; name=\"output_dir\"\r\n\r\n/tmp/client\r\n"
            "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.pdf\"\r\n"
            "Content-Type: application/pdf\r\n\r\n";
    tail_ = "\r\n--b0undary--\r\n";
  }
  std::uint64_t Length() const { return head_.size() + size_ + tail_.size(); }
  brindell::base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = 0;
    while (k < n && pos_ < Length()) {
      if (pos_ < head_.size()) {
        buf[k++] = head_[pos_++];
      } else if (pos_ < head_.size() + size_) {
        const std::size_t run = std::min<std::uint64_t>(n - k, head_.size() + size_ - pos_);
        std::fill_n(buf + k, run, 'd');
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

// A document service on a loopback port that reads each upload part by part
// and answers with the bytes it received.
struct Service {
  brindell::net::Router router;
  std::unique_ptr<brindell::net::Server> server;
  int port = 0;
  std::string final_line;

  Service() {
    router.Handle("POST", "/v1/documents/parse", [](brindell::net::ResponseWriter& w, brindell::net::Request& r) {
      auto media = brindell::net::ParseMediaType(r.header.Get("Content-Type"));
      brindell::net::MultipartReader parts(r.Body(), media ? media->params["boundary"] : "");
      std::uint64_t n = 0;
      char buf[65536];
      for (auto part = parts.NextPart(); part && *part != nullptr; part = parts.NextPart()) {
        for (auto k = (*part)->Read(buf, sizeof buf); k && *k > 0; k = (*part)->Read(buf, sizeof buf)) n += *k;
      }
      brindell::net::WriteJSON(w, 200, {{"markdown", "ok"}, {"bytes", n}});
    });
    final_line = "event: progress\ndata: {\"phase\":\"ocr\",\"percent\":50}\n\nevent: final\ndata: {\"markdown\":\"" +
                 std::string((8u << 20) - 64, 'm') + "\"}\n\n";
    router.Handle("POST", "/v1/documents/parse/stream",
                  [this](brindell::net::ResponseWriter& w, brindell::net::Request&) {
                    brindell::net::WriteBody(w, 200, "text/event-stream", final_line);
                  });
    server = std::make_unique<brindell::net::Server>(router.AsHandler(), brindell::net::ServerOptions{});
    port = server->Listen("127.0.0.1", 0)->port;
  }
};

Service& TheService() {
  static Service s;
  return s;
}

void ReportPeak(benchmark::State& state, std::uint64_t idle) {
  const std::uint64_t peak = StatusBytes("VmHWM:");
  state.counters["peak_rss_above_idle_MiB"] = static_cast<double>(peak > idle ? peak - idle : 0) / (1 << 20);
  std::printf("peak RSS above idle: %.1f MiB\n", static_cast<double>(peak > idle ? peak - idle : 0) / (1 << 20));
}

void BM_StreamedParse200MB(benchmark::State& state) {
  Service& svc = TheService();
  const std::string url = "http://127.0.0.1:" + std::to_string(svc.port) + "/v1/documents/parse";
  ResetPeak();
  const std::uint64_t idle = StatusBytes("VmRSS:");
  for (auto _ : state) {
    GeneratedUpload upload(200ull << 20);
    DocumentParseParams p;
    p.BodyReader = &upload;
    p.ContentLength = static_cast<std::int64_t>(upload.Length());
    p.ContentType = "multipart/form-data; boundary=b0undary";
    auto res = brindell::runtime::mineru::parseDocumentAt(Context(), url, p);
    if (!res || res->StatusCode != 200) state.SkipWithError("parse failed");
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(upload.Length()));
  }
  ReportPeak(state, idle);
}
BENCHMARK(BM_StreamedParse200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StreamFinalLine8MiB(benchmark::State& state) {
  Service& svc = TheService();
  const std::string url = "http://127.0.0.1:" + std::to_string(svc.port) + "/v1/documents/parse/stream";
  ResetPeak();
  const std::uint64_t idle = StatusBytes("VmRSS:");
  for (auto _ : state) {
    DocumentParseParams p;
    p.Body = "{}";
    int progress = 0;
    brindell::runtime::DocumentParseStreamHandlers h;
    h.OnProgress = [&](const brindell::runtime::DocumentParseProgress&) { ++progress; };
    auto res = brindell::runtime::mineru::parseDocumentStreamAt(Context(), url, p, h);
    if (!res || progress != 1) state.SkipWithError("stream failed");
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(svc.final_line.size()));
  }
  ReportPeak(state, idle);
}
BENCHMARK(BM_StreamFinalLine8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
