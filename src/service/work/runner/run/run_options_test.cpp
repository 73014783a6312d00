/*
 * Checks the run-option resolver and its helper functions through what they leave behind: folded
 * run options, stored session state, log lines and folders on disk. A shared fixture wires one
 * resolver to an in-memory session store, a model list, a refresh callback and a wrapper, and the
 * callbacks write to fixture members that the tests then read. Most tests walk a table of cases,
 * sending each input through the resolver or straight into one helper. A blank thread id in a case
 * keeps session storage and the working folder out of the result, so only the option under test
 * shows.
 */
#include "service/work/runner/run/run_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent/invocation.h"
#include "agent/session/sqlite/sqlite.h"
#include "base/text/text.h"
#include "db/db.h"
#include "logger/logger.h"
#include "service/work/runner/run/test_util.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work {
namespace {

namespace agui = agent::agui;
namespace am = agent::model;
using base::Json;
using ::testing::HasSubstr;

using testutil::WorkLogCapture;

agui::Message UserText(std::string text) { return {.role = "user", .text = std::move(text)}; }

// Fixture whose resolver callbacks capture `this`, so the counters, the recorded models and the
// resolver belong to one test object. The model list is built by its member initializer, before
// SetUp registers two models that differ in provider: "brindell" counts as local and goes through
// the wrapper, while "openai-compatible" does not. Session lookups use the same "Brindell" and
// "local-1" pair the resolver is given, so changing the user id in one place means changing it in
// the lookups too.
class WorkRunOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(models_->AddOrReplaceBrindellModel(
        {.Name = "Qwen3-8B-Q4_K_M", .Provider = "brindell", .BaseURL = "http://127.0.0.1:9/v1"}));
    ASSERT_TRUE(models_->AddOrReplaceBrindellModel(
        {.Name = "cloud-chat", .Provider = "openai-compatible", .BaseURL = "http://127.0.0.1:9/v1"}));
    auto database = db::Database::Open(":memory:");
    ASSERT_TRUE(database);
    auto sessions = agent::session::NewSQLiteService(*database);
    ASSERT_TRUE(sessions);
    sessions_ = *sessions;
    resolver_ = newWorkAGUIRunOptionResolver({
        .models = models_,
        .refresh_models =
            [this](const base::Context&) {
              // Counting here lets a test tell a name found at the first look (0) from one that
              // needed the second (1).
              ++refreshes_;
              // The refresh finds a model installed since the list was last synced.
              (void)models_->AddOrReplaceBrindellModel(
                  {.Name = "fresh-local", .Provider = "brindell", .BaseURL = "http://127.0.0.1:9/v1"});
            },
        .session_service = sessions_,
        .user_id = "local-1",
        .wrap_local = [this](std::shared_ptr<am::Model> m) -> std::shared_ptr<am::Model> {
          // Records what was handed in but gives back the same stand-alone model each time, so
          // pointer comparison shows whether the run uses the wrapper's result or the model from
          // the list.
          wrapped_.push_back(m);
          return scheduled_;
        },
    });
  }

  // Runs the fixture's resolver and folds the option list into one RunOptions. Folding hides how
  // many options there were, so the size is copied out first when count is given. EXPECT_TRUE does
  // not stop the test, which is why a failed result returns early instead of being dereferenced.
  agent::agent::RunOptions Resolve(const agui::RunAgentInput& in, std::size_t* count = nullptr) {
    auto options = resolver_(base::Context(), in);
    EXPECT_TRUE(options);
    if (!options) return {};
    if (count != nullptr) *count = options->size();
    return agent::agent::ApplyRunOptions(*options);
  }

  // Reads the stored state of a thread under its exact, already trimmed id. A missing session
  // fails the test and gives an empty map; use SessionExists where absence is the expected
  // outcome.
  agent::session::StateMap SessionState(const std::string& thread) {
    auto s = sessions_->GetSession(base::Context(), {"Brindell", "local-1", thread});
    EXPECT_TRUE(s);
    if (!s || *s == nullptr) return {};
    return (*s)->State();
  }

  // Records no test failure itself, so it can back an EXPECT_FALSE; a lookup error and a null
  // session both count as absent.
  bool SessionExists(const std::string& thread) {
    auto s = sessions_->GetSession(base::Context(), {"Brindell", "local-1", thread});
    return s && *s != nullptr;
  }

  testkit::TempDir dir_;
  std::shared_ptr<agent::models::AgentModelList> models_ = std::make_shared<agent::models::AgentModelList>();
  std::shared_ptr<agent::session::SQLiteService> sessions_;
  std::shared_ptr<am::Model> scheduled_ = std::make_shared<testkit::ScriptedModel>("scheduled");
  std::vector<std::shared_ptr<am::Model>> wrapped_;
  int refreshes_ = 0;
  agui::RunOptionResolver resolver_;
};

