// fake-skill-market: the online skill marketplace's JSON API and package
// download over a fixture folder, for the marketplace client's tests.
//
//   fake-skill-market <folder>   serves on a free loopback port printed as
//                                "listening <port>"
//
//   GET /api/v1/categories     <folder>/categories.json
//   GET /api/skills            <folder>/search.json
//   GET /api/v1/skills/<slug>  <folder>/skills/<slug>.json (404 without one)
//   GET /api/v1/download       the folder <folder>/packages/<slug of the
//                              query> as a ZIP whose entries lie under
//                              "<slug>/" (404 without one)
//
// For the tests' own questions:
//   GET    /_fake/requests  what reached the four routes, in order:
//                           [{"path", "query", "headers": {lower-case name: value}}]
//   PUT    /_fake/fault     {"route": "categories" | "search" | "detail" | "download"}
//                           with one of: "status" and "body" (that answer,
//                           as JSON); "silent": true (no answer until the
//                           client leaves); "bytes" (that many zero bytes,
//                           -1 for no end) with "declared" (sent with a
//                           Content-Length, else chunked)
//   DELETE /_fake/fault     every route answers from the folder again
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/http/http.h"
#include "net/http/router.h"
#include "toolserve/serve.h"
#include "zip/writer.h"

namespace {

namespace fs = std::filesystem;
namespace base = brindell::base;
namespace net = brindell::net;

struct Fault {
  int status = 0;
  std::string body;
  bool silent = false;
  std::int64_t bytes = 0;  // -1: no end
  bool declared = false;
  bool sized = false;  // bytes was given
};

class Market {
 public:
  explicit Market(fs::path folder) : folder_(std::move(folder)) {}

  void Record(const net::Request& r) {
    base::Json headers = base::Json::object();
    for (const auto& [name, value] : r.header.Entries()) headers[base::ToLowerASCII(name)] = value;
    std::lock_guard lock(mu_);
    requests_.push_back({{"path", r.path}, {"query", r.raw_query}, {"headers", headers}});
  }
  std::string Requests() {
    std::lock_guard lock(mu_);
    return requests_.dump();
  }
  std::optional<Fault> FaultOf(const std::string& route) {
    std::lock_guard lock(mu_);
    auto it = faults_.find(route);
    if (it == faults_.end()) return std::nullopt;
    return it->second;
  }
  void SetFault(const std::string& route, Fault f) {
    std::lock_guard lock(mu_);
    faults_[route] = std::move(f);
  }
  void ClearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  const fs::path& folder() const { return folder_; }

