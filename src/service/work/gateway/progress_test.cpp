/*
 * Checks the progress notes from the outside, through whole events, and the helper functions
 * directly. The first test feeds tool calls with JSON arguments into progressUpdateFromRunnerEvent
 * and compares every field of the note; the second does the same for tool answers and for events
 * that give no note. The last one pins the reduced forms of paths and URLs, the credential rules
 * and the two shell splitters. No model or tool runs: the events are built in memory.
 */
#include "service/work/gateway/progress.h"

#include <gtest/gtest.h>

#include "testing/agent/scripted_model.h"

namespace brindell::service::work::gateway {
namespace {

namespace am = agent::model;

// Puts the call in the message of a single choice. The arguments are passed as raw text, so a case
// can also supply JSON that is not an object.
agent::event::Event CallEvent(std::string name, std::string args, std::string id = "call-1") {
  am::Response r;
  r.object = std::string(am::kObjectChatCompletion);
  am::Choice c;
  c.message.tool_calls.push_back(testkit::Call(std::move(id), std::move(name), std::move(args)));
  r.choices.push_back(c);
  agent::event::Event ev;
  ev.response = r;
  return ev;
}

TEST(GatewayProgress, ToolCallNotes) {
  struct Case {
    std::string tool, args;
    std::string stage, summary, detail;
  };
  const std::string jwt = "eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJlMTIz";  // 40 bytes, three parts
  // Guards the fixture: with fewer than 32 bytes it would not be taken for a token, and the cases
  // built on it would fail for an unrelated reason.
  ASSERT_EQ(jwt.size(), 40u);
  // Each row gives the tool, its arguments, then the expected stage, summary and detail. Summary
  // and detail are derived separately, so they can differ: a page given as a string leaves
  // "Reading document" but empties the detail, and bash -lc "cat /etc/hosts" is judged by the
  // inner cat. The 97-letter query is one over the token limit.
  const std::vector<Case> cases{
      {"exec_command", R"({"command":"cd repo && FOO=1 pytest -k smoke"})", "running_tool", "Running pytest",
       "pytest -k smoke"},
      {"exec_command", R"({"command":"git commit -m fix --password hunter2"})", "running_tool",
       "Running git command", "git commit -m fix"},
      {"exec_command", R"({"command":"curl -s authorization: Bearer abc https://api.example.com/v1/x?k=1"})",
       "running_tool", "Running local tool", "curl -s api.example.com/v1/x"},
      {"exec_command", R"({"command":"bash -lc \"cat /etc/hosts\""})", "running_tool", "Inspecting workspace",
       "cat etc/hosts"},
      {"exec_command", R"({"command":"sh script.sh"})", "running_tool", "Running local tool", ""},
      {"exec_command", R"({"command":"npm test"})", "running_tool", "Running npm test", "npm test"},
      {"exec_command", R"({"command":"yarn run test"})", "running_tool", "Running npm test", "yarn run test"},
      {"exec_command", R"({"command":"git status"})", "running_tool", "Running git command", "git status"},
      {"exec_command", R"({"command":"ls -la"})", "running_tool", "Inspecting workspace", "ls"},
      {"exec_command", R"({"command":"python -m pytest tests/unit"})", "running_tool", "Running pytest",
       "pytest tests/unit"},
      {"exec_command", R"({"command":"for f in *; do echo $f; done"})", "running_tool", "Running local tool",
       "shell loop"},
      {"exec_command", R"({"command":"deploy --api-key xyz --api-key=abc prod"})", "running_tool",
       "Running local tool", "deploy"},
      {"exec_command", R"({"command":"curl )" + jwt + R"("})", "running_tool", "Running local tool", "curl"},
      {"exec_command", R"({"command":"lsblk"})", "running_tool", "Inspecting workspace", "lsblk"},
      {"exec_command", R"({"command":7})", "running_tool", "Running local tool", ""},
      {"read_spreadsheet", R"({"start_row":5,"end_row":3})", "reading_spreadsheet", "Reading spreadsheet from row 5",
       "row 5"},
      {"read_spreadsheet", R"({"row":2,"start_row":5,"end_row":3})", "reading_spreadsheet",
       "Reading spreadsheet row 2", "row 2"},
      {"read_spreadsheet", R"({"path":"a.xlsx","sheet":"Q1","start_row":2,"end_row":9})", "reading_spreadsheet",
       "Reading spreadsheet rows 2-9", "a.xlsx sheet Q1 rows 2-9"},
      {"read_document", R"({"path":"C:\\work\\docs\\plans\\report.md","page":3})", "reading_document",
       "Reading document page 3", ".../docs/plans/report.md page 3"},
      {"read_document", R"({"path":"docs/plans/report.md","page":"3"})", "reading_document", "Reading document", ""},
      {"fs_read_file", R"({"path":"docs/plans/report.md"})", "running_tool", "Running local tool",
       "docs/plans/report.md"},
      {"fs_read_file", R"({"file_name":"a,b.txt"})", "running_tool", "Running local tool", ""},
      {"fs_search", R"({"pattern":"Отчёт_2024"})", "running_tool", "Running local tool", "Отчёт_2024"},
      {"fs_search", R"({"query":")" + std::string(97, 'q') + R"("})", "running_tool", "Running local tool", ""},
      {"browser", R"({"url":"https://user:pw@example.com/docs/page?token=s3cret#top","id":"id42"})", "running_tool",
       "Running local tool", "example.com/docs/page id42"},
      {"browser", R"({"id":")" + jwt + R"(","api_key":"k","name":"n1","title":"t1"})", "running_tool",
       "Running local tool", "n1 t1"},
      {"browser", R"({"urls":["http://a.example/x","http://a.example/x"],"job_id":"j9"})", "running_tool",
       "Running local tool", "a.example/x job j9"},
      {"browser", R"([1,2])", "running_tool", "Running local tool", ""},
  };
  for (const auto& tc : cases) {
    auto note = progressUpdateFromRunnerEvent(CallEvent(tc.tool, tc.args));
    // Stops the test here, since the lines below dereference the note. The arguments are printed
    // to identify the failing row.
    ASSERT_TRUE(note) << tc.args;
    EXPECT_EQ(note->stage, tc.stage) << tc.args;
    EXPECT_EQ(note->summary, tc.summary) << tc.args;
    EXPECT_EQ(note->toolDetail, tc.detail) << tc.args;
    EXPECT_EQ(note->toolName, tc.tool);
    EXPECT_EQ(note->toolCallID, "call-1");
    EXPECT_EQ(note->toolStatus, "running");
  }
  // A name of blanks only is empty after trimming, so no note is made.
  EXPECT_FALSE(progressUpdateFromRunnerEvent(CallEvent("  ", "{}")));
}

