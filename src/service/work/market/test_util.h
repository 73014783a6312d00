// Helpers of the marketplace client's tests: the fake skill marketplace.
#pragma once

#include "base/sync/context.h"
#include "base/text/json.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work::testutil {

// tools/fake-skill-market over the fixture folder market/testdata/marrowick
// (test binaries that use it define BRINDELL_MARKET_TESTDATA_DIR as
// market/testdata), as a child of the test; its records and faults through
// its own routes.
class MarrowickFake {
 public:
  explicit MarrowickFake(const std::filesystem::path& folder = std::filesystem::path(BRINDELL_MARKET_TESTDATA_DIR) /
                                                                 "marrowick") {
    platform::StartOptions opts;
    opts.executable = std::filesystem::path(BRINDELL_TOOLS_DIR) / "fake-skill-market";
    opts.args = {folder.string()};
    opts.std_out = platform::Stdio::Lines([this](std::string_view line) {
      if (line.substr(0, 10) == "listening ") port_ = std::atoi(std::string(line.substr(10)).c_str());
    });
    auto proc = platform::StartProcess(std::move(opts));
    EXPECT_TRUE(proc.has_value()) << proc.error().message();
    if (proc) proc_ = *proc;
    EXPECT_TRUE(testkit::Eventually([&] { return port_.load() > 0; }));
  }
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_.load()) + std::string(path);
  }
  // What reached the marketplace's routes: {"path", "query", "headers"} each.
  base::Json Requests() const {
    auto r = client_.Get(base::Context(), URL("/_fake/requests"));
    EXPECT_TRUE(r.has_value());
    auto j = r ? base::ParseJSON(r->body) : base::Result<base::Json>(base::Json::array());
    return j ? *j : base::Json::array();
  }
  // The paths requested so far, in order.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }
  void Fault(const base::Json& fault) const {
    net::ClientRequest req{.method = "PUT", .url = URL("/_fake/fault"), .body = fault.dump()};
    auto r = client_.Do(base::Context(), req);
    EXPECT_TRUE(r.has_value() && r->status == 200);
  }
  void ClearFaults() const {
    auto r = client_.Do(base::Context(), {.method = "DELETE", .url = URL("/_fake/fault")});
    EXPECT_TRUE(r.has_value() && r->status == 200);
  }

 private:
  std::atomic<int> port_{0};
  std::shared_ptr<platform::Process> proc_;
  mutable net::Client client_;
};

}  // namespace brindell::service::work::testutil