 private:
  const fs::path folder_;
  std::mutex mu_;  // guards requests_ and faults_
  base::Json requests_ = base::Json::array();
  std::map<std::string, Fault> faults_;
};

// n zero bytes (without end for -1), as long as the client takes them.
void SendZeros(net::ResponseWriter& w, net::Request& r, std::int64_t n, bool declared) {
  if (declared) w.Headers().Set("Content-Length", std::to_string(n));
  w.Headers().Set("Content-Type", "application/zip");
  w.WriteHeader(200);
  const std::string piece(64 << 10, '\0');
  for (std::int64_t sent = 0; n < 0 || sent < n;) {
    const auto len = n < 0 ? piece.size() : static_cast<std::size_t>(std::min<std::int64_t>(piece.size(), n - sent));
    if (r.ctx.Done() || !w.Write(std::string_view(piece).substr(0, len)) || !w.Flush()) return;
    sent += static_cast<std::int64_t>(len);
  }
}

// Answers the route's fault when one is set; false when there is none.
bool Faulted(Market& m, const std::string& route, net::ResponseWriter& w, net::Request& r) {
  std::optional<Fault> f = m.FaultOf(route);
  if (!f) return false;
  if (f->silent) {
    (void)r.ctx.WaitFor(std::chrono::seconds(60));
  } else if (f->sized) {
    SendZeros(w, r, f->bytes, f->declared);
  } else {
    net::WriteBody(w, f->status, "application/json", f->body);
  }
  return true;
}

void ServeJSONFile(net::ResponseWriter& w, const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return net::WriteText(w, 404, "not found");
  net::WriteBody(w, 200, "application/json", *text);
}

// The package folder zipped with its files under "<slug>/", in name order.
base::Result<std::string> ZipPackage(const fs::path& dir, const std::string& slug) {
  static std::atomic<int> counter{0};
  const fs::path tmp = fs::temp_directory_path() /
                       ("fake-skill-market-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".zip");
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  {
    auto zip = brindell::zip::ZipWriter::Create(tmp.string());
    if (!zip) return tl::unexpected(zip.error());
    for (const fs::path& f : files) {
      if (auto st = (*zip)->AddFile(slug + "/" + fs::relative(f, dir).generic_string(), f.string()); !st) {
        return tl::unexpected(st.error());
      }
    }
    if (auto st = (*zip)->Close(); !st) return tl::unexpected(st.error());
  }
  auto bytes = base::ReadFile(tmp);
  std::error_code ec;
  fs::remove(tmp, ec);
  return bytes;
}

// A slug that names one folder entry below the fixture.
bool PlainName(const std::string& s) { return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake-skill-market <folder>\n");
    return 2;
  }
  Market market(argv[1]);
  net::Router router;
  router.Handle("GET", "/api/v1/categories", [&market](net::ResponseWriter& w, net::Request& r) {
    market.Record(r);
    if (!Faulted(market, "categories", w, r)) ServeJSONFile(w, market.folder() / "categories.json");
  });
  router.Handle("GET", "/api/skills", [&market](net::ResponseWriter& w, net::Request& r) {
    market.Record(r);
    if (!Faulted(market, "search", w, r)) ServeJSONFile(w, market.folder() / "search.json");
  });
  router.Handle("GET", "/api/v1/skills/:slug", [&market](net::ResponseWriter& w, net::Request& r) {
    market.Record(r);
    if (Faulted(market, "detail", w, r)) return;
    const std::string slug = r.Param("slug");
    if (!PlainName(slug)) return net::WriteText(w, 404, "not found");
    ServeJSONFile(w, market.folder() / "skills" / (slug + ".json"));
  });
  router.Handle("GET", "/api/v1/download", [&market](net::ResponseWriter& w, net::Request& r) {
    market.Record(r);
    if (Faulted(market, "download", w, r)) return;
    const std::string slug = r.Query("slug");
    const fs::path dir = market.folder() / "packages" / slug;
    std::error_code ec;
    if (!PlainName(slug) || !fs::is_directory(dir, ec)) return net::WriteText(w, 404, "not found");
    auto zip = ZipPackage(dir, slug);
    if (!zip) return net::WriteText(w, 500, zip.error().message());
    net::WriteBody(w, 200, "application/zip", *zip);
  });
  router.Handle("GET", "/_fake/requests", [&market](net::ResponseWriter& w, net::Request&) {
    net::WriteBody(w, 200, "application/json", market.Requests());
  });
  router.Handle("PUT", "/_fake/fault", [&market](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    if (!body) return net::WriteText(w, 400, body.error().message());
    auto j = base::ParseJSON(*body);
    if (!j || !j->is_object()) return net::WriteText(w, 400, "want a JSON object");
    Fault f;
    f.status = static_cast<int>(base::GetInt(*j, "status").value_or(200));
    f.body = base::GetString(*j, "body").value_or("");
    f.silent = base::GetBool(*j, "silent").value_or(false);
    if (auto bytes = base::GetInt(*j, "bytes")) {
      f.sized = true;
      f.bytes = *bytes;
    }
    f.declared = base::GetBool(*j, "declared").value_or(false);
    market.SetFault(base::GetString(*j, "route").value_or(""), std::move(f));
    net::WriteText(w, 200, "ok");
  });
  router.Handle("DELETE", "/_fake/fault", [&market](net::ResponseWriter& w, net::Request&) {
    market.ClearFaults();
    net::WriteText(w, 200, "ok");
  });

  return brindell::toolserve::ServeOnLoopbackUntilStopped(router.AsHandler());
}
