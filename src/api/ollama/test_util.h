// Test set-up of the Ollama adapter: the OpenAI-compatible routes and the
// adapter's routes over one inference manager, served on a loopback port by
// the API server manager, as start-up mounts them (behind the cross-site guard).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/ollama/api.h"
#include "api/openai/api.h"
#include "api/server_manager.h"
#include "base/text/json.h"
#include "net/client/client.h"
#include "net/http/middleware.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

namespace brindell::api::ollama::testutil {

// Runs both APIs over the same inference manager behind one real HTTP server for as long as the
// object lives. The constructor builds the APIs, mounts them on a shared router and starts the
// server, and the destructor stops it. The request helpers go over the socket, so a test also
// passes through routing, guard and body limits.
class ServedOllama {
 public:
  // The OpenAI side must exist first, because the adapter's chat road is taken from it; the member
  // order ensures that. With null stats, the summary route answers an empty summary.
  explicit ServedOllama(std::shared_ptr<manager::InferenceManager> mgr, openai::APIOptions options = {})
      : openai_(openai::NewOpenAICompatibleAPI(mgr, nullptr, std::move(options))), ollama_(NewAPI(mgr, openai::ChatRoadOf(openai_))) {
    const net::BodyRouteGuard cross_site = net::CrossSiteRouteGuard({});
    openai_->SetupRoutes(router_, cross_site);
    ollama_->SetupRoutes(router_, cross_site);
    const int wanted = testkit::FreeLoopbackPort();
    server_ = std::make_unique<api::Manager>(
        [wanted] {
          return std::pair<std::string, int>{"127.0.0.1", wanted};
        },
        router_.AsHandler(), nullptr, nullptr);
    server_->Start();
  }
  ~ServedOllama() { (void)server_->Stop(base::Context()); }

  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_->Addr().second) + path;
  }
  int port() const { return server_->Addr().second; }

  net::FullResponse PostRaw(const std::string& path, const std::string& body, const net::Header& header = {}) {
    net::Client client;
    net::ClientRequest req;
    req.method = "POST";
    req.url = URL(path);
    req.body = body;
    req.header = header;
    // Filled in only when the caller gave none, so a test can send another type and meet the
    // guard's refusal.
    if (!req.header.Has("Content-Type")) req.header.Set("Content-Type", "application/json");
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::Deadline(testkit::Slow::kModelStart));
    auto r = client.Do(ctx, req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // A transport failure marks the test failed without ending it; the caller then gets a
    // default-constructed response.
    return r ? *r : net::FullResponse{};
  }
  net::FullResponse Post(const std::string& path, const base::Json& body) { return PostRaw(path, body.dump()); }
  net::FullResponse Get(const std::string& path) {
    net::Client client;
    auto r = client.Get(base::Context(), URL(path));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::FullResponse{};
  }

 private:
  // Members are destroyed in reverse order: the server goes first, then the router, then the APIs
  // whose handlers it holds.
  std::shared_ptr<openai::OpenAICompatibleAPI> openai_;
  std::shared_ptr<API> ollama_;
  net::Router router_;
  std::unique_ptr<api::Manager> server_;
};

}  // namespace brindell::api::ollama::testutil
