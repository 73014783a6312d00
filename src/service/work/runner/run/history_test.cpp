/*
 * Drives the thread history from storage to answer: tests store a conversation in a fresh SQLite
 * database, ask for the snapshot and compare its JSON with the expected messages. The fixture owns
 * the database and the options; Record fills a thread's track, stored responses go in through
 * AppendEvent, and Snapshot reads back what either source yields. The route fixture puts a
 * loopback server and client on top of the same database to check the event stream, the refusals
 * and the headers. A few tests need no database and call the message rules directly or replace the
 * writer or the service with one that fails.
 */
#include "service/work/runner/run/history.h"

#include "agent/agui/event.h"
#include "agent/agui/messages.h"
#include "agent/agui/recorder.h"
#include "net/client/client.h"
#include "net/server.h"
#include "service/work/runner/run/session_db.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::service::work {
namespace {

using base::Json;
namespace agui = agent::agui;
namespace model = agent::model;

// Goes into both KeyOf and the options. If the two differed, Snapshot would answer null for
// threads that Record has just filled.
constexpr char kHistoryUser[] = "local-1000";

// The card of a tool call as the panel draws it.
Json HistoryCard(const std::string& id, const std::string& name, const std::string& status, const std::string& event_type,
          Json extra = Json::object(), const std::string& parent = "") {
  // The call id appears three times and the name twice because the comparison covers the whole
  // object.
  Json data = {{"id", id},          {"toolCallId", id},          {"toolCallName", name}, {"name", name},
               {"eventType", event_type}, {"parentMessageId", parent}};
  // Merged last, so extra adds keys such as "args" or "result" and would replace a key of the same
  // name set above.
  data.update(extra);
  // For c1 and read_file the message id is "work-history-tool-c1" and the segment type
  // "toolcall-read_file-c1". A call that had to be numbered is itself named "work-history-tool-1",
  // so its message id holds the prefix twice: "work-history-tool-work-history-tool-1".
  return {{"id", "work-history-tool-" + id},
          {"role", "assistant"},
          {"content",
           Json::array({{{"type", "toolcall-" + name + "-" + id},
                         {"data", data},
                         {"status", status},
                         {"strategy", "append"}}})}};
}

// Content is a JSON value, since messages carry either a text or a list of parts.
Json HistoryMsg(const std::string& id, const std::string& role, Json content) {
  return {{"id", id}, {"role", role}, {"content", std::move(content)}};
}

// Serves as recorded payload and as expected message alike, because a user message comes back with
// the same fields it was recorded with.
Json HistoryUserMessage(const std::string& id, const std::string& text) {
  return {{"id", id}, {"role", "user"}, {"content", text}};
}

// Builds chunks the library's constructors are not used for: with an empty id the event has no
// "messageId" key, and with no delta it has no "delta" key, which is not the same as an empty
// delta.
agui::Event HistoryChunk(const char* type, const std::string& id, std::optional<std::string> delta) {
  agui::Event ev = agui::NewEvent(type);
  if (!id.empty()) ev.Set("messageId", id);
  if (delta) ev.Set("delta", *delta);
  return ev;
}

// Sessions and tracks in a SQLite session database in a temporary folder,
// as the runner keeps them.
class WorkHistoryTest : public ::testing::Test {
 protected:
  // The options leave app_name at its default, which is the name KeyOf uses. They share the
  // service pointer with db_, so whatever a test stores is visible to the handler at once.
  void SetUp() override {
    auto opened = newWorkSQLiteSessionService(dir_.str(), nullptr);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    options_ = {.session_service = db_.service, .user_id = kHistoryUser};
  }
  // Closes the database here, while the temporary folder still exists: the fixture's members are
  // destroyed after TearDown.
  void TearDown() override { ASSERT_TRUE(db_.close()); }

  agent::session::Key KeyOf(const std::string& thread) { return {std::string(kWorkAppName), kHistoryUser, thread}; }

  // Returns null after a failure, since a function with a return value can't use ASSERT. A caller
  // that needs the session checks the pointer itself.
  std::shared_ptr<agent::session::Session> Create(const std::string& thread) {
    auto s = db_.service->CreateSession(ctx_, KeyOf(thread), {});
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }

