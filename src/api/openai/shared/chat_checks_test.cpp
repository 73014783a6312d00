// What the readiness gate refuses or rewrites before a chat reaches the
// engine, over the real chat road: fake-llama-server installed as the
// llama.cpp package, serving a text-only model and a multimodal one with a
// projector, and logging every chat request it receives.
#include "api/openai/shared/chat_checks.h"
#include "api/openai/test_util.h"
#include "base/crypto.h"
#include "testing/http/fake_server.h"

#include <gmock/gmock.h>

namespace brindell::api::openai {
namespace {

using base::Json;
using testutil::ServedAPI;
namespace fs = std::filesystem;

// A 1x1 PNG, as a web page would serve it.
const std::string& DotPNG() {
  // Built on first use and kept for the rest of the run, so the returned reference stays valid.
  static const std::string png =
      *base::Base64Decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  return png;
}

std::string PNGDataURL(const std::string& png) { return "data:image/png;base64," + base::Base64Encode(png); }

// One user message asking about the image at url.
Json ImageMessages(const std::string& url) {
  // The image is the second content part, which is why the tests look for it at content[1].
  return Json::array({{{"role", "user"},
                       {"content",
                        {{{"type", "text"}, {"text", "What is this?"}},
                         {{"type", "image_url"}, {"image_url", {{"url", url}}}}}}}});
}

Json ChatRefusalOf(const net::FullResponse& r) {
  // With exceptions turned off, a body that is not JSON parses to a discarded value and a null is
  // returned. The caller's expectation then fails with the body printed, instead of the test
  // ending in an exception.
  Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() ? j["error"] : Json();
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and an
// empty request log. llama_ is declared after dir_ and is therefore destroyed before it, while the
// folder its files lie in still exists.
class ChatChecksRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() / "requests.log";
    const fs::path model = testutil::FakeModelFile(dir_.path() / "src");
    testkit::LlamaModel eye{.name = "eye", .type = "multimodal"};
    // One fake file serves as both the weights and the projector; naming an mmproj is what sets
    // this model apart from "tiny".
    eye.parameters = {{"maingguf", model.filename().string()}, {"mmproj", model.filename().string()}};
    auto st = llama_.Build(testutil::kFakeLlama, model, {{"tiny"}, eye}, {{"request_log", log_.string()}});
    // A fatal failure in SetUp keeps GoogleTest from running the test body.
    ASSERT_TRUE(st) << st.error().message();
  }

