// The MCP servers the browser tests drive: the fake in tools/ with its
// browser tools that answer with their arguments, and the official
// Playwright MCP server of the Node.js suite "browser" on Debian's Chromium.
#pragma once

#include "base/json.h"
#include "service/work/browser/config.h"
#include "testing/fake_server.h"
#include "testing/node.h"
#include "testing/temp_dir.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::service::work::browser {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// A profile on the fake MCP server's browser tools, over stdio; with a log
// file, each call lands there as {"name", "arguments"}.
inline ProfileConfig FakeBrowserProfile(std::string name = "fake", const std::string& log = "") {
  ProfileConfig p{.Name = std::move(name),
                  .Transport = "stdio",
                  .Command = std::string(BRINDELL_TOOLS_DIR) + "/fake-mcp-server",
                  .Args = {"stdio", "--browser"}};
  if (!log.empty()) {
    p.Args.push_back("--log");
    p.Args.push_back(log);
  }
  return p;
}

// Every name is a public address: the navigation guard's look-ups stay off the network.
inline base::Result<std::vector<std::string>> PublicResolver(const std::string&) {
  return std::vector<std::string>{"93.184.216.34"};
}

// The calls in a fake MCP server's log, in order.
inline std::vector<base::Json> LoggedCalls(const std::string& log) {
  std::vector<base::Json> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (auto j = base::ParseJSON(line)) calls.push_back(*j);
  }
  return calls;
}

// The page text every route of RecordingBrowserServer answers with.
inline constexpr const char* kPageText = "page text";
// Its tab listing: the second of three tabs is the current one.
inline constexpr const char* kTabListing = "1. Home - https://a.test/\n> 2. Docs | https://b.test/\n3: Blank";

// A browser server that answers every route with a content list holding
// kPageText ("/tabs" with kTabListing, "/profiles" with profiles) and
// records what it got.
class RecordingBrowserServer {
 public:
  explicit RecordingBrowserServer(base::Json profiles = base::Json{{"profiles", base::Json::array()}})
      : profiles_(std::move(profiles)) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
      fake.Handle(method, "/*rest", [this](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/profiles") return net::WriteJSON(w, 200, profiles_);
        std::string text = r.path == "/tabs" ? kTabListing : kPageText;
        net::WriteJSON(w, 200, base::Json{{"content", base::Json::array({{{"type", "text"}, {"text", text}}})}});
      });
    }
  }
  std::vector<testkit::RecordedRequest> Requests() const { return fake.Requests(); }
  testkit::FakeServer fake;

 private:
  base::Json profiles_;
};

// The suite's folder once its packages are installed and Chromium is there;
// otherwise why not (a test skips on it, or fails under CI).
inline base::Result<std::filesystem::path> PlaywrightSuite() {
  auto suite = testkit::NodeSuite("browser");
  if (!suite) return suite;
  if (!std::filesystem::exists(kChromium)) {
    return base::Err("{} is missing (scripts/install-deps installs chromium)", kChromium);
  }
  return suite;
}

// A profile that starts the official Playwright MCP server headless on
// Debian's Chromium, writing its snapshot files under output_dir.
inline ProfileConfig PlaywrightProfile(const std::filesystem::path& suite, const std::string& output_dir,
                                       std::string name = "chromium") {
  return {.Name = std::move(name),
          .Transport = "stdio",
          .Command = "node",
          .Args = {(suite / "node_modules/@playwright/mcp/cli.js").string(), "--headless", "--browser", "chromium",
                   "--executable-path", kChromium, "--no-sandbox", "--isolated", "--output-dir", output_dir},
          .Timeout = std::chrono::seconds(120)};
}

}  // namespace brindell::service::work::browser