  // Creates the session before its track, and appends in the order given, which is the order the
  // rebuild reads. A fatal assertion ends this helper but not the test that called it.
  void Record(const std::string& thread, const std::vector<Json>& payloads) {
    Create(thread);
    // The service is held by its base interface, and keeping tracks is a separate interface that
    // an implementation may lack.
    auto* tracks = dynamic_cast<agent::session::TrackService*>(db_.service.get());
    ASSERT_NE(tracks, nullptr);
    for (const auto& p : payloads) {
      ASSERT_TRUE(tracks->AppendTrackEvent(ctx_, KeyOf(thread),
                                           {.track = std::string(agui::kTrackName),
                                            .payload = p,
                                            .timestamp = std::chrono::system_clock::now()}));
    }
  }

  // Turns the events into the JSON form a track holds, then hands them to the payload overload.
  void Record(const std::string& thread, const std::vector<agui::Event>& events) {
    std::vector<Json> payloads;
    for (const auto& ev : events) payloads.push_back(agui::EventToJSON(ev));
    Record(thread, payloads);
  }

  // The snapshot's "messages": null for an unknown thread.
  Json Snapshot(const std::string& thread) {
    // Two layers are unwrapped: the result may be an error, and its value may be none. Both give
    // null here, but an error also fails the test through the EXPECT. A known thread gives an
    // array even when it has no messages, so null and [] stay distinct.
    auto got = workHistorySnapshotMessages(ctx_, options_, thread);
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !*got) return nullptr;
    return Json(**got);
  }

  base::Context ctx_;
  // Declared before db_, so it is destroyed after it and the folder outlives the database handles.
  testkit::TempDir dir_;
  workSQLiteSessions db_;
  workHistoryOptions options_;
};

// One row of the track table: the events to record on a thread of its own and the messages
// expected back, in order.
struct HistoryTrackCase {
  std::string name;
  std::vector<agui::Event> events;
  // The messages. A vector, not a json: a braced list of one json is an
  // array on g++ but a copy on clang.
  std::vector<Json> want;
};