TEST_F(WorkRunOptionsTest, StateThatIsNoObjectGivesNothing) {
  // The array and the text both carry a known model name, so an empty result shows that the shape
  // of the state is judged before its content.
  for (const Json& state : {Json(nullptr), Json::array({{{"model", "cloud-chat"}}}), Json("cloud-chat")}) {
    agui::RunAgentInput in{.thread_id = "t0", .run_id = "r0", .state = state, .messages = {UserText("hello")}};
    auto options = resolver_(base::Context(), in);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->empty()) << state.dump();
  }
  // The thread id and user are valid here, so the missing session shows that metadata is not
  // stored for such a state either.
  EXPECT_FALSE(SessionExists("t0"));
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(WorkRunOptionsTest, RuntimeStateAndSessionMetadata) {
  // 85 code points once its blanks are collapsed, most of them three bytes long.
  std::string long_text = "  第一二  行\n\n\t";
  // The collapsed text is 5 code points ("第一二 行") plus 40 times " 字", which makes 5 + 80 = 85,
  // enough to pass the 80-code-point title limit. The three-byte characters would expose a cut
  // made by bytes.
  for (int i = 0; i < 40; ++i) long_text += "字 ";
  agui::RunAgentInput in{
      .thread_id = " t1 ",
      .run_id = " run-7 ",
      .state = {{"workspace_root", dir_.str()},
                {"local_images", {"a.png"}},
                {"local_documents", nullptr},
                {"extra", {{"k", 1}}}},
      .messages = {UserText("older"),
                   UserText(long_text),
                   {.role = "assistant", .text = "ok"},
                   {.role = "USER", .parts = {{.type = "text", .text = "parts are passed over"}}}},
  };
  // The newest message has role "USER" but only parts, and the one before it is the assistant's,
  // so the title must come from long_text.
  auto o = Resolve(in);
  // The conversation works in the workspace itself.
  const std::string session_dir = dir_.str();
  // Runtime state keeps every incoming key, including the null and the unknown "extra", and keeps
  // the run id with its blanks.
  EXPECT_EQ(Json(o.runtime_state), Json({{"workspace_root", dir_.str()},
                                         {"local_images", {"a.png"}},
                                         {"local_documents", nullptr},
                                         {"extra", {{"k", 1}}},
                                         {"work.run_purpose", "interactive"},
                                         {"work.last_run_id", " run-7 "},
                                         {"work_session_dir", session_dir}}));

  auto state = SessionState("t1");
  std::string title = "第一二 行";
  // 5 code points plus 37 times 2 give 79, and the blank added below is the 80th. The title is cut
  // after collapsing and not trimmed again, so it ends in a blank.
  for (int i = 0; i < 37; ++i) title += " 字";
  title += " ";  // the 80th code point
  ASSERT_EQ(base::RuneCount(title), 80u);
  // Unlike the runtime state, the session holds the trimmed run id and leaves out both the null
  // "local_documents" and "extra".
  EXPECT_EQ(Json(state), Json({{"workspace_root", dir_.str()},
                               {"local_images", {"a.png"}},
                               {"work.title", title},
                               {"work.last_run_id", "run-7"}}));
  // A later run updates what it names and keeps the rest.
  Resolve({.thread_id = "t1", .run_id = "run-8", .state = Json::object(), .messages = {UserText(" next ")}});
  state = SessionState("t1");
  EXPECT_EQ(state["work.title"], "next");
  EXPECT_EQ(state["work.last_run_id"], "run-8");
  EXPECT_EQ(state["workspace_root"], dir_.str());
}

