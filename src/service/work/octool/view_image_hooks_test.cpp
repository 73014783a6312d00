#include "service/work/octool/view_image_hooks.h"

#include "agent/agent/llm_agent.h"
#include "agent/runner/runner.h"
#include "base/file.h"
#include "service/work/octool/view_image.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/temp_dir.h"
#include "utils/image/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace brindell::service::work::octool {
namespace {

using base::Json;
using ::testing::HasSubstr;
namespace am = agent::model;
namespace fs = std::filesystem;
namespace pics = utils::image::testutil;

// The second line of this text is the user's question itself, so a test that compares against it
// has to send exactly "What colour is the square?" as the user message.
constexpr std::string_view kQuestionInstruction =
    "The image below has been decoded and attached as visual input. Inspect its actual pixels and answer this exact "
    "user request now:\nWhat colour is the square?\nDo not call tools to open or inspect this image again, and do not "
    "claim that you cannot see it.";

// A tool the model may be offered beside view_image.
class PlainTool : public agent::tool::CallableTool {
 public:
  agent::tool::ToolDeclaration Declaration() const override { return {.name = "plain", .description = "Plain."}; }
  base::Result<Json> Call(const base::Context&, const Json&) override { return Json{{"ok", true}}; }
};

class ViewImageHooksTest : public ::testing::Test {
 protected:
  // Saves data as an image/png upload and returns its path, or records a failure and returns an
  // empty string. The type is declared here and not taken from data, which lets a test store plain
  // text under an image type.
  std::string Cached(const std::string& name, const std::string& data) {
    auto saved = store_->SaveWithInfo(base::Context(), {"", "u1", "s1"}, name, {.MimeType = "image/png"}, data);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->Path : "";
  }

  // A request as the agent builds it after a view_image call, and a final
  // answer when answered.
  am::Request AfterCall(const std::string& host_ref, bool answered) {
    // The tests address these messages by position: 0 is the question, 1 the assistant's calls, 2
    // the tool message with the image as its part 1, and 3 the answer if there is one.
    am::Request req;
    req.messages.push_back(am::Message::User("What colour is the square?"));
    am::Message call = am::Message::Assistant("");
    // Two calls in one message let a test see that only view_image's own call is removed: c1 goes
    // and c0 stays.
    call.tool_calls = {testkit::Call("c0", "plain", "{}"), testkit::Call("c1", "view_image", "{}")};
    req.messages.push_back(call);
    am::Message tool{.role = "tool", .content = "{}", .tool_id = "c1", .tool_name = "view_image"};
    tool.content_parts = {am::ContentPart::Text(std::string(kViewImageLoadedText)),
                          am::ContentPart::OfImage({.url = host_ref, .detail = "low"})};
    req.messages.push_back(tool);
    if (answered) req.messages.push_back(am::Message::Assistant("It is red."));
    req.tools["plain"] = std::make_shared<PlainTool>();
    return req;
  }