TEST_F(WorkHistoryTest, RebuildsRecordedTracks) {
  // "extra" is the one field expected to vanish on the way back. The inline "data" of the image
  // part stays, unlike in messages rebuilt from stored responses.
  agui::Event user_msg = agui::NewCustom(std::string(agui::kUserMessageEventName),
                                   {{"id", "u1"},
                                    {"role", "user"},
                                    {"name", "ann"},
                                    {"content",
                                     Json::array({{{"type", "text"}, {"text", "look"}},
                                                  {{"type", "binary"}, {"mimeType", "image/png"}, {"data", "iVBO"}}})},
                                    {"extra", "not an AG-UI field"}});
  // Rules worth knowing before adding a row: thinking and reasoning without an id draw on one
  // counter, so a thinking block takes 1 and the next reasoning 2. Events for one call id update
  // one card, and a late start renames it but keeps the arguments gathered so far. A repeated text
  // id gets a suffix from its second use on (m1, m1-2, m1-3), as the dedupe by role and id would
  // otherwise drop the later answers. A message keeps the place where it began: r1 ends after card
  // c1 was opened, yet stands before it.
  const std::vector<HistoryTrackCase> cases = {
      {"text without an end is joined in the final pass",
       {agui::NewTextMessageStart("m1"), agui::NewTextMessageContent("m1", "Hel"),
        agui::NewTextMessageContent("m1", "lo")},
       {HistoryMsg("m1", "assistant", "Hello")}},
      {"reasoning chunks without id or start make one numbered message",
       {HistoryChunk("REASONING_MESSAGE_CHUNK", "", "a"), HistoryChunk("REASONING_MESSAGE_CHUNK", "", "b")},
       {HistoryMsg("work-history-reasoning-1", "reasoning", "ab")}},
      {"thinking takes the first number, reasoning the next",
       {agui::NewThinkingStart(), agui::NewThinkingTextMessageStart(), agui::NewThinkingTextMessageContent("plan"),
        agui::NewThinkingTextMessageEnd(), agui::NewThinkingEnd(), HistoryChunk("REASONING_MESSAGE_CHUNK", "", "more")},
       {HistoryMsg("work-history-thinking-1", "reasoning", "plan"), HistoryMsg("work-history-reasoning-2", "reasoning", "more")}},
      {"arguments for an unseen call make an unknown streaming card",
       {agui::NewToolCallArgs("c1", "{\"a\":")},
       {HistoryCard("c1", "unknown", "streaming", "TOOL_CALL_ARGS", {{"args", "{\"a\":"}})}},
      {"a later start names the card and sets it pending again",
       {agui::NewToolCallArgs("c1", "{}"), agui::NewToolCallStart("c1", "run_command", "m0")},
       {HistoryCard("c1", "run_command", "pending", "TOOL_CALL_START", {{"args", "{}"}}, "m0")}},
      {"a result completes the card",
       {agui::NewToolCallStart("c1", "read_file", ""), agui::NewToolCallArgs("c1", "{\"p\":1}"),
        agui::NewToolCallEnd("c1"), agui::NewToolCallResult("r1", "c1", "ok")},
       {HistoryCard("c1", "read_file", "complete", "TOOL_CALL_RESULT", {{"args", "{\"p\":1}"}, {"result", "ok"}})}},
      {"a blank call id is numbered by the tool counter",
       {agui::NewToolCallStart("  ", "list_file", ""), agui::NewToolCallEnd("")},
       {HistoryCard("work-history-tool-1", "list_file", "pending", "TOOL_CALL_START"),
        HistoryCard("work-history-tool-2", "unknown", "complete", "TOOL_CALL_END")}},
      {"white-space reasoning is not shown",
       {agui::NewReasoningMessageStart("r1"), agui::NewReasoningMessageContent("r1", " \n "),
        agui::NewReasoningMessageEnd("r1"), agui::NewTextMessageChunk("m1", "", "hi")},
       {HistoryMsg("m1", "assistant", "hi")}},
      {"answers recorded under one repeated id are each kept, apart",
       {agui::NewTextMessageStart("m1"), agui::NewTextMessageContent("m1", "first"), agui::NewTextMessageEnd("m1"),
        agui::NewTextMessageStart("m1"), agui::NewTextMessageContent("m1", "second"), agui::NewTextMessageEnd("m1"),
        agui::NewTextMessageStart("m1"), agui::NewTextMessageContent("m1", "third")},
       {HistoryMsg("m1", "assistant", "first"), HistoryMsg("m1-2", "assistant", "second"),
        HistoryMsg("m1-3", "assistant", "third")}},
      {"a chunk without a delta changes nothing",
       {agui::NewTextMessageStart("m1"), agui::NewTextMessageContent("m1", "a"), HistoryChunk("TEXT_MESSAGE_CHUNK", "m1", {}),
        agui::NewTextMessageEnd("m1")},
       {HistoryMsg("m1", "assistant", "a")}},
      {"roles other than user and assistant and unlisted events are skipped",
       {agui::NewTextMessageStart("s1", "system"), agui::NewTextMessageContent("s1", "secret"),
        agui::NewTextMessageChunk("t1", "tool", "x"), agui::NewRunStarted("t", "r"),
        agui::NewStateSnapshot({{"k", 1}}), agui::NewTextMessageStart(""), agui::NewTextMessageChunk("m2", "user", "yo")},
       {HistoryMsg("m2", "user", "yo")}},
      {"the recorded user message keeps the fields it decodes with",
       {user_msg, agui::NewCustom(std::string(agui::kUserMessageEventName), HistoryUserMessage("", "no id")),
        agui::NewCustom(std::string(agui::kUserMessageEventName), {{"id", "a1"}, {"role", "assistant"}}),
        agui::NewCustom("other", HistoryUserMessage("u2", "not the user event")),
        agui::NewCustom(std::string(agui::kUserMessageEventName), "not a message")},
       {{{"id", "u1"},
         {"role", "user"},
         {"name", "ann"},
         {"content", Json::array({{{"type", "text"}, {"text", "look"}},
                                  {{"type", "binary"}, {"mimeType", "image/png"}, {"data", "iVBO"}}})}}}},
      {"a whole turn comes back in the order it happened",
       {agui::NewCustom(std::string(agui::kUserMessageEventName), HistoryUserMessage("u1", "list it")),
        agui::NewReasoningMessageStart("r1"), agui::NewReasoningMessageContent("r1", "think"),
        agui::NewToolCallStart("c1", "list_file", "m1"), agui::NewToolCallEnd("c1"),
        agui::NewReasoningMessageEnd("r1"), agui::NewTextMessageStart("m1"),
        agui::NewTextMessageContent("m1", "done"), agui::NewTextMessageEnd("m1")},
       {HistoryUserMessage("u1", "list it"), HistoryMsg("r1", "reasoning", "think"),
        HistoryCard("c1", "list_file", "complete", "TOOL_CALL_END", Json::object(), "m1"), HistoryMsg("m1", "assistant", "done")}},
  };
  // The rows share one database, so each gets its own thread (t0, t1 and so on); on a shared one,
  // earlier rows would show up in later snapshots.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string thread = "t" + std::to_string(i);
    Record(thread, cases[i].events);
    // Compares whole arrays, so order, ids and any surplus field count, not just the texts.
    EXPECT_EQ(Snapshot(thread), Json(cases[i].want));
  }
}

