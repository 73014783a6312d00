// fake-package-index: a Python package index (PEP 503, the "simple" API) over
// the wheels and source archives (".tar.gz") of one folder, for the skill
// environment tests that install packages with pip or uv without reaching
// the network.
//
//   fake-package-index <folder>   serves on a free loopback port printed as
//                                 "listening <port>"
//
//   GET /simple/            the projects, one link each
//   GET /simple/<project>/  that project's files, each linked with its
//                           "#sha256=" digest; names compare normalised
//                           (lower case, runs of "-", "_", "." as one "-")
//   GET /files/<file>       the file's bytes
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "net/http/http.h"
#include "net/http/router.h"
#include "net/http/static.h"
#include "toolserve/serve.h"


#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace base = brindell::base;
namespace net = brindell::net;

// A project name as the index compares it: lower case, each run of "-", "_"
// and "." one "-".
std::string Normalize(std::string_view name) {
  std::string out;
  for (char c : base::ToLowerASCII(name)) {
    const bool sep = c == '-' || c == '_' || c == '.';
    if (!sep) {
      out += c;
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  return out;
}

bool IsDistribution(std::string_view name) { return base::HasSuffix(name, ".whl") || base::HasSuffix(name, ".tar.gz"); }

// The distributions of folder by normalised project name (the file name's first part).
std::map<std::string, std::vector<fs::path>> Distributions(const fs::path& folder) {
  std::map<std::string, std::vector<fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsDistribution(name)) continue;
    out[Normalize(name.substr(0, name.find('-')))].push_back(it->path());
  }
  return out;
}

void WriteHTML(net::ResponseWriter& w, const std::string& body) {
  net::WriteBody(w, 200, "text/html", "<!DOCTYPE html>\n<html><body>\n" + body + "</body></html>\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake-package-index <folder>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  net::Router router;
  router.Handle("GET", "/simple/", [folder](net::ResponseWriter& w, net::Request&) {
    std::string body;
    for (const auto& [project, files] : Distributions(folder)) body += "<a href=\"/simple/" + project + "/\">" + project + "</a>\n";
    WriteHTML(w, body);
  });
  router.Handle("GET", "/simple/:project/", [folder](net::ResponseWriter& w, net::Request& r) {
    const auto projects = Distributions(folder);
    auto it = projects.find(Normalize(r.Param("project")));
    if (it == projects.end()) return net::WriteText(w, 404, "no such project");
    std::string body;
    for (const fs::path& file : it->second) {
      auto bytes = base::ReadFile(file);
      if (!bytes) return net::WriteText(w, 500, bytes.error().message());
      const std::string name = file.filename().string();
      body += "<a href=\"/files/" + name + "#sha256=" + base::Sha256Hex(*bytes) + "\">" + name + "</a>\n";
    }
    WriteHTML(w, body);
  });
  router.Handle("GET", "/files/:file", [folder](net::ResponseWriter& w, net::Request& r) {
    const std::string name = r.Param("file");
    if (name.find('/') != std::string::npos || !IsDistribution(name)) return net::WriteText(w, 404, "no such file");
    net::ServeFile(w, r, folder / name);
  });

  return brindell::toolserve::ServeOnLoopbackUntilStopped(router.AsHandler());
}
