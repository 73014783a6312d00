/*
 * Runs the summarizer against a scripted chat client and compares the emitted document, the
 * recorded request bodies and the returned error with fixed expectations. The summarize helper
 * makes one run and gathers its status and deltas, and meetingError turns a failed status into
 * comparable fields. Since the client records each request body, a test can also tell how many
 * sections were asked for before a run ended.
 */
#include "service/meeting/notes/notes_summarizer.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/text/json.h"
#include "base/text/text.h"
#include "service/meeting/notes/notes_validation.h"
#include "service/meeting/notes/test_util.h"
#include "service/meeting/store/errors.h"

namespace brindell::service::meeting {
namespace {

using testutil::chunk;
using testutil::ScriptedAnswer;
using testutil::ScriptedChatClient;

// The spaces around the model name let later checks for "qwen-chat" show that it is trimmed, and
// version 3 is why the deltas must carry 4.
SummaryInput sampleInput(const std::string& locale) {
  SummaryInput in;
  in.MeetingID = "meeting-1";
  in.GenerationID = "gen-1";
  in.Locale = locale;
  in.TranscriptText = "we agreed to ship on friday";
  in.Settings.SummaryModelName = "  qwen-chat ";
  in.CurrentSummary.Version = 3;
  return in;
}

struct SummaryRun {
  base::Status status;
  std::vector<SummaryDelta> deltas;
  std::string Document() const {
    std::string out;
    for (const auto& d : deltas) out += d.Delta;
    return out;
  }
};

// The callback appends to run while the call is going on, so a run that fails midway still shows
// what was emitted before the error.
SummaryRun summarize(std::shared_ptr<ChatStreamClient> client, SummaryInput in, const base::Context& ctx = {}) {
  SummaryRun run;
  auto summarizer = NewOpenAIIncrementalSummarizer(std::move(client));
  run.status =
      summarizer->SummarizeIncremental(ctx, std::move(in), [&](const SummaryDelta& d) { run.deltas.push_back(d); });
  return run;
}

// Success and errors of another kind both give an empty MeetingError, so a wrong outcome shows up
// as a failed field comparison and not as a null dereference.
MeetingError meetingError(const base::Status& s) {
  if (s) return {};
  const MeetingError* e = AsMeetingError(s.error());
  return e ? *e : MeetingError{};
}

TEST(MeetingNotesSummarizerTest, RefusesWithoutClientModelOrTranscript) {
  // This input lacks both a model name and a transcript, so the messages below show the order of
  // the checks: client, model, transcript.
  SummaryInput blank = sampleInput("en");
  blank.Settings.SummaryModelName = " ";
  blank.TranscriptText = " \n";
  EXPECT_EQ(meetingError(summarize(nullptr, blank).status).Message, "meeting summary client is unavailable");
  EXPECT_EQ(meetingError(summarize(nullptr, blank).status).Code, "meeting_summary_request_failed");

  auto client = std::make_shared<ScriptedChatClient>(std::vector<ScriptedAnswer>{{}});
  const MeetingError model = meetingError(summarize(client, blank).status);
  EXPECT_EQ(model.Code, "meeting_model_not_configured");
  EXPECT_EQ(model.Details.value("role", ""), "summary");

  blank.Settings.SummaryModelName = "m";
  const MeetingError empty = meetingError(summarize(client, blank).status);
  EXPECT_EQ(empty.ToJSON().dump(),
            R"({"code":"meeting_summary_transcript_empty","message":"meeting transcript is empty",)"
            R"("details":{"meeting_id":"meeting-1"}})");
  EXPECT_TRUE(client->bodies.empty());
}

TEST(MeetingNotesSummarizerTest, SilentModelGivesTheFallbackDocumentInBothLanguages) {
  const std::map<std::string, std::string> want = {
      {"en",
       "# Meeting Notes\n\n## Overview\nNot mentioned\n\n## Key Content\nNot mentioned\n\n## Discussion Points\n"
       "- Not mentioned\n\n## Decisions\nNo explicit decisions\n\n## Action Items\nNo explicit action items\n\n"
       "## Notes\nNot mentioned\n"},
      {"zh",
       "# 会议纪要\n\n## 会议概览\n未提及\n\n## 核心内容\n未提及\n\n## 讨论要点\n- 未提及\n\n## "
       "决议事项\n暂无明确决议\n\n"
       "## 待办任务\n暂无明确待办\n\n## 备注\n未提及\n"},
  };
  for (const auto& [locale, document] : want) {
    SCOPED_TRACE(locale);
    // A stream that ends at once leaves all six sections without text, so the document is made of
    // headings and fallback lines alone.
    auto client = std::make_shared<ScriptedChatClient>(std::vector<ScriptedAnswer>{{200, "data: [DONE]\n"}});
    SummaryRun run = summarize(client, sampleInput(locale));
    ASSERT_TRUE(run.status) << run.status.error().message();
    EXPECT_EQ(run.Document(), document);
    EXPECT_TRUE(validateMeetingSummary(run.Document()).empty());
    for (const auto& d : run.deltas) {
      EXPECT_FALSE(d.Delta.empty());
      EXPECT_EQ(d.Version, 4);
      EXPECT_EQ(d.MeetingID, "meeting-1");
      EXPECT_EQ(d.GenerationID, "gen-1");
    }
    ASSERT_EQ(client->bodies.size(), 6u);
    const base::Json& body = client->bodies[0];
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "messages", "model", "stream"}));
    EXPECT_EQ(body["model"], "qwen-chat");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["max_tokens"], 2048);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][1]["role"], "user");
    const std::string user = body["messages"][1]["content"];
    EXPECT_TRUE(base::Contains(user, "we agreed to ship on friday"));
    EXPECT_TRUE(base::Contains(user, locale == "en" ? "Output only the body for this section: Overview."
                                                    : "只输出这个章节的正文：会议概览。"));
    EXPECT_TRUE(base::Contains(client->bodies[5]["messages"][1]["content"].get<std::string>(),
                               locale == "en" ? "this section: Notes." : "章节的正文：备注。"));
  }
}