// Recorded payloads that are no AG-UI event are passed over.
TEST_F(WorkHistoryTest, UnreadableTrackEventsAreSkipped) {
  // The vector type is spelled out to choose the payload overload, as these values could not be
  // built as events. They fail in different ways: not an object, a numeric type, no type, and a
  // type that is known once trimmed but whose delta is a number. The good chunk comes last to show
  // that reading goes on after them.
  Record("t", std::vector<Json>{"garbage", {{"type", 7}}, {{"delta", "x"}},
                                {{"type", " THINKING_TEXT_MESSAGE_CONTENT "}, {"delta", 3}},
                                agui::EventToJSON(agui::NewTextMessageChunk("m1", "", "ok"))});
  EXPECT_EQ(Snapshot("t"), Json::array({HistoryMsg("m1", "assistant", "ok")}));
}

// Puts the messages into one response as its choices, so they share a single event id.
agent::event::Event HistoryStored(const std::string& response_id, std::vector<model::Message> messages) {
  model::Response r{.id = response_id, .object = "chat.completion"};
  for (auto& m : messages) r.choices.push_back({.message = std::move(m)});
  return agent::event::New("inv", "agent", std::move(r));
}

// No track is recorded for this thread, which is what sends the snapshot to the stored responses.
TEST_F(WorkHistoryTest, EmptyTrackFallsBackToStoredResponses) {
  auto s = Create("t");
  ASSERT_TRUE(s);
  // The plain content becomes the first text part, ahead of the listed parts.
  model::Message with_parts{.role = "user", .content = "see these"};
  // What becomes of the parts: "jpeg" turns into "image/jpeg", a blank format into "image/png",
  // and a full type such as "image/webp" stays as it is, even with neither URL nor data. The
  // file's name and id are trimmed and its type is "application/octet-stream". Audio yields no
  // entry, and "raw" must not turn up anywhere.
  with_parts.content_parts = {model::ContentPart::Text("one"), model::ContentPart::Text(""),
                              model::ContentPart::OfImage({.url = "http://x/a.jpg", .data = "raw", .format = "jpeg"}),
                              model::ContentPart::OfImage({.url = "http://x/b", .format = " "}),
                              model::ContentPart::OfImage({.format = "image/webp"}),
                              model::ContentPart::OfFile({.name = " a.pdf ", .data = "raw", .file_id = " f1 "}),
                              model::ContentPart::OfAudio({.data = "raw", .format = "wav"})};
  // With its audio part left out no list remains, so the message falls back to its text. Two
  // spaces are kept here, whereas blank reasoning is dropped.
  model::Message parts_only{.role = "assistant", .content = "  "};
  parts_only.content_parts = {model::ContentPart::OfAudio({.data = "raw"})};
  // A tool answer is not a role the panel shows, so stored[2] has no counterpart in the expected
  // list.
  model::Message tool{.role = "tool", .content = "{}"};
  tool.tool_id = "c1";
  // Every message carries its event's own id, never the response's: an
  // endpoint may repeat its completion id in every answer ("a1" twice).
  const std::vector<agent::event::Event> stored = {
      HistoryStored(" q1 ", {with_parts}),
      HistoryStored("a1", {model::Message::Assistant("first"), model::Message::Assistant("second")}),
      HistoryStored("t1", {tool}),
      HistoryStored("e1", {model::Message::Assistant("")}),
      HistoryStored("p1", {parts_only}),
      HistoryStored(" ", {model::Message::Assistant("no response id")}),
      HistoryStored("a1", {model::Message::Assistant("again")})};
  // Appended in list order, which is also the order expected in the snapshot.
  for (const auto& ev : stored) ASSERT_TRUE(db_.service->AppendEvent(ctx_, *s, ev));
  // "second" is missing because it has the role and event id of "first", hence the same dedupe
  // key. "again" repeats the response id a1 but comes from another event, so it stays.
  Json want = Json::array(
      {HistoryMsg(stored[0].id, "user",
           Json::array({{{"type", "text"}, {"text", "see these"}},
                        {{"type", "text"}, {"text", "one"}},
                        {{"type", "binary"}, {"mimeType", "image/jpeg"}, {"url", "http://x/a.jpg"}},
                        {{"type", "binary"}, {"mimeType", "image/png"}, {"url", "http://x/b"}},
                        {{"type", "binary"}, {"mimeType", "image/webp"}},
                        {{"type", "binary"}, {"mimeType", "application/octet-stream"}, {"id", "f1"}, {"filename", "a.pdf"}}})),
       HistoryMsg(stored[1].id, "assistant", "first"), HistoryMsg(stored[4].id, "assistant", "  "),
       HistoryMsg(stored[5].id, "assistant", "no response id"), HistoryMsg(stored[6].id, "assistant", "again")});
  EXPECT_EQ(Snapshot("t"), want);
}

