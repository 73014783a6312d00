// What the client's tests share: a fake local API and short request builders.
#pragma once

#include "agent/models/llamacpp/internal.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brindell::agent::models::llamacpp {

inline constexpr auto kTestDeadline = std::chrono::seconds(20);

inline am::Request UserRequest(std::string text, bool stream = false) {
  am::Request req;
  req.messages.push_back(am::Message::User(std::move(text)));
  req.generation_config.stream = stream;
  return req;
}

// Every record of one generation, read under a deadline; fails the test
// when the call itself fails.
inline std::vector<am::Response> Generate(Model& m, const am::Request& req) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  auto stream = m.GenerateContent(ctx, req);
  EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
  if (!stream) return {};
  return stream->Collect(ctx);
}

inline std::shared_ptr<Model> ClientFor(const testkit::FakeServer& fake, std::vector<Option> extra = {}) {
  extra.insert(extra.begin(), WithBaseURL(fake.URL("/v1")));
  return New("m", extra);
}

struct ToolStub : am::Tool {
  explicit ToolStub(am::ToolDeclaration d) : decl(std::move(d)) {}
  am::ToolDeclaration Declaration() const override { return decl; }
  am::ToolDeclaration decl;
};

}  // namespace brindell::agent::models::llamacpp
