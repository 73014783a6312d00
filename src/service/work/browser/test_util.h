// The MCP servers the browser tests drive: the fake in tools/ with its
// browser tools that answer with their arguments, and the official
// Playwright MCP server of the Node.js suite "browser" on Debian's Chromium.
#pragma once

#include "base/text/json.h"
#include "service/work/browser/config.h"
#include "service/work/browser/tool.h"
#include "testing/common/temp_dir.h"
#include "testing/http/fake_server.h"
#include "testing/node.h"

#include <gtest/gtest.h>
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

using base::Json;

// What the browser server got, in the form the cases write it.
inline Json Seen(const testkit::RecordedRequest& r) {
  if (r.method == "GET" || r.method == "DELETE") return {{"m", r.method}, {"p", r.path}, {"q", r.raw_query}};
  Json body = r.JSON();
  body.erase("profile");
  return {{"m", r.method}, {"p", r.path}, {"b", body}};
}
inline Json Post(std::string path, Json body = Json::object()) { return {{"m", "POST"}, {"p", path}, {"b", body}}; }
inline Json Get(std::string path, std::string query = "profile=srv") { return {{"m", "GET"}, {"p", path}, {"q", query}}; }
inline Json Op(std::string name, Json args = Json::object()) { return {{"name", name}, {"arguments", args}}; }

inline const Json kServerSelect = Post("/tabs/focus", {{"targetId", "tab-3"}});
inline const Json kMCPSelect = Op("browser_tabs", {{"action", "select"}, {"index", 3}});
inline const Json kServerList = Get("/tabs");
inline const Json kMCPList = Op("browser_tabs", {{"action", "list"}});

struct ActionCase {
  Json args;
  std::vector<Json> server;  // requests the browser server got
  std::string server_error;
  std::vector<Json> mcp;  // calls the MCP server got
  std::string mcp_error;
};

inline const std::string kSafety = "blocked by safety policy: reading or modifying shell or credential files is not allowed in chat";

class DriverPairTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(false); }
  // The two tools: profile "srv" on the recording browser server, "mcp" on the fake MCP server.
  void Build(bool evaluate) {
    server_tool_ = *NewTool({.EvaluateEnabled = evaluate,
                             .Profiles = {{.Name = "srv", .BrowserServerURL = server_.fake.URL()}},
                             .Resolver = PublicResolver});
    mcp_tool_ = *NewTool({.EvaluateEnabled = evaluate, .Profiles = {FakeBrowserProfile("mcp", log_)},
                          .Resolver = PublicResolver});
  }
  // Runs each case on both tools and compares what their servers got.
  void Run(const std::vector<ActionCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args.dump());
      server_.fake.ClearRequests();
      auto r = server_tool_->Call(base::Context(), c.args);
      if (c.server_error.empty()) {
        EXPECT_TRUE(r) << r.error().message();
      } else {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().message(), c.server_error);
        }
      }
      std::vector<Json> seen;
      for (const auto& req : server_.Requests()) seen.push_back(Seen(req));
      EXPECT_EQ(Json(seen), Json(c.server));

      std::ofstream(log_, std::ios::trunc).close();
      auto m = mcp_tool_->Call(base::Context(), c.args);
      if (c.mcp_error.empty()) {
        EXPECT_TRUE(m) << m.error().message();
        if (m) {
          EXPECT_EQ((*m)["driver"], "playwright_mcp");
        }
      } else {
        EXPECT_FALSE(m);
        if (!m) {
          EXPECT_EQ(m.error().message(), c.mcp_error);
        }
      }
      EXPECT_EQ(Json(LoggedCalls(log_)), Json(c.mcp));
    }
  }

  RecordingBrowserServer server_;
  testkit::TempDir dir_;
  std::string log_ = dir_ / "calls.jsonl";
  std::shared_ptr<Tool> server_tool_, mcp_tool_;
};

}  // namespace brindell::service::work::browser