// The panel can tell a thread that does not exist (null) from one that exists but has nothing to
// show (an empty array).
TEST_F(WorkHistoryTest, UnknownThreadIsNullAndNothingVisibleIsEmpty) {
  EXPECT_TRUE(Snapshot("nobody").is_null());
  // A track that yields nothing visible, and no stored responses.
  Record("quiet", {agui::NewReasoningMessageChunk("r1", " "), agui::NewRunFinished("quiet", "r")});
  EXPECT_EQ(Snapshot("quiet"), Json::array());
}

// Needs no database: these functions work on the JSON they are given.
TEST(WorkHistoryRulesTest, VisibleMessagesKeepPanelRolesAndNumberBlankIds) {
  // Numbers follow the position in the input, not in the result: the tool message at index 2 is
  // dropped, and the message after it still becomes work-history-3. Numbering also keeps both
  // "same" texts, since their keys then differ by id.
  std::vector<Json> in = {HistoryMsg(" ", "user", "same"), HistoryMsg("", "user", "same"), HistoryMsg("x", "tool", "r"),
                          {{"role", "assistant"}}, {{"id", "x"}, {"role", "reasoning"}, {"content", {{"text", "t"}}}}};
  EXPECT_EQ(Json(workVisibleHistoryMessages(in)),
            Json::array({HistoryMsg("work-history-0", "user", "same"), HistoryMsg("work-history-1", "user", "same"),
                         {{"id", "work-history-3"}, {"role", "assistant"}},
                         {{"id", "x"}, {"role", "reasoning"}, {"content", {{"text", "t"}}}}}));
  // Without an id the key holds the content's JSON, hence the quotes around hi; missing content
  // counts as null.
  EXPECT_EQ(workHistoryMessageDedupeKey({{"role", "user"}, {"content", "hi"}}), "user:\"hi\"");
  EXPECT_EQ(workHistoryMessageDedupeKey({{"role", "user"}}), "user:null");
  // A map's "data" normally counts as text, but not in a binary part, or base64 would end up in
  // the text. The last entry has no type and is followed inwards, "content" then "data", to reach
  // "b".
  EXPECT_EQ(workHistoryContentText(Json::array({{{"type", "binary"}, {"data", "QUJD"}},
                                                {{"type", "text"}, {"text", "a"}},
                                                {{"content", {{"data", "b"}}}}})),
            "ab");
}

// A client that went away: its writes fail.
class HistoryGoneWriter : public net::ResponseWriter {
 public:
  net::Header& Headers() override { return header_; }
  net::Header& Trailers() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  base::Status Write(std::string_view) override {
    // Counts attempts, including the failed ones, so the test can see whether the handler tried
    // again.
    ++writes;
    return base::Err("connection closed");
  }
  base::Status Flush() override { return base::Err("connection closed"); }
  bool Written() const override { return writes > 0; }
  int StatusCode() const override { return status_; }
  int writes = 0;

 private:
  net::Header header_;
  int status_ = 200;
};