  // The chat bodies the engine has received, in order.
  std::vector<Json> EngineRequests() const {
    // The whole log is read again at each call, so a test sees growth by comparing sizes. Before
    // the first request a missing file simply yields no lines, hence an empty list.
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Launches the text model with a context of 512 tokens.
  void LaunchTinySmall() {
    runtime::ModelStartOptions opts;
    auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
    // Small enough that the tests can stand exactly on the limit, 512, and one past it, 513.
    chat->ContextSize = 512;
    chat->Threads = 2;
    opts.Options = chat;
    auto info = llama_.mgr()->LaunchModel(base::Context(), "tiny", &opts);
    ASSERT_TRUE(info) << info.error().message();
  }

  testutil::TempDir dir_;
  fs::path log_;
  testkit::LlamaModels llama_;
};

TEST_F(ChatChecksRoad, AnImageForAModelThatTakesNoneIsRefusedBeforeTheEngine) {
  ServedAPI served(llama_.mgr());
  const Json messages = ImageMessages(PNGDataURL(DotPNG()));
  // Whole and streamed chats are both tried, since a refusal must be a plain 400 with an error
  // body even when a stream was asked for.
  for (bool stream : {false, true}) {
    Json body = {{"model", "tiny"}, {"messages", messages}};
    if (stream) body["stream"] = true;
    auto r = served.Post("/v1/chat/completions", body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ChatRefusalOf(r)["type"], "invalid_request_error") << r.body;
    EXPECT_EQ(ChatRefusalOf(r)["code"], "image_input_not_supported") << r.body;
  }
  // The Responses route hands chat-shaped input parts on as they are.
  auto responses = served.Post("/v1/responses", {{"model", "tiny"}, {"input", messages}});
  EXPECT_EQ(responses.status, 400) << responses.body;
  EXPECT_EQ(ChatRefusalOf(responses)["code"], "image_input_not_supported") << responses.body;
  // This has to come before the request to "eye", which adds the log's first line.
  EXPECT_TRUE(EngineRequests().empty());

  // The model with a projector takes the same image.
  auto seen = served.Post("/v1/chat/completions", {{"model", "eye"}, {"messages", messages}});
  EXPECT_EQ(seen.status, 200) << seen.body;
  auto sent = EngineRequests();
  // Fatal, because the next line indexes the first entry.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["messages"][0]["content"][1]["image_url"]["url"], PNGDataURL(DotPNG()));
}

TEST_F(ChatChecksRoad, ImageURLsReachTheEngineAsDataFetchedThroughTheGuard) {
  testkit::FakeServer web;
  web.Respond("GET", "/dot.png", {.body = DotPNG(), .content_type = "image/png"});
  APIOptions admitted;
  // The page lives on loopback, which the guard admits here only.
  admitted.image_guard = net::GuardOptions{};
  admitted.image_guard->allow_address = [](std::string_view) { return true; };
  ServedAPI served(llama_.mgr(), admitted);

  for (bool stream : {false, true}) {
    Json body = {{"model", "eye"}, {"messages", ImageMessages(web.URL("/dot.png"))}};
    if (stream) body["stream"] = true;
    auto r = served.Post("/v1/chat/completions", body);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // One fetch for each of the two chats: the second did not reuse the image of the first.
  EXPECT_EQ(web.CountPath("/dot.png"), 2u);
  auto sent = EngineRequests();
  ASSERT_EQ(sent.size(), 2u);
  // What arrives is the picture's bytes in base64, not the web address the client gave.
  for (const Json& s : sent) EXPECT_EQ(s["messages"][0]["content"][1]["image_url"]["url"], PNGDataURL(DotPNG()));

  // Under the product's own guard the loopback page is refused, and neither
  // the page nor the engine hears of it.
  ServedAPI guarded(llama_.mgr());
  auto refused = guarded.Post("/v1/chat/completions", {{"model", "eye"}, {"messages", ImageMessages(web.URL("/dot.png"))}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(ChatRefusalOf(refused)["code"], "invalid_image") << refused.body;
  // Still the two fetches and two engine requests from before, so the refusal came ahead of both.
  EXPECT_EQ(web.CountPath("/dot.png"), 2u);
  EXPECT_EQ(EngineRequests().size(), 2u);
}

TEST_F(ChatChecksRoad, TokenCountsOutsideOneToTheContextAreRefused) {
  LaunchTinySmall();  // a context of 512 tokens
  ServedAPI served(llama_.mgr());
  struct Field {
    std::string route;
    std::string name;  // as the client sends it
    std::string sent;  // as the engine receives it
  };
  // On the Responses route the two names differ: the engine must receive "max_tokens", while a
  // refusal must speak of "max_output_tokens", the name the client used.
  const Field fields[] = {{"/v1/chat/completions", "max_tokens", "max_tokens"},
                          {"/v1/chat/completions", "max_completion_tokens", "max_completion_tokens"},
                          {"/v1/responses", "max_output_tokens", "max_tokens"}};
  struct Count {
    Json value;
    Json sent;  // null: refused with 400
  };
  // The accepted values include both ends, 1 and 512. The huge ones, such as 2^63 and 1e20, are
  // first held to the largest signed value and then refused for exceeding 512, so none may wrap
  // round to a small or negative count. The last two are not numbers at all.
  const Count counts[] = {
      {64, 64},
      {1, 1},
      {8.0, 8},
      {512, 512},
      {0, nullptr},
      {513, nullptr},
      {100000, nullptr},
      {Json(std::int64_t{9223372036854775807}), nullptr},
      {Json(std::uint64_t{1} << 63), nullptr},
      {Json(std::uint64_t{18446744073709551615u}), nullptr},
      {1e20, nullptr},
      {-5, nullptr},
      {1.5, nullptr},
      {"8", nullptr},
      {true, nullptr},
  };
  for (const Field& f : fields) {
    for (const Count& c : counts) {
      for (bool stream : {false, true}) {
        SCOPED_TRACE(f.route + " " + f.name + " " + c.value.dump() + (stream ? " streamed" : " whole"));
        // The log grows through all the loops, so each case is judged by what it adds.
        const std::size_t before = EngineRequests().size();
        Json body = {{"model", "tiny"}, {f.name, c.value}};
        if (stream) body["stream"] = true;
        if (f.route == "/v1/responses") {
          body["input"] = "hi";
        } else {
          body["messages"] = {{{"role", "user"}, {"content", "hi"}}};
        }
        auto r = served.Post(f.route, body);
        auto sent = EngineRequests();
        if (c.sent.is_null()) {
          EXPECT_EQ(r.status, 400) << r.body;
          EXPECT_EQ(ChatRefusalOf(r)["type"], "invalid_request_error") << r.body;
          // The message is dumped to text first, so a missing one shows up as a failed match
          // rather than a type error.
          EXPECT_THAT(ChatRefusalOf(r)["message"].dump(), ::testing::HasSubstr(f.name)) << r.body;
          EXPECT_EQ(sent.size(), before);
          continue;
        }
        EXPECT_EQ(r.status, 200) << r.body;
        // Exactly one new line proves that the entry read next belongs to this case.
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back()[f.sent], c.sent);
      }
    }
  }
}

TEST_F(ChatChecksRoad, TheEnginesOwnCountNeverComesFromAClient) {
  LaunchTinySmall();
  ServedAPI served(llama_.mgr());
  // A number too large, a negative one and a string: the member is dropped unread, so even the
  // string does not turn the chat into a 400.
  for (const Json& n_predict : {Json(std::int64_t{9223372036854775807}), Json(-1), Json("x")}) {
    SCOPED_TRACE(n_predict.dump());
    auto r = served.Post("/v1/chat/completions", {{"model", "tiny"},
                                                 {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                                                 {"max_tokens", 4},
                                                 {"n_predict", n_predict}});
    EXPECT_EQ(r.status, 200) << r.body;
    const Json sent = EngineRequests().back();
    EXPECT_FALSE(sent.contains("n_predict")) << sent.dump();
    EXPECT_EQ(sent["max_tokens"], 4);
  }
}

TEST_F(ChatChecksRoad, StopStringsPastTheirCapAreRefused) {
  ServedAPI served(llama_.mgr());
  // The cases stand on both sides of each cap: 256 bytes pass and 257 fail, 16 strings pass and 17
  // fail. Others put the offending entry second in a list, so checking only the first would not be
  // enough.
  struct Case {
    Json stop;
    bool taken;
  } cases[] = {
      {"END", true},
      {nullptr, true},
      {Json::array(), true},
      {std::string(kMaxStopStringBytes, 'x'), true},
      {Json(std::vector<std::string>(kMaxStopStrings, "s")), true},
      {std::string(kMaxStopStringBytes + 1, 'x'), false},
      {std::string(100 * 1024, 'x'), false},
      {Json::array({"a", std::string(kMaxStopStringBytes + 1, 'x')}), false},
      {Json(std::vector<std::string>(kMaxStopStrings + 1, "s")), false},
      {Json::array({"a", 5}), false},
      {7, false},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because one case holds a string of 100 KiB.
    SCOPED_TRACE(c.stop.dump().substr(0, 80));
    const std::size_t before = EngineRequests().size();
    auto r = served.Post("/v1/chat/completions",
                         {{"model", "tiny"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stop", c.stop}});
    if (c.taken) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(EngineRequests().size(), before + 1);
      continue;
    }
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ChatRefusalOf(r)["type"], "invalid_request_error") << r.body;
    EXPECT_THAT(ChatRefusalOf(r)["message"].dump(), ::testing::HasSubstr("stop")) << r.body;
    // An unchanged count shows that the engine never received the refused chat.
    EXPECT_EQ(EngineRequests().size(), before);
  }
}

}  // namespace
}  // namespace brindell::api::openai