  // Must stay above store_, whose initializer reads dir_.path(); members are initialized in the
  // order they are declared.
  testkit::TempDir dir_;
  std::shared_ptr<uploads::Store> store_ = std::make_shared<uploads::Store>((dir_.path() / "uploads").string());
};

TEST_F(ViewImageHooksTest, AViewedImageReachesTheModelInAUserMessageWithoutTools) {
  const std::string src = (dir_.path() / "square.png").string();
  const std::string png = pics::PNG(64, 64);
  ASSERT_TRUE(base::WriteFileAtomic(src, png));

  auto model = std::make_shared<testkit::ScriptedModel>();
  // The script has two turns, a tool call and then a text, so a completed run makes exactly two
  // model requests: one before the image is seen and one that carries it.
  model->ThenToolCalls({testkit::Call("c1", "view_image", Json{{"path", src}}.dump())}).ThenText("Red.");
  agent::agent::ModelCallbacks earlier;
  std::vector<bool> seen_tools;
  // Records whether the request still had tools when this callback ran. The expected {true, false}
  // proves the order: in the second request the hook had already emptied the tools, so had this
  // run first it would have recorded true.
  earlier.before_model.push_back([&](const base::Context&, am::Request& req) -> base::Status {
    seen_tools.push_back(!req.tools.empty());
    return base::Ok();
  });
  auto agent = agent::agent::NewLLMAgent({
      .name = "work",
      .model = model,
      .tools = {std::make_shared<viewImageTool>(store_, nullptr, dir_.str()), std::make_shared<PlainTool>()},
      .model_callbacks = RegisterViewImageRequestHydration(earlier, store_),
      .tool_callbacks = RegisterViewImageToolResultMessages(),
  });
  auto runner = agent::runner::NewRunner("work", agent);
  // The same deadline covers the run and the collecting of its events, since both take ctx.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  auto stream = runner->Run(ctx, "u1", "s1", am::Message::User("What colour is the square?"), {});
  ASSERT_TRUE(stream) << stream.error().message();
  auto events = stream->Collect(ctx);
  ASSERT_FALSE(events.empty());
  ASSERT_FALSE(events.back().IsError()) << events.back().response->error->message;

  const auto requests = model->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].tools.size(), 2u);
  EXPECT_TRUE(requests[1].tools.empty());
  EXPECT_EQ(seen_tools, (std::vector<bool>{true, false})) << "earlier callbacks run after the hook";

  // The rewritten call and the image message are the last two entries. The size check comes first
  // because size() - 2 is unsigned and would wrap round on a shorter list.
  const auto& sent = requests[1].messages;
  ASSERT_GE(sent.size(), 3u);
  const am::Message& assistant = sent[sent.size() - 2];
  EXPECT_EQ(assistant.role, "assistant");
  EXPECT_TRUE(assistant.tool_calls.empty());
  // view_image was the only call in this message, so dropping it would leave the message with
  // neither calls nor text; the replacement text fills it.
  EXPECT_EQ(assistant.content, kViewImageCallReplacedText);
  const am::Message& user = sent.back();
  EXPECT_EQ(user.role, "user");
  EXPECT_TRUE(user.tool_id.empty());
  ASSERT_EQ(user.content_parts.size(), 2u);
  EXPECT_EQ(user.content_parts[0].text, std::string(kQuestionInstruction));
  ASSERT_TRUE(user.content_parts[1].image);
  // The bytes travel in data and the url is emptied, so the host path does not go to the model.
  EXPECT_EQ(user.content_parts[1].image->url, "");
  EXPECT_EQ(user.content_parts[1].image->data, png) << "a fitting PNG is passed on as it is";
  EXPECT_EQ(user.content_parts[1].image->format, "png");
  // The scripted call gave no detail, and the tool's default is what arrives here.
  EXPECT_EQ(user.content_parts[1].image->detail, "auto");

  // The stored tool message keeps its reference: the rewrite changed only the request.
  const am::Message* stored = nullptr;
  // Keeps the last tool.response seen. The pointer leads into events, which therefore has to stay
  // alive and unchanged for the checks below.
  for (const auto& ev : events) {
    if (ev.Object() == "tool.response") stored = &ev.response->choices.at(0).message;
  }
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->content_parts.size(), 2u);
  EXPECT_EQ(stored->content_parts[0].text, std::string(kViewImageLoadedText));
  EXPECT_THAT(stored->content_parts[1].image->url, HasSubstr("host://" + store_->Root()));
  EXPECT_EQ(Json::parse(stored->content)["source_path"], src);
}

