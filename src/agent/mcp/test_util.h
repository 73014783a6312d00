// Starting the MCP servers the tests talk to: the fake in tools/ and the
// official SDK's server of the Node.js suite.
#pragma once

#include "agent/mcp/transport.h"
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brindell::agent::mcp {

inline std::string FakeServerPath() { return std::string(BRINDELL_TOOLS_DIR) + "/fake-mcp-server"; }

// A server program that listens on a loopback port it prints as
// "listening <port>"; killed with its handle.
struct ListeningServer {
  std::shared_ptr<platform::Process> proc;
  int port = 0;
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

inline base::Result<ListeningServer> StartListening(const std::filesystem::path& exe,
                                                    std::vector<std::string> args) {
  platform::StartOptions opts;
  opts.executable = exe;
  opts.args = std::move(args);
  opts.std_out = platform::Stdio::Pipe();
  opts.std_err = platform::Stdio::Inherit();
  auto proc = platform::StartProcess(std::move(opts));
  if (!proc) return tl::unexpected(proc.error());
  platform::LineReader lines((*proc)->TakeStdout());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
  for (;;) {
    auto line = lines.ReadLine(ctx);
    if (!line) return tl::unexpected(line.error());
    if (!*line) return base::Err("{} ended before it listened", exe.string());
    if ((*line)->rfind("listening ", 0) == 0) {
      return ListeningServer{.proc = *proc, .port = std::stoi((*line)->substr(10))};
    }
  }
}

}  // namespace brindell::agent::mcp
