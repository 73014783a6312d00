/*
 * Turns an attached text document into a reusable prompt prefix and checks the result, first
 * through the pure functions and then through the bodies a client posts. In the pure half, a
 * selection made from the messages is handed to the rewrite, which yields the new messages and the
 * length of their prefix. The other half sends one request to a fake server and reads the recorded
 * bodies in order: a cache build, where one is made, comes before the chat call. The static id
 * test also depends on a process-wide environment variable.
 */
#include "agent/models/llamacpp/model.h"

#include "agent/models/llamacpp/test_util.h"

#include <gmock/gmock.h>

namespace brindell::agent::models::llamacpp {
namespace {

using base::Json;
using ::testing::HasSubstr;

// Expectations further down spell out this name and these bytes, so a change here means revising
// them too.
const am::File kDoc{.name = "a.txt", .data = "abc"};

am::Message UserWith(std::string text, std::vector<am::ContentPart> parts) {
  return {.role = "user", .content = std::move(text), .content_parts = std::move(parts)};
}

TEST(DocumentCacheTest, KeyAndIdVectors) {
  EXPECT_EQ(vizarizoDocumentKey(kDoc), "0e08bc97efdb4942eaa716bfaad7eb2165ddb5b3b4eb876534cc1ddd037ee0a4");
  auto alone = selectVIZarizoDocument({UserWith("", {am::ContentPart::OfFile(kDoc)})});
  EXPECT_EQ(alone.cacheID, "doc-v1-a5c9c207a05e63ba7afbfb1b51552c3954731ea4561f77f71f748506ddbeeb67");
  EXPECT_EQ(alone.count, 1);
  // The same document gets another id once a system message stands before it, so the id covers
  // more than the document key: a prefix with other instructions must not share a cache entry.
  auto with_system = selectVIZarizoDocument(
      {am::Message::System("You are helpful."), UserWith("", {am::ContentPart::OfFile(kDoc)})});
  EXPECT_EQ(with_system.cacheID, "doc-v1-1782bd922b4e433d9cfbf175a94f461039780018276763760b3836f80113711f");
  // The bytes equal those of kDoc, so it is the file name that rules this one out, and an empty
  // key is the answer for it.
  EXPECT_EQ(vizarizoDocumentKey({.name = "a.bin", .data = "abc"}), "");
}

TEST(DocumentCacheTest, Canonicalisation) {
  auto doc = am::ContentPart::OfFile(kDoc);
  auto other = am::ContentPart::OfFile({.name = "b.txt", .data = "xyz"});
  const std::string inline_text = "[Attached Document: a.txt]\nabc\n[/Attached Document]";
  struct Case {
    const char* name;
    std::vector<am::Message> messages;
    int count;
    int prefix;  // 0: the messages stay as they were
  };
  std::vector<Case> cases = {
      {"the same document in two turns counts once",
       {UserWith("q1", {doc}), am::Message::Assistant("a1"), UserWith("q2", {doc})}, 1, 1},
      {"two documents", {UserWith("", {doc, other})}, 2, 0},
      {"document on an assistant turn", {{.role = "assistant", .content_parts = {doc}}}, 1, 0},
      {"system after the first user turn", {UserWith("", {doc}), am::Message::System("late")}, 1, 0},
      {"two leading system messages",
       {am::Message::System("one"), am::Message::System("two"), UserWith("q", {doc})}, 1, 2},
  };
  // The selection is always made from the same messages that are then rewritten. The count alone
  // does not decide the rewrite: a document on an assistant turn and a late system message both
  // count 1 and still give no result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sel = selectVIZarizoDocument(c.messages);
    EXPECT_EQ(sel.count, c.count);
    auto canon = canonicalizeVIZarizoDocumentMessages(c.messages, sel);
    if (c.prefix == 0) {
      EXPECT_FALSE(canon);
      continue;
    }
    ASSERT_TRUE(canon);
    EXPECT_EQ(canon->second, c.prefix);
    const auto& msgs = canon->first;
    // The prefix is a number of leading messages, so its last message sits at prefix - 1. With two
    // leading system messages the prefix is 2 and the document is looked for in msgs[1], not in
    // the first one.
    const auto& sys = msgs[c.prefix - 1];
    EXPECT_EQ(sys.role, "system");
    EXPECT_THAT(sys.content, HasSubstr(inline_text));
    // Parts are searched for the bare "abc" and message contents for the whole inline block, so a
    // document left behind in a user turn raises the count above one. In the case with two turns,
    // both attachments have to go.
    int copies = 0;
    for (const auto& m : msgs) {
      for (const auto& p : m.content_parts) {
        EXPECT_NE(p.type, "file");
        if (p.text && p.text->find("abc") != std::string::npos) ++copies;
      }
      if (m.content.find(inline_text) != std::string::npos) ++copies;
    }
    EXPECT_EQ(copies, 1);  // the text sits once, in the system message
  }
}

// Follows one user turn through the rewrite. The document moves to the end of the existing system
// message after a blank line, and the turn keeps a reference by name.
TEST(DocumentCacheTest, UserTurnBecomesReferenceAndQuestion) {
  std::vector<am::Message> msgs = {am::Message::System("sys"),
                                   UserWith("what is it?", {am::ContentPart::OfFile(kDoc), am::ContentPart::Text("more")})};
  auto sel = selectVIZarizoDocument(msgs);
  auto canon = canonicalizeVIZarizoDocumentMessages(msgs, sel);
  ASSERT_TRUE(canon);
  EXPECT_EQ(canon->first[0].content, "sys\n\n[Attached Document: a.txt]\nabc\n[/Attached Document]");
  const auto& user = canon->first[1];
  // The typed content becomes a part of its own, which leaves the content empty. The order is
  // reference, typed question, then the text part that was already there, and each question
  // carries its own label.
  EXPECT_EQ(user.content, "");
  ASSERT_EQ(user.content_parts.size(), 3u);
  EXPECT_EQ(*user.content_parts[0].text, "[Document Reference: a.txt]");
  EXPECT_EQ(*user.content_parts[1].text, "[User Question]\nwhat is it?");
  EXPECT_EQ(*user.content_parts[2].text, "[User Question]\nmore");
}

// Padding around a document id is trimmed. Upper-case digits, a short digest and a number are
// refused, which removes the id. A thread id survives, but the prefix count goes with it, since
// that count is kept only beside a document id.
TEST(DocumentCacheTest, CacheIdRule) {
  std::string hex(64, 'a');
  struct Case {
    Json in;
    Json want_id;  // null: removed
    bool keeps_prefix;
  };
  std::vector<Case> cases = {
      {"  doc-v1-" + hex + " ", "doc-v1-" + hex, true},
      {"doc-v1-" + std::string(64, 'A'), nullptr, false},
      {"thread-v1-" + hex, "thread-v1-" + hex, false},
      {"doc-v1-abc", nullptr, false},
      {42, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    // Each case starts with a prefix count, so its absence afterwards is the work of the call
    // under test.
    Json body = {{"vizarizo_cache_id", c.in}, {"vizarizo_cache_prefix_messages", 1}};
    applyVIZarizoCacheFieldCompatibility(body);
    if (c.want_id.is_null()) {
      EXPECT_FALSE(body.contains("vizarizo_cache_id"));
    } else {
      EXPECT_EQ(body["vizarizo_cache_id"], c.want_id);
    }
    EXPECT_EQ(body.contains("vizarizo_cache_prefix_messages"), c.keeps_prefix);
  }
}

// The calls the client makes against a fake API for one request.
struct Calls {
  std::vector<Json> bodies;
};

// Sends one request through a new client and returns every body the server received, in order of
// arrival. A failed GenerateContent is not reported here: the bodies posted up to then are still
// returned, so callers check their number first.
Calls RunCalls(std::vector<Option> opts, std::vector<am::Message> messages, Json extra = nullptr,
          base::Json build_answer = Json::object()) {
  testkit::FakeServer fake;
  fake.Handle("POST", "/v1/chat/completions", [build_answer](net::ResponseWriter& w, net::Request& r) {
    auto body = base::ParseJSON(*net::ReadAll(r.Body()));
    // Document builds and prompt builds carry different flags, and either one selects
    // build_answer. The default answer, an empty object, lets the client go on to the chat call.
    bool build = body && (body->value("vizarizo_cache_build_only", false) ||
                          body->value("vizarizo_cache_prompt_build_only", false));
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(build ? build_answer.dump() : R"({"choices":[{"message":{"content":"ok"}}]})");
  });
  auto m = ClientFor(fake, std::move(opts));
  am::Request req;
  req.messages = std::move(messages);
  req.extra_fields = std::move(extra);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  auto stream = m->GenerateContent(ctx, req);
  Calls calls;
  // The stream is drained before the requests are read, so the exchange has finished by the time
  // the bodies are copied.
  if (stream) stream->Collect(ctx);
  for (const auto& r : fake.Requests()) calls.bodies.push_back(r.JSON());
  return calls;
}

TEST(CacheCallsTest, PromptPreflightForTextConversations) {
  auto calls = RunCalls({WithVIZarizoCacheSubfolder(true), WithVIZarizoCachePromptPreflight(true)},
                   {UserWith("read", {am::ContentPart::OfFile(kDoc)})});
  // The size is asserted before indexing: body 0 is the build and body 1 the chat call. Both carry
  // the preflight flag, but only the first may carry the build-only flag, or the chat would
  // produce no answer.
  ASSERT_EQ(calls.bodies.size(), 2u);
  const Json& build = calls.bodies[0];
  EXPECT_EQ(build["vizarizo_cache_prompt_build_only"], true);
  EXPECT_EQ(build["max_tokens"], 0);
  EXPECT_EQ(build["stream"], false);
  for (const Json& b : calls.bodies) {
    EXPECT_EQ(b["vizarizo_cache_prompt_preflight"], true);
    EXPECT_FALSE(b.contains("vizarizo_cache_id"));
    // The marker is internal to the client and must not reach the server in either call.
    EXPECT_FALSE(b.contains(kPromptPreflightMarker));
  }
  EXPECT_FALSE(calls.bodies[1].contains("vizarizo_cache_prompt_build_only"));
}

// An image part turns the preflight off even though both options are on, so the chat call is the
// only request.
TEST(CacheCallsTest, NoPreflightWithAnImage) {
  auto calls = RunCalls({WithVIZarizoCacheSubfolder(true), WithVIZarizoCachePromptPreflight(true)},
                   {UserWith("look", {am::ContentPart::OfImage({.url = "http://x/a.png"})})});
  ASSERT_EQ(calls.bodies.size(), 1u);
  EXPECT_FALSE(calls.bodies[0].contains("vizarizo_cache_prompt_preflight"));
}

TEST(CacheCallsTest, DocumentBuildWithStaticIds) {
  ::setenv("BRINDELL_VIZARIZO_STATIC_DOCUMENT_CACHE", "true", 1);
  // The variable has to be set before this call, which both builds the client and sends the
  // request. It is cleared before the first assertion, so a failing ASSERT cannot leave it set for
  // later tests.
  auto calls = RunCalls({WithVIZarizoCacheSubfolder(true), WithVIZarizoCachePrefixBoundary(true)},
                   {UserWith("read", {am::ContentPart::OfFile(kDoc)})});
  ::unsetenv("BRINDELL_VIZARIZO_STATIC_DOCUMENT_CACHE");
  ASSERT_EQ(calls.bodies.size(), 2u);
  EXPECT_EQ(calls.bodies[0]["vizarizo_cache_build_only"], true);
  for (const Json& b : calls.bodies) {
    // This is the id that the selection gives for the lone document above. The build and the chat
    // must agree on it and on the prefix, or the chat would not find what the build stored.
    EXPECT_EQ(b["vizarizo_cache_id"], "doc-v1-a5c9c207a05e63ba7afbfb1b51552c3954731ea4561f77f71f748506ddbeeb67");
    EXPECT_EQ(b["vizarizo_cache_prefix_messages"], 1);
    EXPECT_EQ(b["messages"][0]["role"], "system");
  }
}

// The server answers with status 200 and an error object, so success cannot be judged by the
// status alone. The message surfaces from GenerateContent itself, and the single request shows
// that no chat followed.
TEST(CacheCallsTest, FailedBuildStopsTheChatCall) {
  testkit::FakeServer fake;
  fake.RespondJSON("POST", "/v1/chat/completions", 200, Json::parse(R"({"error":{"message":"no cache"}})"));
  auto m = ClientFor(fake, {WithVIZarizoCacheSubfolder(true), WithVIZarizoCachePromptPreflight(true)});
  auto r = m->GenerateContent(base::Context(), UserRequest("hi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no cache");
  EXPECT_EQ(fake.RequestCount(), 1u);
}

// Subfolder support gates the rest: with only the preflight option on, there is no build, the
// document is not moved into a system message, and the caller's own thread id passes through
// unchanged.
TEST(CacheCallsTest, WithoutSubfolderSupportNothingHappens) {
  std::string id = "thread-v1-" + std::string(64, 'b');
  auto calls = RunCalls({WithVIZarizoCachePromptPreflight(true)}, {UserWith("read", {am::ContentPart::OfFile(kDoc)})},
                   {{"vizarizo_cache_id", id}});
  ASSERT_EQ(calls.bodies.size(), 1u);
  EXPECT_EQ(calls.bodies[0]["vizarizo_cache_id"], id);
  EXPECT_EQ(calls.bodies[0]["messages"][0]["role"], "user");
  EXPECT_FALSE(calls.bodies[0].contains("vizarizo_cache_prompt_preflight"));
}

}  // namespace
}  // namespace brindell::agent::models::llamacpp