TEST_F(WorkRunOptionsTest, NoMetadataWithoutThreadOrUser) {
  Resolve({.thread_id = "  ", .run_id = "r", .state = {{"workspace_root", dir_.str()}}});
  // The user id is set but blank. Leaving it unset would instead fall back to the local work user
  // id, and the case would no longer test a missing user.
  auto no_user = newWorkAGUIRunOptionResolver({.session_service = sessions_, .user_id = " "});
  ASSERT_TRUE(no_user(base::Context(), {.thread_id = "t9", .run_id = "r", .state = Json::object()}));
  EXPECT_FALSE(SessionExists("t9"));
  EXPECT_FALSE(SessionExists(""));
}

TEST_F(WorkRunOptionsTest, ReasoningPassThrough) {
  // In "effort" mode a field appears only when reasoning_enabled is the boolean true and mode and
  // effort match exactly: "HIGH", " effort" and the text "true" each give nothing. In "thinking"
  // mode the switch itself is sent even when false, but then thinking_tokens is dropped. A bad
  // optional value (-1, 1.5, "2048", "yes") loses only its own field, not the rest.
  struct Case {
    Json pass_through;
    Json want;  // the extra fields; null for no option
  } cases[] = {
      {{{"reasoning_mode", "effort"}, {"reasoning_enabled", false}, {"reasoning_effort", "high"}}, nullptr},
      {{{"reasoning_mode", "effort"}, {"reasoning_enabled", true}, {"reasoning_effort", "high"}},
       {{"reasoning_effort", "high"}}},
      {{{"reasoning_mode", "effort"}, {"reasoning_enabled", true}, {"reasoning_effort", "HIGH"}}, nullptr},
      {{{"reasoning_mode", " effort"}, {"reasoning_enabled", true}, {"reasoning_effort", "low"}}, nullptr},
      {{{"reasoning_mode", "effort"}, {"reasoning_enabled", "true"}, {"reasoning_effort", "low"}}, nullptr},
      {{{"reasoning_mode", "thinking"}, {"reasoning_enabled", false}, {"thinking_tokens", 2048}},
       {{"thinking_enabled", false}}},
      {{{"reasoning_mode", "thinking"},
        {"reasoning_enabled", true},
        {"reasoning_effort", "medium"},
        {"preserve_thinking", true},
        {"thinking_tokens", 2048.0}},
       {{"thinking_enabled", true},
        {"reasoning_effort", "medium"},
        {"preserve_thinking", true},
        {"thinking_tokens", 2048}}},
      {{{"reasoning_mode", "thinking"}, {"reasoning_enabled", true}, {"thinking_tokens", -1}},
       {{"thinking_enabled", true}}},
      {{{"reasoning_mode", "thinking"}, {"reasoning_enabled", true}, {"thinking_tokens", 1.5}},
       {{"thinking_enabled", true}}},
      {{{"reasoning_mode", "thinking"}, {"reasoning_enabled", true}, {"thinking_tokens", "2048"}},
       {{"thinking_enabled", true}}},
      {{{"reasoning_mode", "thinking"}, {"reasoning_enabled", true}, {"preserve_thinking", "yes"}},
       {{"thinking_enabled", true}}},
      {{{"reasoning_mode", "other"}, {"reasoning_enabled", true}, {"reasoning_effort", "high"}}, nullptr},
      {Json::array(), nullptr},
  };
  for (const auto& c : cases) {
    std::size_t count = 0;
    auto o = Resolve({.thread_id = "", .run_id = "r", .state = {{"pass_through", c.pass_through}}}, &count);
    EXPECT_EQ(o.extra_fields, c.want) << c.pass_through.dump();
    // One option is the runtime state, which is present for every object state; the second is the
    // reasoning fields. Counting catches an empty reasoning option that the folded result might
    // hide.
    EXPECT_EQ(count, c.want.is_null() ? 1u : 2u) << c.pass_through.dump();
  }
}

