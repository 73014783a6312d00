// Test kit of the iLink bot client and the QR login adapters:
// tools/fake-ilink-server as a child of the test, driven through its
// control API (see the tool's header comment for the routes).
#pragma once

#include "base/sync/context.h"
#include "base/text/json.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::service::gateway::ilink::testutil {

class FakeILink {
 public:
  FakeILink() {
    platform::StartOptions opts;
    opts.executable = std::filesystem::path(BRINDELL_TOOLS_DIR) / "fake-ilink-server";
    opts.std_out = platform::Stdio::Lines([this](std::string_view line) {
      if (line.substr(0, 10) == "listening ") port_ = std::atoi(std::string(line.substr(10)).c_str());
    });
    auto proc = platform::StartProcess(std::move(opts));
    EXPECT_TRUE(proc.has_value()) << proc.error().message();
    if (proc) proc_ = *proc;
    EXPECT_TRUE(testkit::Eventually([&] { return port_.load() > 0; }));
  }

  int port() const { return port_.load(); }
  // The base URL on 127.0.0.1, or on another spelling of the loopback host.
  std::string URL(std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_.load());
  }

  base::Json Send(std::string_view method, std::string_view path, const base::Json& body = base::Json::object()) const {
    net::ClientRequest req{.method = std::string(method), .url = URL() + std::string(path), .body = body.dump()};
    auto r = client_.Do(base::Context(), req);
    EXPECT_TRUE(r.has_value() && r->status == 200) << (r ? r->body : r.error().message());
    if (!r) return base::Json();
    auto j = base::ParseJSON(r->body);
    return j ? *j : base::Json();
  }
  base::Json Put(std::string_view path, const base::Json& body) const { return Send("PUT", path, body); }
  base::Json Post(std::string_view path, const base::Json& body) const { return Send("POST", path, body); }
  // The fake's read-back: requests, cursors, sent, typing, config, uploads.
  base::Json Calls() const { return Send("GET", "/_fake/calls"); }
  // The requests that reached path, in order.
  std::vector<base::Json> RequestsTo(std::string_view path) const {
    std::vector<base::Json> out;
    const base::Json calls = Calls();
    for (const auto& r : calls["requests"]) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
  // Queues inbound messages for the update poll.
  void Queue(const base::Json& msgs) const { Post("/_fake/messages", {{"msgs", msgs}}); }
  // Scripts the status polls of qrcode (blank: of any).
  void ScriptStatus(const std::string& qrcode, const base::Json& steps) const {
    Put("/_fake/qr_status", {{"qrcode", qrcode}, {"steps", steps}});
  }

 private:
  std::atomic<int> port_{0};
  std::shared_ptr<platform::Process> proc_;
  mutable net::Client client_;
};

// A text message record as the update poll delivers it.
inline base::Json TextMessage(const std::string& from, const std::string& text, const std::string& context_token,
                              std::int64_t id) {
  return {{"message_id", id},
          {"from_user_id", from},
          {"to_user_id", "bot@im.bot"},
          {"context_token", context_token},
          {"item_list", base::Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}};
}

}  // namespace brindell::service::gateway::ilink::testutil
