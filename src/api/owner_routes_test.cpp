/*
 * Checks the owner-only route families at two levels: first by asking FindOwnerRouteFamily
 * directly, then through a router that carries the middleware and serves requests under a chosen
 * peer uid. The fixture fixes the owner's uid at 1000, and 65534 plays another account. A refusal
 * is checked by status and body; a 200 shows that the request got past the guard to a route.
 */
#include "api/owner_routes.h"

#include "testing/http/recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::api {
namespace {

using nlohmann::json;
using testkit::NewRequest;
using testkit::ResponseRecorder;

TEST(OwnerRoutesTest, TheTableCoversTheOwnersFamiliesAndLeavesInferenceOpen) {
  struct Case {
    const char* path;
    const char* family;  // nullptr = open to every local process
    const char* method = "GET";
  };
  // Table order decides between nested prefixes: "/work/artifacts/x.png" also lies under "/work",
  // but the longer prefix is met first. The open method counts only at the prefix's exact length:
  // POST "/v1/responses" (13 characters) gives null, POST "/v1/responses/" (14) is the owner's. In
  // "/workshop" the character after "/work" is 's', not '/', so nothing matches.
  const Case cases[] = {
      {"/agui", "/agui"},
      {"/cancel", "/cancel"},
      {"/history", "/history"},
      {"/work", "/work"},
      {"/work/", "/work"},
      {"/work/history", "/work"},
      {"/work/artifacts", "/work/artifacts"},
      {"/work/artifacts/x.png", "/work/artifacts"},
      {"/api/apps/comfyui/start", "/api/apps"},
      {"/api/benchmarks/run-1", "/api/benchmarks"},
      {"/api/openrouter/settings", "/api/openrouter"},
      {"/api/summary/parse", "/api/summary"},
      {"/meeting-audio/m-1", "/meeting-audio"},
      {"/v1/images/loras/import", "/v1/images/loras"},
      {"/v1/images/custom-models/selection", "/v1/images/custom-models"},
      {"/v1/images/local-preview", "/v1/images/local-preview"},
      {"/v1/images/paste-temp", "/v1/images/paste-temp"},
      {"/v1/images/history", "/v1/images/history"},
      // Stored state of the OpenAI dialect, every method.
      {"/v1/conversations", "/v1/conversations", "POST"},
      {"/v1/conversations/conv_1", "/v1/conversations"},
      {"/v1/conversations/conv_1", "/v1/conversations", "DELETE"},
      {"/v1/conversations/conv_1/items", "/v1/conversations", "POST"},
      {"/v1/responses", "/v1/responses"},
      {"/v1/responses", "/v1/responses", "DELETE"},
      {"/v1/responses/resp_1", "/v1/responses"},
      {"/v1/responses/resp_1", "/v1/responses", "DELETE"},
      {"/v1/responses/resp_1", "/v1/responses", "POST"},
      {"/v1/responses/resp_1/input_items", "/v1/responses"},
      {"/v1/responses/resp_1/cancel", "/v1/responses", "POST"},
      {"/v1/responses/", "/v1/responses", "POST"},
      // Whole segments only.
      {"/workshop", nullptr},
      {"/agui-x", nullptr},
      // The three dialects.
      {"/v1/chat/completions", nullptr},
      {"/v1/completions", nullptr},
      {"/v1/embeddings", nullptr},
      {"/v1/models", nullptr},
      {"/v1/messages", nullptr, "POST"},
      {"/v1/responses", nullptr, "POST"},
      {"/v1/conversationsx", nullptr},
      {"/v1/images/generations", nullptr},
      {"/v1/images/cache/a.png", nullptr},
      {"/v1/audio/transcriptions", nullptr},
      {"/api/chat", nullptr},
      {"/api/generate", nullptr},
      {"/api/tags", nullptr},
      {"/", nullptr},
  };
  for (const Case& c : cases) {
    const OwnerRouteFamily* f = FindOwnerRouteFamily(c.method, c.path);
    if (!c.family) {
      // The streamed text is evaluated only when the check fails, and f is not null then, so
      // reading f->prefix is valid.
      EXPECT_EQ(f, nullptr) << c.method << " " << c.path << " is owner-only under " << f->prefix;
    } else {
      // An assertion rather than an expectation: a null f has to end the test before the next line
      // reads its prefix.
      ASSERT_NE(f, nullptr) << c.method << " " << c.path;
      EXPECT_EQ(f->prefix, c.family) << c.method << " " << c.path;
    }
  }
}

// Shows what a client would see: a refusal, or the "route" that the handler writes. The middleware
// sits on the router as a whole, not on single routes, so a path that no route matches can be
// refused as well.
class OwnerRoutesMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed owner uid keeps the outcome the same whichever account runs the tests.
    router_.Use(OwnerRoutesMiddleware({.own_uid = [] { return 1000u; }}));
    auto ok = [](net::ResponseWriter& w, net::Request&) { net::WriteText(w, 200, "route"); };
    for (const char* path : {"/agui", "/work", "/work/artifacts", "/api/apps", "/api/benchmarks", "/api/summary/parse",
                             "/meeting-audio/:id", "/v1/images/local-preview", "/v1/chat/completions", "/api/tags",
                             "/v1/conversations", "/v1/conversations/:id", "/v1/responses", "/v1/responses/:id"}) {
      router_.Any(path, ok);
    }
  }
  // The default method is POST here but GET in the lookup table above; for "/v1/responses" that
  // decides between open and refused. The peer's uid is set on the request itself, as no socket is
  // involved.
  ResponseRecorder Serve(const std::string& target, std::uint32_t uid, const char* method = "POST") {
    auto r = NewRequest(method, target);
    r.SetPeerUid(uid);
    ResponseRecorder w;
    router_.ServeHTTP(w, r);
    return w;
  }
  net::Router router_;
};