TEST(MeetingNotesSummarizerTest, ChunksAreEmittedAsTheyArrive) {
  // In the first answer the event line, the comment line and the empty chunk add nothing, and
  // "late" is ignored because it follows [DONE]. In the third, "text" wins over the delta's
  // content. The fourth joins "a" and "b" from a list, passes over the 7 and has no final line
  // break. The fifth gives no text: one payload is not JSON, the other has no choice.
  auto client = std::make_shared<ScriptedChatClient>(std::vector<ScriptedAnswer>{
      {200,
       chunk("We met") + "event: x\n: comment\n" + chunk("") + chunk(" to plan.") + "data: [DONE]\n" + chunk("late")},
      {200, chunk("  ")},  // white space only, and no [DONE]
      {200, "data: {\"choices\":[{\"text\":\"from text\",\"delta\":{\"content\":\"from content\"}}]}\r\n"},
      {200, "data: {\"choices\":[{\"delta\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"},7,{\"text\":\"b\"}]}}]}"},
      {200, "data: not json\ndata: {\"choices\":[]}\n"},
  });
  SummaryRun run = summarize(client, sampleInput("en"));
  ASSERT_TRUE(run.status);
  // The second answer's two spaces stay in front of "Not mentioned": pieces go out as they arrive,
  // and only the section's end shows that it held nothing but white space.
  EXPECT_EQ(run.Document(),
            "# Meeting Notes\n\n## Overview\nWe met to plan.\n\n## Key Content\n  Not mentioned\n\n"
            "## Discussion Points\nfrom text\n\n## Decisions\nab\n\n## Action Items\nNo explicit action items\n\n"
            "## Notes\nNot mentioned\n");
}

TEST(MeetingNotesSummarizerTest, FailuresEndTheRun) {
  SummaryInput in = sampleInput("en");
  {
    auto client =
        std::make_shared<ScriptedChatClient>(std::vector<ScriptedAnswer>{{200, "data: [DONE]\n"}, {500, "", "  "}});
    SummaryRun run = summarize(client, in);
    const MeetingError e = meetingError(run.status);
    // The error body is blank, so the cause falls back to the standard text of status 500.
    EXPECT_EQ(e.ToJSON().dump(),
              R"({"code":"meeting_summary_request_failed","message":"meeting summary model request failed",)"
              R"("details":{"cause":"Internal Server Error","model_name":"qwen-chat","status":500}})");
    EXPECT_EQ(client->bodies.size(), 2u);
    // The second heading is already out, because a heading is emitted ahead of its section's
    // request.
    EXPECT_EQ(run.Document(), "# Meeting Notes\n\n## Overview\nNot mentioned\n\n## Key Content\n");
  }
  {
    auto client = std::make_shared<ScriptedChatClient>(
        std::vector<ScriptedAnswer>{{404, "", " {\"error\":{\"message\":\"model not found\"}}\n"}});
    EXPECT_EQ(meetingError(summarize(client, in).status).Details.value("cause", ""),
              R"({"error":{"message":"model not found"}})");
  }
  {
    // "data: " takes 6 bytes, so the line has 6 + 1048571 = 1048577 bytes before its line break,
    // one over the limit.
    const std::string line = "data: " + std::string(kMeetingSummaryStreamMaxLine + 1 - 6, 'x') + "\n";
    auto client = std::make_shared<ScriptedChatClient>(std::vector<ScriptedAnswer>{{200, line}});
    const MeetingError e = meetingError(summarize(client, in).status);
    EXPECT_EQ(e.Code, "meeting_summary_stream_failed");
    EXPECT_EQ(e.Message, "failed to read meeting summary stream");
    EXPECT_EQ(e.Details.value("model_name", ""), "qwen-chat");
  }
  {
    // The engine's error event inside a section, as an object or as text.
    for (const std::string& error_line :
         {std::string(R"(data: {"error":{"message":"context overflow","type":"server_error"}})"),
          std::string(R"(data: {"error":"slot unavailable"})")}) {
      SCOPED_TRACE(error_line);
      // The second section has already emitted text, and [DONE] follows the error event; neither
      // may turn the failure into a normal end.
      auto client = std::make_shared<ScriptedChatClient>(std::vector<ScriptedAnswer>{
          {200, "data: [DONE]\n"}, {200, chunk("Half a sentence") + error_line + "\ndata: [DONE]\n"}});
      SummaryRun run = summarize(client, in);
      const MeetingError e = meetingError(run.status);
      EXPECT_EQ(e.Code, "meeting_summary_stream_failed");
      EXPECT_EQ(e.Message, "failed to read meeting summary stream");
      EXPECT_EQ(e.Details.value("cause", ""),
                base::Contains(error_line, "overflow") ? "context overflow" : "slot unavailable");
      EXPECT_EQ(client->bodies.size(), 2u) << "no later section is asked for";
    }
  }
  {
    // A line of exactly the longest length is read.
    const std::string line = "data: " + std::string(kMeetingSummaryStreamMaxLine - 6, 'x') + "\ndata: [DONE]\n";
    // The x payload is not JSON, so it is passed over and the run succeeds on fallback text.
    auto client = std::make_shared<ScriptedChatClient>(std::vector<ScriptedAnswer>{{200, line}});
    EXPECT_TRUE(summarize(client, in).status);
  }
}