TEST(GatewayProgress, ToolAnswersAndOtherEvents) {
  am::Response r;
  r.object = std::string(agent::event::kObjectToolResponse);
  am::Choice c;
  c.message.role = "tool";
  // The spaces check that the name is trimmed before it enters the note.
  c.message.tool_name = " read_document ";
  c.message.tool_id = "call-7";
  r.choices.push_back(c);
  agent::event::Event ev;
  ev.response = r;
  auto done = progressUpdateFromRunnerEvent(ev);
  ASSERT_TRUE(done);
  // Compares the whole struct, so toolDetail, which is not listed, must be empty.
  EXPECT_EQ(*done, (progressUpdate{.stage = "summarizing",
                                   .summary = "Preparing final answer",
                                   .toolName = "read_document",
                                   .toolCallID = "call-7",
                                   .toolStatus = "completed"}));
  // The choice still holds the name and id; the partial flag alone must keep them out of the note.
  ev.response->is_partial = true;
  EXPECT_EQ(*progressUpdateFromRunnerEvent(ev),
            (progressUpdate{.stage = "summarizing", .summary = "Preparing final answer"}));
  // With the chat object and no tool calls the event is neither a call nor an answer.
  ev.response->object = std::string(am::kObjectChatCompletion);
  EXPECT_FALSE(progressUpdateFromRunnerEvent(ev));
  // A default event carries no response, which must be handled before any field is read.
  EXPECT_FALSE(progressUpdateFromRunnerEvent(agent::event::Event{}));
}

TEST(GatewayProgress, SafeForms) {
  EXPECT_EQ(safePathDetail("docs/plans/report.md"), "docs/plans/report.md");
  // Four elements remain after resolving (a, c, d, e), so the first gives way to "...".
  EXPECT_EQ(safePathDetail("/a/b/../c/./d//e"), ".../c/d/e");
  // Three elements remain, which is the most that is shown in full.
  EXPECT_EQ(safePathDetail("/a/b/../c//d"), "a/c/d");
  EXPECT_EQ(safePathDetail("./..."), "./...");
  EXPECT_EQ(safePathDetail(".."), "..");
  // A root alone has no elements to show.
  EXPECT_EQ(safePathDetail("/"), "");
  // The quotes must go first, or the prefix would not stand at the start of the text.
  EXPECT_EQ(safePathDetail("'sk-abc/def'"), "");
  EXPECT_EQ(safeURLDetail("https://example.com"), "example.com");
  EXPECT_EQ(safeURLDetail("http://localhost:8080/"), "localhost:8080");
  // Covers each listed prefix, one of them in capitals, the word bearer, and a three-part token of
  // 36 bytes.
  for (const char* v : {"sk-live", "GHP_abc", "glpt_x", "Bearer x", "aaaaaaaa.bbbbbbbb.cccccccccccccccccc"}) {
    EXPECT_TRUE(looksSensitiveValue(v)) << v;
  }
  // Three parts of 8 letters and two dots make 26 bytes, under the minimum of 32.
  EXPECT_FALSE(looksLikeJWT("aaaaaaaa.bbbbbbbb.cccccccc"));  // too short
  // At 35 bytes this is long enough, so it is the fourth part that rules it out.
  EXPECT_FALSE(looksLikeJWT("aaaaaaaa.bbbbbbbb.cccccccc.dddddddd"));
  for (const char* k : {"X-Api-Key", "access_token", "Cookie", "ssh_key"}) EXPECT_TRUE(isSensitiveToolArgKey(k)) << k;
  // These end in "key" or hold none of the listed words; without an underscore before "key" they
  // must pass.
  for (const char* k : {"key", "path", "monkey"}) EXPECT_FALSE(isSensitiveToolArgKey(k)) << k;
  // The dash in the name is turned into an underscore, and "secret" is found inside it.
  EXPECT_TRUE(looksSensitiveCommandArg("--client-secret=x"));
  EXPECT_FALSE(looksSensitiveCommandArg("--color=auto"));
  // Shows that || leaves no empty segment, that a quoted semicolon does not cut, and that a single
  // & stays in its segment.
  EXPECT_EQ(splitShellSegments("a || b; 'c;d' & e\nf"), (std::vector<std::string>{"a", "b", "'c;d' & e", "f"}));
  // Covers a quoted space, an escaped space outside quotes, and a backslash that also escapes
  // within single quotes.
  EXPECT_EQ(shellFields(R"(echo "a b" c\ d 'e\'f')"), (std::vector<std::string>{"echo", "a b", "c d", "e'f"}));
}

}  // namespace
}  // namespace brindell::service::work::gateway