TEST_F(ViewImageHooksTest, TheRewriteOfAnImageMessage) {
  const std::string png = pics::PNG(3, 3);
  const std::string ref = "host://" + Cached("a-view.png", png);

  // A later run, after the image was answered: only hydrated.
  am::Request later = AfterCall(ref, true);
  ASSERT_TRUE(hydrateViewImageRequest(later, store_.get()));
  // The flag is false and the image already has an answer after it, so this call must leave the
  // request as hydration made it, with the tool message and the tools in place.
  prepareViewImageModelRequest(later, false);
  am::Request want = AfterCall(ref, true);
  // Only the image differs from a freshly built request. The loop compares texts and counts, so
  // the bytes and the emptied url are checked separately after it.
  want.messages[2].content_parts[1].image = am::Image{.data = png, .detail = "low", .format = "png"};
  ASSERT_EQ(later.messages.size(), want.messages.size());
  for (std::size_t i = 0; i < want.messages.size(); ++i) {
    EXPECT_EQ(later.messages[i].content, want.messages[i].content) << i;
    EXPECT_EQ(later.messages[i].tool_calls.size(), want.messages[i].tool_calls.size()) << i;
    EXPECT_EQ(later.messages[i].content_parts.size(), want.messages[i].content_parts.size()) << i;
  }
  EXPECT_EQ(later.messages[2].content_parts[1].image->data, png);
  EXPECT_EQ(later.messages[2].content_parts[1].image->url, "");
  EXPECT_EQ(later.tools.size(), 1u);

  // Not yet answered, even without the run's state: rewritten; the other call stays.
  am::Request pending = AfterCall(ref, false);
  prepareViewImageModelRequest(pending, false);
  ASSERT_EQ(pending.messages.size(), 3u);
  ASSERT_EQ(pending.messages[1].tool_calls.size(), 1u);
  EXPECT_EQ(pending.messages[1].tool_calls[0].id, "c0");
  // The message still has call c0, so it gets no replacement text, unlike the end-to-end run where
  // no call was left.
  EXPECT_EQ(pending.messages[1].content, "");
  EXPECT_EQ(pending.messages[2].role, "user");
  EXPECT_EQ(pending.messages[2].content_parts.at(0).text, std::string(kQuestionInstruction));
  EXPECT_EQ(pending.messages[2].content_parts.at(1).image->url, ref);
  EXPECT_TRUE(pending.tools.empty());

  // An active run whose image sits in a user message: its first text part becomes the instruction.
  am::Request upload;
  am::Message user = am::Message::User("");
  // The image comes before the text, so the instruction must land at index 1: the text part is
  // replaced where it stands and the parts keep their order.
  user.content_parts = {am::ContentPart::OfImage({.url = ref}), am::ContentPart::Text("look")};
  upload.messages = {user};
  upload.tools["plain"] = std::make_shared<PlainTool>();
  prepareViewImageModelRequest(upload, true);
  ASSERT_EQ(upload.messages[0].content_parts.size(), 2u);
  EXPECT_THAT(*upload.messages[0].content_parts[1].text, HasSubstr("answer the user's pending request now."));
  EXPECT_TRUE(upload.tools.empty());

  // An active run with no image message left still goes without tools.
  am::Request bare;
  bare.messages = {am::Message::User("hi")};
  bare.tools["plain"] = std::make_shared<PlainTool>();
  // The flag alone is enough to remove the tools; the user's text is left as it was.
  prepareViewImageModelRequest(bare, true);
  EXPECT_TRUE(bare.tools.empty());
  EXPECT_EQ(bare.messages[0].content, "hi");
}

TEST_F(ViewImageHooksTest, CacheReferencesMustStayInsideTheUploadFolder) {
  const std::string outside = (dir_.path() / "secret.png").string();
  // A valid PNG, so a refusal can only come from where the file lies and not from what it holds.
  // It sits beside the uploads folder, which is why "/../secret.png" after the store's root leads
  // to it.
  ASSERT_TRUE(base::WriteFileAtomic(outside, pics::PNG(2, 2)));
  const std::string scope_dir = fs::path(Cached("x-view.png", pics::PNG(2, 2))).parent_path().string();
  // The link's own path lies inside the scope's folder, so comparing path prefixes would accept
  // it; only resolving the link shows that it leads outside.
  fs::create_symlink(outside, fs::path(scope_dir) / "link-view.png");
  const std::string text = Cached("notes-view.png", "not an image");

  // The first three references reach secret.png by its absolute path, by "..", and through the
  // link; the fourth is not absolute. The last two share one stored text file: without a store the
  // reference itself is refused, and with one the location passes and the content fails, which
  // gives the other message.
  struct Case {
    std::string ref;
    const uploads::Store* store;
    std::string want;
  } cases[] = {
      {"host://" + outside, store_.get(), "view_image cache reference is invalid"},
      {"host://" + store_->Root() + "/../secret.png", store_.get(), "view_image cache reference is invalid"},
      {"host://" + scope_dir + "/link-view.png", store_.get(), "view_image cache reference is invalid"},
      {"host://relative.png", store_.get(), "view_image cache reference is invalid"},
      {"host://" + text, nullptr, "view_image cache reference is invalid"},
      {"host://" + text, store_.get(), "view_image cache is invalid"},
  };
  for (const auto& c : cases) {
    am::Request req = AfterCall(c.ref, false);
    auto st = hydrateViewImageRequest(req, c.store);
    ASSERT_FALSE(st) << c.ref;
    EXPECT_EQ(st.error().message(), c.want) << c.ref;
    EXPECT_EQ(req.messages[2].content_parts[1].image->url, c.ref) << "a failure leaves the request alone";
  }
  // The path lies inside the store but nothing is there, so this fails on opening, with its own
  // message. Only the prefix is compared, as the cause follows it.
  am::Request missing = AfterCall("host://" + scope_dir + "/gone-view.png", false);
  auto st = hydrateViewImageRequest(missing, store_.get());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("open view_image cache: "));
}

