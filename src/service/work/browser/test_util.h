// The MCP servers the browser tests drive: the fake in tools/ with its
// browser tools that answer with their arguments, and the official
// Playwright MCP server of the Node.js suite "browser" on Debian's Chromium.
#pragma once

#include "service/work/browser/config.h"
#include "testing/node.h"

#include <filesystem>
#include <string>

namespace brindell::service::work::browser {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// A profile on the fake MCP server's browser tools, over stdio.
inline ProfileConfig FakeBrowserProfile(std::string name = "fake") {
  return {.Name = std::move(name),
          .Transport = "stdio",
          .Command = std::string(BRINDELL_TOOLS_DIR) + "/fake-mcp-server",
          .Args = {"stdio", "--browser"}};
}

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
