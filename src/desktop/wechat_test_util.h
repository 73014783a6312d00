// The pieces the running-program tests of the IM gateway share: the WeChat
// platform (tools/fake-ilink-server, driven through its control routes), a
// home whose fake llama engine gives one answer, and a persona agent bound
// to WeChat through the panel's own calls.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "runtime/contract/vendor.h"
#include "testing/llama_package.h"
#include "utils/gpu/hardware.h"

namespace brindell::desktop::testutil {

class FakeWechat : public ToolServer {
 public:
  FakeWechat() : ToolServer("fake-ilink-server") {}

  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
    net::ClientRequest req{.method = method, .url = URL() + path, .body = body.is_null() ? "" : body.dump()};
    auto r = client_.Do(base::Context(), req);
    EXPECT_TRUE(r.has_value() && r->status == 200) << path << ": " << (r ? r->body : r.error().message());
    if (!r) return {};
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // What the platform handed out, was sent and holds.
  nlohmann::json Calls() { return Call("GET", "/_fake/calls"); }
  // The texts the bot sent, in order.
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    const nlohmann::json calls = Calls();  // held: a range over a temporary's member would dangle
    for (const auto& msg : calls["sent"]) {
      const auto& item = msg["item_list"][0];
      if (item.value("type", 0) == 1) out.push_back(item["text_item"]["text"]);
    }
    return out;
  }
  // A text message from a user to the bot.
  static nlohmann::json TextMessage(const std::string& from, const std::string& to, const std::string& text,
                                    const std::string& context_token, int id) {
    const nlohmann::json item = {{"type", 1}, {"text_item", {{"text", text}}}};
    return {{"message_id", id},
            {"from_user_id", from},
            {"to_user_id", to},
            {"context_token", context_token},
            {"item_list", nlohmann::json::array({item})}};
  }
  void Post(const std::vector<nlohmann::json>& msgs) { Call("POST", "/_fake/messages", {{"msgs", msgs}}); }
  // The next QR login confirms at once as bot_id with token, for owner@im.wechat.
  void ConfirmLoginAs(const std::string& bot_id, const std::string& token) {
    Call("PUT", "/_fake/token", {{"token", token}});
    Call("PUT", "/_fake/hold", {{"ms", 500}});
    const nlohmann::json confirmed = {
        {"status", "confirmed"}, {"ilink_bot_id", bot_id}, {"bot_token", token}, {"ilink_user_id", "owner@im.wechat"}};
    Call("PUT", "/_fake/qr_status", {{"qrcode", ""}, {"steps", nlohmann::json::array({confirmed})}});
  }

 private:
  net::Client client_;
};

// A home for the program whose llama.cpp engine is the fake one answering
// answer; returns the tiny model file to import, "<home>/tiny-llama.gguf".
inline std::filesystem::path PrepareWechatHome(const std::filesystem::path& home, const std::string& answer) {
  namespace fs = std::filesystem;
  const fs::path data = home / ".brindell";
  fs::create_directories(data);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const auto p = manifest::CurrentPlatform();
  auto llama = testkit::InstallLlamaPackage(data / "runtimes", fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os,
                                            p.arch, runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                            kShippedLlamaVersion);
  std::ofstream(llama.exe.parent_path() / "fake-llama-server.json") << nlohmann::json{{"reply", answer}}.dump();
  const fs::path gguf = home / "tiny-llama.gguf";
  WriteTinyLlamaGGUF(gguf);
  return gguf;
}

// Imports the tiny model, makes a persona agent that answers with it and
// binds it to WeChat; "" on success, else what failed.
inline std::string BindWechatAgent(const std::string& panel, const std::filesystem::path& gguf,
                                   const std::string& agent_name) {
  using namespace std::chrono_literals;
  auto imported = ImportGGUF(panel, "tiny-llama", gguf, 1024);
  if (!imported) return "import: " + imported.error().message();
  auto persona = PanelCall(panel, "PersonaService", "UpsertPersona",
                           nlohmann::json::array({{{"name", "Tea Master"}, {"summary", "Knows every leaf."}}}), 30s);
  if (!persona) return "persona: " + persona.error().message();
  auto agent = PanelCall(panel, "PersonaService", "UpsertAgent",
                         nlohmann::json::array({{{"name", agent_name},
                                                 {"persona_id", (*persona)["id"]},
                                                 {"platform", "wechat"},
                                                 {"model_selection", {{"text", "tiny-llama"}}}}}),
                         30s);
  if (!agent) return "agent: " + agent.error().message();
  auto started = PanelCall(panel, "GatewayService", "StartBinding",
                           nlohmann::json::array({{{"platform", "wechat"}, {"agent_id", (*agent)["id"]}}}), 30s);
  if (!started) return "binding: " + started.error().message();
  const std::string session_id = (*started)["session"]["id"];
  const bool bound = testkit::Eventually([&] {
    auto s = PanelCall(panel, "GatewayService", "GetSession", nlohmann::json::array({session_id}), 10s);
    return s && (*s)["status"] == "bound";
  });
  return bound ? "" : "the binding never became bound";
}

// Ends the program with SIGTERM and expects a clean exit within the shutdown deadline.
inline void ExpectCleanExit(BrindellProcess& b) {
  ASSERT_TRUE(b.proc()->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(45));
  auto exit = b.proc()->Wait(ctx);
  ASSERT_TRUE(exit) << "no exit within the shutdown deadline";
  EXPECT_TRUE(exit->Success()) << exit->String();
}

}  // namespace brindell::desktop::testutil
