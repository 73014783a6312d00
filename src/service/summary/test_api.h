// The application's own OpenAI-compatible API served on a loopback port over
// the LlamaChatModel kit (fake-llama-server, or the real engine), with a
// configuration whose API port is that port: the road every summary call
// takes in the desktop application. For the tests of this folder.
#pragma once

#include "api/openai/api.h"
#include "api/server_manager.h"
#include "base/file.h"
#include "config/config.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "testing/common/port.h"
#include "testing/llama_chat/llama_chat.h"
#include "testing/local_api/local_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brindell::service::summary::testutil {

using testkit::ServedLocalAPI;

// A configuration whose API section names port.
inline std::shared_ptr<config::Config> ConfigWithAPIPort(int port) {
  auto cfg = std::make_shared<config::Config>();
  cfg->API.Port = port;
  return cfg;
}

// The chat model "tiny" on fake-llama-server behind our local API; every chat
// request the engine gets is logged as a JSON line in requestLog().
class FakeEngineBehindLocalAPI : public ::testing::Test {
 protected:
  void Build(nlohmann::json sidecar) {
    sidecar["request_log"] = requestLog().string();
    auto built = llama_.Build(testkit::FakeLlamaServer(), testkit::FakeModelFile(llama_.root() / "src"), sidecar);
    ASSERT_TRUE(built) << built.error().message();
    served_ = std::make_unique<ServedLocalAPI>(llama_.mgr());
    config_ = ConfigWithAPIPort(served_->port());
  }

  std::filesystem::path requestLog() const { return llama_.root() / "requests.jsonl"; }
  // The chat bodies the engine got, in order.
  std::vector<nlohmann::json> EngineRequests() const {
    std::vector<nlohmann::json> out;
    const std::string text = base::ReadFile(requestLog()).value_or("");
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      if (end > pos) out.push_back(nlohmann::json::parse(text.substr(pos, end - pos), nullptr, false));
      pos = end + 1;
    }
    return out;
  }

  testkit::LlamaChatModel llama_;
  std::unique_ptr<ServedLocalAPI> served_;
  std::shared_ptr<config::Config> config_;
};

}  // namespace brindell::service::summary::testutil