// A full answer has three events, so exactly one attempt shows that the handler gives up after the
// first failed write.
TEST_F(WorkHistoryTest, StopsWritingWhenTheClientIsGone) {
  Record("t", {agui::NewTextMessageChunk("m1", "", "hi")});
  net::Request r;
  r.method = "POST";
  r.SetBody(net::StringBody(R"({"threadId":"t"})"));
  HistoryGoneWriter w;
  handleWorkHistorySnapshot(options_, w, r);
  EXPECT_EQ(w.writes, 1);
}

// ---- over loopback ----

// A session service whose reads fail.
class HistoryBrokenSessions : public agent::session::Service {
 public:
  base::Result<std::shared_ptr<agent::session::Session>> CreateSession(const base::Context&,
                                                                       const agent::session::Key&,
                                                                       agent::session::StateMap) override {
    return base::Err("disk gone");
  }
  base::Result<std::shared_ptr<agent::session::Session>> GetSession(const base::Context&,
                                                                    const agent::session::Key&) override {
    return base::Err("disk gone");
  }
  base::Result<std::vector<std::shared_ptr<agent::session::Session>>> ListSessions(const base::Context&,
                                                                                   const std::string&,
                                                                                   const std::string&) override {
    return base::Err("disk gone");
  }
  // Deleting and appending fail with "x", not "disk gone", so an answer that quotes "disk gone"
  // can't stem from them.
  base::Status DeleteSession(const base::Context&, const agent::session::Key&) override { return base::Err("x"); }
  base::Status AppendEvent(const base::Context&, agent::session::Session&, agent::event::Event) override {
    return base::Err("x");
  }
  base::Status Close() override { return base::Ok(); }
};

// Runs the handler behind a real server, since status, headers and framing are checked as a client
// receives them.
class WorkHistoryRouteTest : public WorkHistoryTest {
 protected:
  // May be called repeatedly in one test: the new server replaces the previous one, and url_ moves
  // on with it.
  void Serve(workHistoryOptions options) {
    server_ = std::make_unique<net::Server>(newWorkHistoryHandler(std::move(options)));
    // Port 0 lets the system pick a free port, so the URL has to be built from the endpoint that
    // Listen returns.
    auto ep = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    url_ = "http://" + ep->String() + "/work/history";
  }
  // If the request itself fails, the test is marked failed and an empty response comes back, so
  // callers can go on with their checks.
  net::FullResponse Do(const std::string& method, const std::string& body, net::Header header = {}) {
    auto r = client_.Do(ctx_, net::ClientRequest{.method = method, .url = url_, .header = header, .body = body});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : net::FullResponse{};
  }

  // The "data: <json>" frames of an event stream, each checked.
  static std::vector<Json> DataEvents(const std::string& body) {
    std::vector<Json> out;
    std::size_t at = 0;
    while (at < body.size()) {
      std::size_t end = body.find("\n\n", at);
      EXPECT_NE(end, std::string::npos) << "unterminated event in " << body;
      // EXPECT does not leave the function, so the break is needed: npos + 2 wraps round to 1 and
      // the loop would never end.
      if (end == std::string::npos) break;
      std::string frame = body.substr(at, end - at);
      EXPECT_TRUE(frame.starts_with("data: ")) << frame;
      auto doc = base::ParseJSON(frame.substr(6));
      EXPECT_TRUE(doc) << frame;
      // A frame that does not parse is kept as null, so the event count and the positions stay
      // right.
      out.push_back(doc ? *doc : Json());
      at = end + 2;
    }
    return out;
  }

  std::unique_ptr<net::Server> server_;
  net::Client client_;
  std::string url_;
};