TEST_F(ViewImageHooksTest, TheToolResultMessage) {
  int earlier_calls = 0;
  // Returns no messages and counts its calls, so the test can tell when the hook hands a result on
  // and when it answers by itself.
  agent::agent::ToolCallbacks earlier{.tool_result_messages =
                                          [&](const base::Context&, const agent::agent::ToolResult&)
                                              -> base::Result<std::optional<std::vector<am::Message>>> {
                                        ++earlier_calls;
                                        return std::nullopt;
                                      }};
  auto hook = RegisterViewImageToolResultMessages(earlier).tool_result_messages;
  // The four numbers all differ (10, 20, 3, 4), so two swapped fields would show in the expected
  // text below.
  viewImageResult r{.Path = "/u/a-view.png", .HostRef = "host:///u/a-view.png", .SourcePath = "/src/a.png",
                    .Name = "a.png", .MimeType = "image/png", .Format = "png", .Bytes = 10, .SourceBytes = 20,
                    .Width = 3, .Height = 4, .Detail = "high"};

  agent::agent::ToolResult result{.call = testkit::Call("c9", "view_image", "{}"),
                                  .result = Json::parse(r.ToJSON().dump())};
  auto msgs = hook(base::Context(), result);
  // The hook returns a Result around an optional list, and both layers must hold something before
  // the list is read.
  ASSERT_TRUE(msgs && *msgs);
  ASSERT_EQ((*msgs)->size(), 1u);
  const am::Message& m = (**msgs)[0];
  EXPECT_EQ(m.role, "tool");
  EXPECT_EQ(m.tool_id, "c9");
  EXPECT_EQ(m.tool_name, "view_image");
  // Compared as text, so the order of the keys counts too, from path first to detail last.
  EXPECT_EQ(m.content,
            R"({"path":"/u/a-view.png","host_ref":"host:///u/a-view.png","source_path":"/src/a.png",)"
            R"("name":"a.png","mime_type":"image/png","format":"png","bytes":10,"source_bytes":20,"width":3,)"
            R"("height":4,"detail":"high"})");
  ASSERT_EQ(m.content_parts.size(), 2u);
  EXPECT_EQ(m.content_parts[0].text, std::string(kViewImageLoadedText));
  EXPECT_EQ(m.content_parts[1].image->url, "host:///u/a-view.png");
  EXPECT_EQ(m.content_parts[1].image->detail, "high");
  EXPECT_EQ(m.content_parts[1].image->format, "png");

  r.Reused = true;
  result.result = Json::parse(r.ToJSON().dump());
  auto reused = hook(base::Context(), result);
  ASSERT_TRUE(reused && *reused);
  EXPECT_EQ((**reused)[0].content_parts[0].text, std::string(kViewImageReusedText));

  // A successful result without host_ref is an error and is not handed to the earlier function,
  // whose counter is still 0 after this.
  result.result = Json{{"path", "/x.png"}};
  auto bare = hook(base::Context(), result);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "view_image returned no cached image reference");

  // Other tools, and a failed view_image call, keep the earlier function's messages.
  EXPECT_EQ(earlier_calls, 0);
  // This result has a host_ref as well, so it is the tool's name that decides, not the shape of
  // the result.
  agent::agent::ToolResult other{.call = testkit::Call("c1", "plain", "{}"), .result = Json{{"host_ref", "host:///x"}}};
  ASSERT_TRUE(hook(base::Context(), other));
  agent::agent::ToolResult failed{.call = testkit::Call("c2", "view_image", "{}"),
                                  .error = base::Error("stat image: gone")};
  auto kept = hook(base::Context(), failed);
  ASSERT_TRUE(kept);
  // The Result succeeded but its optional is empty: the earlier function's own answer comes
  // through unchanged.
  EXPECT_FALSE(*kept);
  EXPECT_EQ(earlier_calls, 2);
}

}  // namespace
}  // namespace brindell::service::work::octool
