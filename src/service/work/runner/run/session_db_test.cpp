/*
 * Exercises the session store on real SQLite files in temporary folders, and the summarizer with
 * scripted models. The store tests cover the refused roots, a junk file in the database's place,
 * and two handles writing one session from two threads. The summarizer test needs no database: it
 * passes contexts with and without an invocation and tells from the reply text which model was
 * asked.
 */
#include "service/work/runner/run/session_db.h"

#include "agent/agent/invocation.h"
#include "base/file.h"
#include "db/db.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using agent::event::Event;
using testkit::ScriptedModel;

// Any role but "user" is built as a chat completion written by "agent", so "assistant" events look
// like model replies and "user" ones do not.
Event Said(const std::string& role, const std::string& text) {
  agent::model::Response r;
  r.object = role == "user" ? "" : "chat.completion";
  agent::model::Choice c;
  c.message = {.role = role, .content = text};
  r.choices.push_back(c);
  return agent::event::New("inv", role == "user" ? "user" : "agent", r);
}

TEST(WorkSessionDBTest, RootErrors) {
  auto blank = newWorkSQLiteSessionService("  ", nullptr);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "work data directory is required");
  testkit::TempDir dir;
  // A plain file stands where the store folder should go, so the folder cannot be made and the
  // call fails past the blank-root check.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "work-store", "not a folder"));
  auto blocked = newWorkSQLiteSessionService(dir.str(), nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("work session data dir: ")) << blocked.error().message();
}

TEST(WorkSessionDBTest, AFileThatIsNotADatabaseIsSetAsideAndAFreshOneOpens) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "work-store" / kWorkSessionDBFile;
  fs::create_directories(file.parent_path());
  const std::string junk = "what a save_file left here\n";
  ASSERT_TRUE(base::WriteFileAtomic(file, junk));
  auto opened = newWorkSQLiteSessionService(dir.str(), nullptr);
  ASSERT_TRUE(opened) << opened.error().message();
  const agent::session::Key key{"work", "user", "thread"};
  // Creating a session shows that the replacement has a working schema, beyond merely opening.
  EXPECT_TRUE(opened->service->CreateSession(base::Context(), key, {}));
  ASSERT_TRUE(opened->close());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    // The ".bad-" in the prefix keeps the fresh database out of the count. The junk had no log
    // beside it, so exactly one match is expected.
    if (e.path().filename().string().starts_with(std::string(kWorkSessionDBFile) + ".bad-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(base::ReadFile(aside[0]).value_or(""), junk);
}

// A retired and a new runner write the one file at once: with the busy
// timeout neither write fails, and every event of the session reads back
// after reopening, however many there are.
TEST(WorkSessionDBTest, TwoHandlesWriteOneSessionAtOnceAndEverythingReadsBack) {
  testkit::TempDir dir;
  const agent::session::Key key{"work", "user", "thread"};
  constexpr int kPerWriter = 520;
  std::vector<workSQLiteSessions> handles;
  for (int i = 0; i < 2; ++i) {
    // Both handles are opened one after the other on the same root before anything is written, so
    // the threads compete only in their session calls.
    auto opened = newWorkSQLiteSessionService(dir.str(), nullptr);
    ASSERT_TRUE(opened) << opened.error().message();
    handles.push_back(*opened);
  }
  auto created = handles[0].service->CreateSession(base::Context(), key, {});
  ASSERT_TRUE(created);
  std::vector<std::string> errors(2);
  {
    // The jthreads join when this block ends, so errors is read only after both writers have
    // finished.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
      // w is copied because the loop variable changes while the thread runs. Each thread uses only
      // its own handle and its own slot of errors, so no lock is needed.
      writers.emplace_back([&, w] {
        auto s = handles[w].service->GetSession(base::Context(), key);
        if (!s || !*s) {
          errors[w] = "no session";
          return;
        }
        // A writer stops at its first failed append, and the slot keeps that message for the
        // comparison below.
        for (int i = 0; i < kPerWriter && errors[w].empty(); ++i) {
          auto st = handles[w].service->AppendEvent(base::Context(), **s, Said("user", "m" + std::to_string(i)));
          if (!st) errors[w] = st.error().message();
        }
      });
    }
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  // WAL mode is stored in the database file itself, so a separate plain connection can read what
  // the service's handles set.
  auto mode = db::Database::Open((dir.path() / "work-store" / kWorkSessionDBFile).string());
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)->Query("PRAGMA journal_mode")->at(0).Text(0), "wal");
  ASSERT_TRUE((*mode)->Close());
  for (auto& h : handles) ASSERT_TRUE(h.close());

  auto reopened = newWorkSQLiteSessionService(dir.str(), nullptr);
  ASSERT_TRUE(reopened);
  auto s = reopened->service->GetSession(base::Context(), key);
  ASSERT_TRUE(s && *s);
  // Two writers with 520 events each must give 1040, which also shows that reading back is not cut
  // to a recent part.
  EXPECT_EQ((*s)->Events().size(), 2u * kPerWriter);
  ASSERT_TRUE(reopened->service->DeleteSession(base::Context(), key));
  // The row may remain after a soft delete, but a lookup has to come back without a session.
  EXPECT_FALSE(*reopened->service->GetSession(base::Context(), key));
  ASSERT_TRUE(reopened->close());
}

TEST(WorkSessionDBTest, TheSummarizerTakesTheRunsUnwrappedModelElseTheDefault) {
  std::vector<Event> history;
  for (int i = 0; i < 5; ++i) {
    history.push_back(Said("user", "question " + std::to_string(i)));
    history.push_back(Said("assistant", "answer " + std::to_string(i)));
  }
  auto run_model = std::make_shared<ScriptedModel>();  // the scheduled wrapper: never asked itself
  auto unwrapped = std::make_shared<ScriptedModel>();
  unwrapped->ThenText("the run's summary");
  auto fallback = std::make_shared<ScriptedModel>();
  fallback->ThenText("the default summary");
  auto summarizer = newWorkSessionSummarizer(fallback, [&](std::shared_ptr<agent::model::Model> m) {
    // Only the run's model is swapped; another model would pass through unchanged.
    return m == run_model ? std::shared_ptr<agent::model::Model>(unwrapped) : m;
  });

  // The ten events have user messages at indexes 0, 2, 4, 6 and 8. The fourth-last is at index 2,
  // so only events 0 and 1 may be summarized.
  EXPECT_EQ(summarizer->SummarizableCount(history), 2u) << "the fourth-last user message onwards stays";
  // Six events leave user messages at 0, 2 and 4, fewer than the four that are kept.
  history.resize(6);
  EXPECT_EQ(summarizer->SummarizableCount(history), 0u) << "three user messages are all recent";

  auto inv = std::make_shared<agent::agent::Invocation>();
  inv->run_options.model = run_model;
  auto in_run = agent::agent::WithInvocation(base::Context(), inv);
  auto got = summarizer->Summarize(in_run, "", history);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "the run's summary");
  EXPECT_TRUE(run_model->Requests().empty());
  // The same summarizer without an invocation turns to the default, so nothing of the previous
  // run's model was remembered.
  got = summarizer->Summarize(base::Context(), "", history);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "the default summary");

  // With neither a default model nor an unwrapper, the answer is "do not summarize", and a forced
  // Summarize still succeeds with an empty value.
  auto none = newWorkSessionSummarizer(nullptr, {});
  EXPECT_FALSE(none->ShouldSummarize(base::Context(), history));
  auto nothing = none->Summarize(base::Context(), "", history);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

}  // namespace
}  // namespace brindell::service::work