TEST_F(WorkRunOptionsTest, NonNegativeIntegers) {
  // The limits sit around the signed 64-bit maximum: 9223372036854775807 fits, while
  // 18446744073709551615 and the whole-valued 1e300 are too large and give none rather than
  // wrapping. -0.0 counts as 0, and true is not taken as 1.
  struct Case {
    Json value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {0, 0},
      {2048, 2048},
      {std::uint64_t{18446744073709551615ULL}, std::nullopt},
      {std::uint64_t{9223372036854775807ULL}, 9223372036854775807LL},
      {2048.0, 2048},
      {-0.0, 0},
      {1.5, std::nullopt},
      {-1, std::nullopt},
      {-2.0, std::nullopt},
      {1e300, std::nullopt},
      {"2048", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nonNegativeIntFromAny(c.value), c.want) << c.value.dump();
}

TEST_F(WorkRunOptionsTest, ModelOfTheRun) {
  // Both pointers are taken before the loop, because the cases compare object identity rather than
  // names.
  const auto local = models_->GetModelByName("Qwen3-8B-Q4_K_M")->Model;
  const auto remote = models_->GetModelByName("cloud-chat")->Model;
  struct Case {
    Json model;
    std::shared_ptr<am::Model> want;  // null: no model option
    std::size_t wraps;
    int refreshes;
  } cases[] = {
      {" cloud-chat ", remote, 0, 0}, {"Qwen3-8B-Q4_K_M", scheduled_, 1, 0},
      {"qwen3-8b", scheduled_, 1, 0},                                     // by alias
      {"ghost", nullptr, 0, 1},       {"fresh-local", scheduled_, 1, 1},  // found by the refresh
      {"   ", nullptr, 0, 0},         {7, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    WorkLogCapture logs;
    wrapped_.clear();
    refreshes_ = 0;
    // Each case must start with this name unknown. The "ghost" case triggers a refresh that
    // installs "fresh-local", so without the delete the following case would find it at once and
    // count 0 refreshes instead of 1.
    models_->DeleteBrindellModelByName("fresh-local");
    auto o = Resolve({.thread_id = "", .run_id = "r", .state = {{"model", c.model}}});
    EXPECT_EQ(o.model, c.want) << c.model.dump();
    EXPECT_EQ(wrapped_.size(), c.wraps) << c.model.dump();
    // "fresh-local" is left out because its model object is made by the refresh and is not the one
    // held in `local`.
    if (c.wraps == 1 && c.model != "fresh-local") {
      EXPECT_EQ(wrapped_.front(), local) << c.model.dump();
    }
    EXPECT_EQ(refreshes_, c.refreshes) << c.model.dump();
    const auto lines = logs.Lines();
    const bool warned =
        std::count(lines.begin(), lines.end(), "WARN work: model \"ghost\" not found, will use agent default") == 1;
    // A name found only after the refresh must not warn; the warning belongs to a failed second
    // look. Blank and non-text values neither refresh nor warn.
    EXPECT_EQ(warned, c.model == "ghost") << c.model.dump();
  }
  // Without a wrapper a local model is used as it is.
  auto plain = newWorkAGUIRunOptionResolver({.models = models_, .user_id = "local-1"});
  auto options = plain(base::Context(), {.run_id = "r", .state = {{"model", "Qwen3-8B-Q4_K_M"}}});
  ASSERT_TRUE(options);
  EXPECT_EQ(agent::agent::ApplyRunOptions(*options).model, local);
}

TEST_F(WorkRunOptionsTest, WorkingFolder) {
  const std::filesystem::path root = dir_.path() / "ws";
  std::filesystem::create_directories(root / "elsewhere");
  // Named like the folder of thread "linked", but a link into another directory, to show that such
  // an entry falls back to the workspace root.
  std::filesystem::create_directory_symlink(root / "elsewhere", root / "sess-linked");
  // A conversation's folder that an earlier build made.
  std::filesystem::create_directory(root / "sess-again");
  // The folder is the workspace root unless a real directory "sess-" plus the thread id already
  // exists in it: "again" gives root/sess-again. Blank or non-text roots, blank threads and
  // threads holding a slash or backslash give no folder silently; a missing or relative root also
  // gives none, but warns.
  struct Case {
    std::string thread;
    Json workspace_root;
    std::string want;  // the folder; "" for none
    bool warned;
  } cases[] = {
      {" t1 ", root.string(), root.string(), false},
      {"t1", " " + root.string() + "/ ", root.string(), false},
      {"again", root.string(), (root / "sess-again").string(), false},
      {"linked", root.string(), root.string(), false},  // a link is not followed
      {"t2", "   ", "", false},
      {"t2", 42, "", false},
      {"  ", root.string(), "", false},
      {"a/b", root.string(), "", false},
      {"a\\b", root.string(), "", false},
      {"t3", (root / "missing").string(), "", true},
      {"t3", "relative/ws", "", true},
  };
  for (const auto& c : cases) {
    WorkLogCapture logs;
    auto o = Resolve({.thread_id = c.thread, .run_id = "r", .state = {{"workspace_root", c.workspace_root}}});
    auto it = o.runtime_state.find("work_session_dir");
    // Folder key and context message go together: either both are present or neither is.
    if (c.want.empty()) {
      EXPECT_EQ(it, o.runtime_state.end()) << c.thread;
      EXPECT_TRUE(o.late_context_messages.empty()) << c.thread;
    } else {
      ASSERT_NE(it, o.runtime_state.end()) << c.thread;
      EXPECT_EQ(it->second, c.want);
      ASSERT_EQ(o.late_context_messages.size(), 1u);
      EXPECT_EQ(o.late_context_messages[0].role, "user");
      EXPECT_EQ(o.late_context_messages[0].content,
                "The working directory for this conversation is: `" + c.want +
                    "`\nPrefer this directory for generated files, and give it as workdir to commands that should "
                    "run here. Commands run in a sandbox and can write only where the exec_command description "
                    "says; when this directory is not one of those places, write into the workspace instead and "
                    "tell the user where the files are. Use explicit absolute paths directly when the user asks "
                    "for a location outside this directory.");
    }
    bool warned = false;
    for (const auto& line : logs.Lines()) warned |= line.starts_with("WARN work: session dir in ");
    EXPECT_EQ(warned, c.warned) << c.thread;
  }
  // Nothing is made in the person's folder, and the workspace root itself is never made.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(root)) entries.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"elsewhere", "sess-again", "sess-linked"}));
  // An empty link target shows that nothing was written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(root / "elsewhere"));
}

TEST_F(WorkRunOptionsTest, LocalDocuments) {
  const std::string mineru =
      "Load brindell-document and use MinerU for this file type; do not call read_document first.";
  const std::string sheet = "Use read_spreadsheet for this file type.";
  const std::string reader =
      "Use read_document for this file type; load brindell-document if structured parsing is needed.";
  // The name falls back from "name" to the last part of the path, then of md_path, then to
  // "document". With both given, host_ref wins over md_path as file_ref. The instruction ignores
  // case, and the MIME type can decide alone: data.bin with an Excel type gets the spreadsheet
  // text, and out.md with "Image/PNG" the MinerU one. The dot in "/data/table.v1/sheet" belongs to
  // a folder and is no extension.
  struct Case {
    Json ref;
    std::string want;  // the message; "" when the reference gives none
  } cases[] = {
      {{{"path", " C:\\docs\\report.PDF "}},
       R"(Local file "report.PDF" is attached by reference. path="C:/docs/report.PDF" file_ref="C:/docs/report.PDF" mime_type="". )" +
           mineru},
      {{{"document_cache_id", " doc-42 "}},
       R"(Local file "document" is attached by reference. path="" file_ref="doc-42" mime_type="". )" + reader},
      {{{"asset_dir", "/tmp/assets"}}, ""},
      {{{"path", "/home/u/in/data.bin"}, {"name", "data.bin"}, {"mime_type", "application/vnd.ms-excel"}},
       R"(Local file "data.bin" is attached by reference. path="/home/u/in/data.bin" file_ref="/home/u/in/data.bin" mime_type="application/vnd.ms-excel". )" +
           sheet},
      {{{"md_path", "/cache/x/../out.md"}, {"host_ref", "upload://7"}, {"name", "Notes \"v2\".DOCX"}},
       R"(Local file "Notes \"v2\".DOCX" is attached by reference. path="" file_ref="upload://7" mime_type="". )" +
           reader},
      {{{"md_path", "/cache/x/../out.md"}, {"mime_type", "Image/PNG"}},
       R"(Local file "out.md" is attached by reference. path="" file_ref="/cache/out.md" mime_type="Image/PNG". )" +
           mineru},
      {{{"path", "/data/table.v1/sheet"}, {"size", 12}},
       R"(Local file "sheet" is attached by reference. path="/data/table.v1/sheet" file_ref="/data/table.v1/sheet" mime_type="". )" +
           reader},
      {{{"path", "/data/report.csv"}, {"size", 12.0}},
       R"(Local file "report.csv" is attached by reference. path="/data/report.csv" file_ref="/data/report.csv" mime_type="". )" +
           sheet},
      {{{"path", "."}, {"host_ref", " "}}, ""},
  };
  for (const auto& c : cases) {
    auto messages = localDocumentContextMessages({{"local_documents", Json::array({c.ref})}});
    if (c.want.empty()) {
      EXPECT_TRUE(messages.empty()) << c.ref.dump();
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << c.ref.dump();
    EXPECT_EQ(messages[0].role, "user");
    EXPECT_EQ(messages[0].content, c.want) << c.ref.dump();
  }
  // A list that does not decode gives none at all.
  for (const Json& docs : {Json({{{"path", "/a.pdf"}}, {{"path", 7}}}), Json({{{"path", "/a.pdf"}, {"size", "12"}}}),
                           Json({{{"path", "/a.pdf"}, {"size", 1.5}}}), Json({{"path", "/a.pdf"}}), Json("/a.pdf")}) {
    EXPECT_TRUE(localDocumentContextMessages({{"local_documents", docs}}).empty()) << docs.dump();
  }
  // The document messages follow the working folder's, and the references
  // are kept in the session as sent.
  const Json docs = {{{"path", "/data/a.txt"}}, {{"asset_dir", "/x"}}, {{"host_ref", "upload://9"}}};
  auto o =
      Resolve({.thread_id = "t5", .run_id = "r", .state = {{"workspace_root", dir_.str()}, {"local_documents", docs}}});
  // One folder message plus two documents; the entry with only an asset_dir names no document and
  // adds none.
  ASSERT_EQ(o.late_context_messages.size(), 3u);
  EXPECT_THAT(o.late_context_messages[0].content, HasSubstr("The working directory for this conversation is"));
  EXPECT_THAT(o.late_context_messages[1].content, HasSubstr(R"(file_ref="/data/a.txt")"));
  EXPECT_THAT(o.late_context_messages[2].content, HasSubstr(R"(file_ref="upload://9")"));
  // The session copy still holds all three entries, including the one that produced no message.
  EXPECT_EQ(SessionState("t5")["local_documents"], docs);
}

}  // namespace
}  // namespace brindell::service::work