TEST_F(WorkHistoryRouteTest, AnswersThreeEventsWithTheSnapshot) {
  // Recorded as the AG-UI server records a run: streamed deltas merged.
  Create("t1");
  {
    // Takes a plain pointer to the service, so the recorder is confined to this block and gone
    // long before the fixture closes the database.
    agui::TrackRecorder recorder(db_.service.get(), KeyOf("t1"), true, std::chrono::seconds(60), ctx_);
    recorder.Record(agui::NewCustom(std::string(agui::kUserMessageEventName), HistoryUserMessage("u1", "hi")));
    recorder.Record(agui::NewTextMessageStart("m1"));
    for (const char* piece : {"hel", "lo", " there"}) recorder.Record(agui::NewTextMessageContent("m1", piece));
    recorder.Record(agui::NewTextMessageEnd("m1"));
    // Stopped before the server starts, so the track is no longer being written when the request
    // reads it.
    recorder.Stop();
  }
  Serve(options_);
  // Taken just before the request as the lower bound for the timestamps. An event without one
  // reads as 0 and fails the check.
  const std::int64_t before = agui::NowMillis();
  // Both ids are sent untidy on purpose: " t1 " must come back trimmed as t1, and a blank run id
  // as "history".
  auto r = Do("POST", R"({"threadId":" t1 ","runId":"  "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache");
  EXPECT_FALSE(r.header.Has("Access-Control-Allow-Origin"));
  auto events = DataEvents(r.body);
  ASSERT_EQ(events.size(), 3u) << r.body;
  EXPECT_EQ(events[0]["type"], "RUN_STARTED");
  EXPECT_EQ(events[1]["type"], "MESSAGES_SNAPSHOT");
  EXPECT_EQ(events[2]["type"], "RUN_FINISHED");
  // Checks the first and last event, which carry the thread and run ids; the snapshot between them
  // is compared by its messages.
  for (int i : {0, 2}) {
    EXPECT_EQ(events[i]["threadId"], "t1");
    EXPECT_EQ(events[i]["runId"], "history");
  }
  for (const auto& ev : events) EXPECT_GE(ev.value("timestamp", std::int64_t{0}), before);
  EXPECT_EQ(events[1]["messages"],
            Json::array({HistoryUserMessage("u1", "hi"), HistoryMsg("m1", "assistant", "hello there")}));

  // An unknown thread is no error: the same three events arrive, and the run id the client sent is
  // kept.
  auto unknown = DataEvents(Do("POST", R"({"threadId":"nobody","runId":"r9"})").body);
  ASSERT_EQ(unknown.size(), 3u);
  EXPECT_EQ(unknown[0]["runId"], "r9");
  // Must come before the null check: operator[] on a non-const JSON object adds a missing key as
  // null, so the next line would pass even without "messages".
  ASSERT_TRUE(unknown[1].contains("messages"));
  EXPECT_TRUE(unknown[1]["messages"].is_null());
}

TEST_F(WorkHistoryRouteTest, RefusalsAndFailures) {
  // One refused request: what is sent, the service behind the handler, and the status and opening
  // text expected back.
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    // Null stands for a runner without a session service.
    std::shared_ptr<agent::session::Service> service;
    int status;
    std::string text;  // the body starts with it
  };
  const std::vector<Case> cases = {
      {"GET", "GET", "", db_.service, 405, "method not allowed"},
      {"not JSON", "POST", "{threadId", db_.service, 400, ""},
      {"no object", "POST", "[]", db_.service, 400, "history request must be a JSON object"},
      {"thread id no text", "POST", R"({"threadId":5})", db_.service, 400, "threadId must be a string"},
      {"blank thread id", "POST", R"({"threadId":"  ","runId":"r"})", db_.service, 400, "threadId is required"},
      {"no session service", "POST", R"({"threadId":"t"})", nullptr, 500, "work session service is unavailable"},
      {"session read fails", "POST", R"({"threadId":"t"})", std::make_shared<HistoryBrokenSessions>(), 500,
       "get work session: disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, since the handler gets its service when it is built.
    Serve({.session_service = c.service, .user_id = kHistoryUser});
    auto r = Do(c.method, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    // Failures must not arrive as a stream. For the failing session read this means the handler
    // reads before it sends the first event, because the status can't change to 500 after that.
    EXPECT_FALSE(r.body.starts_with("data:")) << r.body;
    // HTTP requires a 405 answer to name the permitted methods in "Allow".
    if (c.status == 405) {
      EXPECT_EQ(r.header.Get("Allow"), "POST");
    }
  }
  // Back to the working options, as the last case left a server with the broken service.
  Serve(options_);
  net::Header h;
  h.Set("Access-Control-Request-Headers", "content-type");
  // An origin is sent so that the missing allow-origin header below proves something: a handler
  // that reflected origins would be caught.
  h.Set("Origin", "http://127.0.0.1:5173");
  auto pre = Do("OPTIONS", "", h);
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header.Get("Access-Control-Allow-Methods"), "POST");
  // The headers the browser asks for are expected back as the allowed ones.
  EXPECT_EQ(pre.header.Get("Access-Control-Allow-Headers"), "content-type");
  // The origin is the engine's CORS layer's to allow, not the handler's.
  EXPECT_FALSE(pre.header.Has("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace brindell::service::work