TEST(MeetingNotesSummarizerTest, CancellationBetweenLinesReturnsTheContextError) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto client = std::make_shared<ScriptedChatClient>(
      std::vector<ScriptedAnswer>{{200, chunk("first") + chunk("second") + "data: [DONE]\n"}});
  int reads = 0;
  // Cancelling from inside a read ends the context while the first section is being streamed, so
  // no second request may follow.
  client->on_read = [&, cancel = cancel] {
    if (++reads == 3) cancel();
  };
  SummaryRun run = summarize(client, sampleInput("en"), ctx);
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(run.status.error().SameAs(base::ErrCanceled()));
  // The context's error comes back unwrapped, which lets a caller tell a cancelled run from a
  // failed one.
  EXPECT_EQ(AsMeetingError(run.status.error()), nullptr);
  EXPECT_EQ(client->bodies.size(), 1u);

  // Already cancelled: no request at all.
  client->bodies.clear();
  // ctx is still cancelled from the first run. The title goes out before the context is checked,
  // but no section heading follows it.
  run = summarize(client, sampleInput("en"), ctx);
  EXPECT_TRUE(run.status.error().SameAs(base::ErrCanceled()));
  EXPECT_TRUE(client->bodies.empty());
  EXPECT_EQ(run.Document(), "# Meeting Notes\n\n");
}

TEST(MeetingNotesSummarizerTest, TheRequestCarriesTheTranscriptCondensedToTheContext) {
  std::string long_transcript;
  // 3000 different characters leave the cleaning step nothing to collapse, so only the budget can
  // shorten this transcript.
  for (int i = 0; i < 3000; ++i) base::AppendRune(long_transcript, static_cast<char32_t>(0x4E00 + i));
  // A context of 1200 gives the minimum budget of 1000 code points, so the 3000 are cut. With 0
  // the default context gives 5461, and the transcript goes in whole.
  for (auto [context, condensed] : {std::pair{1200, true}, std::pair{0, false}}) {
    SCOPED_TRACE(context);
    auto client = std::make_shared<ScriptedChatClient>(std::vector<ScriptedAnswer>{{200, "data: [DONE]\n"}});
    SummaryInput in = sampleInput("zh");
    in.TranscriptText = long_transcript;
    in.ContextSize = context;
    ASSERT_TRUE(summarize(client, in).status);
    const std::string user = client->bodies[0]["messages"][1]["content"];
    EXPECT_EQ(base::Contains(user, "[... omitted middle transcript for context budget ...]"), condensed);
    EXPECT_EQ(base::Contains(user, long_transcript), !condensed);
    EXPECT_TRUE(base::HasPrefix(user, "输出语言：中文。\n"));
  }
}

TEST(MeetingNotesSummarizerTest, TranscriptBudgetFollowsTheContext) {
  // The values fit two thirds of the context, rounded down: an unreported size counts as 8192 and
  // gives 5461, and 30000 gives 20000. For 1200 that would be 800, which is raised to the minimum
  // of 1000.
  EXPECT_EQ(meetingSummaryTranscriptBudget(0), 5461);
  EXPECT_EQ(meetingSummaryTranscriptBudget(-5), 5461);
  EXPECT_EQ(meetingSummaryTranscriptBudget(1200), 1000);
  EXPECT_EQ(meetingSummaryTranscriptBudget(30000), 20000);
}

}  // namespace
}  // namespace brindell::service::meeting