TEST_F(OwnerRoutesMiddlewareTest, OtherAccountsAreRefusedInEachFamilysShape) {
  const std::string msg(net::kOwnerOnlyMessage);
  struct Case {
    const char* target;
    std::string text;  // plain-text families
    json body;         // JSON families
  };
  // An empty initializer leaves body a null json, which marks the plain-text families. "/wor%6B"
  // decodes to "/work" and has no route of its own, so its 403 comes from the middleware and not
  // from a handler.
  const Case cases[] = {
      {"/agui", msg, {}},
      {"/work", msg, {}},
      {"/meeting-audio/m-1", msg + "\n", {}},
      {"/work/artifacts", "", {{"error", msg}}},
      {"/api/apps", "", {{"error", msg}}},
      {"/api/benchmarks", "", {{"error", {{"code", "forbidden"}, {"message", msg}}}}},
      {"/api/summary/parse", "",
       {{"error", {{"message", msg}, {"type", "invalid_request_error"}, {"code", "forbidden"}}}}},
      {"/v1/images/local-preview?path=/etc/shadow.png", "",
       {{"error", {{"message", msg}, {"type", "invalid_request_error"}, {"code", "forbidden"}}}}},
      {"/v1/conversations", "",
       {{"error", {{"message", msg}, {"type", "invalid_request_error"}, {"code", "forbidden"}}}}},
      // Spelled otherwise, the same family; unrouted paths of a family too.
      {"/wor%6B", msg, {}},
      {"/agui/", msg, {}},
  };
  for (const Case& c : cases) {
    auto refused = Serve(c.target, 65534);
    EXPECT_EQ(refused.StatusCode(), 403) << c.target;
    if (c.body.is_null()) {
      // Compared as exact text, so the newline that sets kPlainLine apart from kPlainText counts.
      EXPECT_EQ(refused.body, c.text) << c.target;
    } else {
      // With exceptions off, a body that is not JSON parses to a discarded value and fails the
      // comparison instead of throwing. The order of keys does not matter.
      EXPECT_EQ(json::parse(refused.body, nullptr, false), c.body) << c.target;
    }
  }
  // The owner passes the same guards; these paths cover every shape but kErrorCode.
  for (const char* target : {"/agui", "/work", "/api/apps", "/meeting-audio/m-1", "/v1/images/local-preview"}) {
    EXPECT_EQ(Serve(target, 1000).StatusCode(), 200) << target;
  }
}

// Another account neither reads nor deletes the owner's conversations and
// stored responses; the owner does both, and POST "/v1/responses" stays open.
TEST_F(OwnerRoutesMiddlewareTest, StoredStateOfTheOpenAIDialectIsTheOwners) {
  // One expected body serves all rows, since both stored-state families refuse in the kOpenAI
  // shape.
  const json refusal = {{"error",
                         {{"message", std::string(net::kOwnerOnlyMessage)},
                          {"type", "invalid_request_error"},
                          {"code", "forbidden"}}}};
  struct Case {
    const char* method;
    const char* target;
    bool routed = true;  // a route of the fixture answers it
  };
  const Case stored[] = {
      {"GET", "/v1/conversations/conv_1"},
      {"DELETE", "/v1/conversations/conv_1"},
      {"POST", "/v1/conversations"},
      {"GET", "/v1/responses"},
      {"GET", "/v1/responses/resp_1"},
      {"DELETE", "/v1/responses/resp_1"},
      {"GET", "/v1/responses/resp_1/input_items", false},
      {"POST", "/v1/responses/resp_1/cancel", false},
      {"GET", "/v1/respons%65s/resp_1", false},
  };
  for (const Case& c : stored) {
    auto refused = Serve(c.target, 65534, c.method);
    EXPECT_EQ(refused.StatusCode(), 403) << c.method << " " << c.target;
    EXPECT_EQ(json::parse(refused.body, nullptr, false), refusal) << c.method << " " << c.target;
    // Rows without a route are tried only as the other account: the owner would pass the guard but
    // find no handler to answer 200.
    if (c.routed) EXPECT_EQ(Serve(c.target, 1000, c.method).StatusCode(), 200) << c.method << " " << c.target;
  }
  // The same account was refused GET on this very path above, so only the method opens it.
  auto open = Serve("/v1/responses", 65534, "POST");
  EXPECT_EQ(open.StatusCode(), 200);
  EXPECT_EQ(open.body, "route");
}

TEST_F(OwnerRoutesMiddlewareTest, InferenceRoutesStayOpenToEveryLocalAccount) {
  // Neither path lies under a prefix of the table, so the middleware goes straight to next.
  for (const char* target : {"/v1/chat/completions", "/api/tags"}) {
    auto w = Serve(target, 65534);
    EXPECT_EQ(w.StatusCode(), 200) << target;
    EXPECT_EQ(w.body, "route") << target;
  }
}

}  // namespace
}  // namespace brindell::api
