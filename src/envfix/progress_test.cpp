#include "envfix/detached.h"
#include "envfix/progress.h"

#include "base/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace brindell::envfix {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakePrivateTempDir("envfix-progress-test-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Append(const fs::path& p, std::string_view text) {
    std::ofstream f(p, std::ios::app | std::ios::binary);
    f << text;
  }

  // Follows path under a generous deadline, collecting the messages.
  base::Status Follow(const fs::path& p, TerminalTest terminal, std::vector<std::string>* got,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20), ChildEnded ended = nullptr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), deadline);
    return TailJSONLUntil(
        ctx, p, terminal,
        [got](const std::string& m, const base::Json&) {
          got->push_back(m);
          return base::Ok();
        },
        ended);
  }

  fs::path dir_;
};

TEST_F(ProgressTest, WriteLineIsOneCompactLineAndDropsEmptyData) {
  std::vector<std::string> calls;
  Writer w = [&](std::string_view b) {
    calls.emplace_back(b);
    return base::Ok();
  };
  ASSERT_TRUE(WriteLine(w, "envfix.checking"));
  ASSERT_TRUE(WriteLine(w, "envfix.checking", base::Json::object()));
  ASSERT_TRUE(WriteLine(w, "envfix.downloading", base::Json{{"url", "https://x/<a>"}, {"a", 1}}));
  EXPECT_THAT(calls, ElementsAre("{\"message\":\"envfix.checking\"}\n", "{\"message\":\"envfix.checking\"}\n",
                                 "{\"message\":\"envfix.downloading\",\"data\":{\"a\":1,\"url\":\"https://x/\\u003ca\\u003e\"}}\n"));
}

TEST_F(ProgressTest, TerminalMessagesAreExact) {
  for (auto m : {"envfix.failed", "envfix.complete", "envfix.rebootRequired", "envfix.alreadySatisfied"}) {
    EXPECT_TRUE(IsTerminalMessage(m)) << m;
  }
  for (auto m : {"envfix.checking", "envfix.Complete", "envfix.complete ", "", "envfix.done"}) {
    EXPECT_FALSE(IsTerminalMessage(m)) << m;
  }
}

TEST_F(ProgressTest, FollowDeliversUpToTerminalAndSkipsBadLines) {
  fs::path p = dir_ / "a.jsonl";
  Append(p,
         "{\"message\":\"envfix.checking\"}\n"
         "not json at all\n"
         "{\"message\":\"\"}\n"
         "{\"message\":\"envfix.downloading\",\"data\":{\"url\":\"u\"}}\n"
         "{\"message\":\"envfix.complete\"}\n"
         "{\"message\":\"envfix.after\"}\n");
  std::vector<std::string> got;
  base::Json data;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
  ASSERT_TRUE(TailJSONL(ctx, p, [&](const std::string& m, const base::Json& d) {
    got.push_back(m);
    if (m == "envfix.downloading") data = d;
    return base::Ok();
  }));
  EXPECT_THAT(got, ElementsAre("envfix.checking", "envfix.downloading", "envfix.complete"));
  EXPECT_EQ(data, (base::Json{{"url", "u"}}));
}

TEST_F(ProgressTest, WithoutTerminalTestOnlyTheContextEnds) {
  fs::path p = dir_ / "b.jsonl";
  Append(p, "{\"message\":\"envfix.complete\"}\n");
  std::vector<std::string> got;
  auto s = Follow(p, nullptr, &got, std::chrono::milliseconds(300));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::kDeadlineExceededCode));
  EXPECT_THAT(got, ElementsAre("envfix.complete"));
}

TEST_F(ProgressTest, MissingFileAndHalfLinesWaitForTheWriter) {
  fs::path p = dir_ / "late.jsonl";
  std::jthread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Append(p, "{\"message\":\"envfix.chec");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Append(p, "king\"}\n{\"message\":\"envfix.failed\",\"data\":{\"error\":\"x\"}}\n");
  });
  std::vector<std::string> got;
  ASSERT_TRUE(Follow(p, IsTerminalMessage, &got));
  EXPECT_THAT(got, ElementsAre("envfix.checking", "envfix.failed"));
}

TEST_F(ProgressTest, CallbackErrorStopsTheFollow) {
  fs::path p = dir_ / "c.jsonl";
  Append(p, "{\"message\":\"a\"}\n{\"message\":\"b\"}\n");
  int calls = 0;
  auto s = TailJSONLUntil(base::Context(), p, nullptr, [&](const std::string&, const base::Json&) -> base::Status {
    ++calls;
    return base::Err("stop here");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "stop here");
  EXPECT_EQ(calls, 1);
}

TEST_F(ProgressTest, EndedChildWithoutTerminalLineFailsWithItsStatus) {
  fs::path p = dir_ / "d.jsonl";
  Append(p, "{\"message\":\"envfix.checking\"}\n{\"message\":\"envfix.downl");
  std::vector<std::string> got;
  auto s = Follow(p, IsTerminalMessage, &got, std::chrono::seconds(20),
                  [] { return std::optional<std::string>("exit status 3"); });
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("exit status 3"));
  EXPECT_THAT(got, ElementsAre("envfix.checking"));
  // A child that ends before it ever created the file ends the follow too.
  got.clear();
  s = Follow(dir_ / "never.jsonl", IsTerminalMessage, &got, std::chrono::seconds(20),
             [] { return std::optional<std::string>("exit status 1"); });
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("exit status 1"));
}

TEST_F(ProgressTest, FollowRefusesLinksAndOtherFiles) {
  fs::path target = dir_ / "target.jsonl";
  Append(target, "{\"message\":\"envfix.complete\"}\n");
  fs::create_symlink(target, dir_ / "link.jsonl");
  std::vector<std::string> got;
  EXPECT_FALSE(Follow(dir_ / "link.jsonl", IsTerminalMessage, &got));
  EXPECT_FALSE(Follow(dir_, IsTerminalMessage, &got));
  EXPECT_TRUE(got.empty());
}

TEST_F(ProgressTest, JSONLLogAppendsAndRefusesUnsafePlaces) {
  fs::path p = dir_ / "log.jsonl";
  Append(p, "{\"message\":\"first\"}\n");
  {
    auto w = OpenJSONLLog(p);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(WriteLine(*w, "second"));
  }
  EXPECT_EQ(*base::ReadFile(p), "{\"message\":\"first\"}\n{\"message\":\"second\"}\n");

  fs::create_symlink(p, dir_ / "link.jsonl");
  EXPECT_FALSE(OpenJSONLLog(dir_ / "link.jsonl"));

  fs::path open_dir = dir_ / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  auto refused = OpenJSONLLog(open_dir / "x.jsonl");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("writable by other users"));
  EXPECT_FALSE(fs::exists(open_dir / "x.jsonl"));

  auto writers = RepairWriters([](std::string_view) { return base::Ok(); }, "");
  ASSERT_TRUE(writers);
  EXPECT_EQ(writers->size(), 1u);
}

TEST_F(ProgressTest, PrivateFoldersAndFiles) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto f = CreateEmptyTempFile(dir_, "brindell-envfix-", ".jsonl");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->parent_path(), dir_);
  EXPECT_THAT(f->filename().string(), ::testing::StartsWith("brindell-envfix-"));
  ASSERT_EQ(::stat(f->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// ---- detached runs ----

class DetachedRunTest : public ProgressTest {
 protected:
  // A child script that writes the given text to the log, then exits with code.
  fs::path Script(const std::string& body) {
    fs::path s = dir_ / "child.sh";
    std::ofstream(s) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(s, fs::perms::owner_all);
    return s;
  }
};

TEST_F(DetachedRunTest, ElevatedParentStartsDirectlyAndFollows) {
  fs::path log = dir_ / "run.jsonl";
  std::vector<std::string> seen_args;
  DetachedStarter starter;
  starter.is_elevated = [] { return base::Result<bool>(true); };
  starter.start_direct = [&](const fs::path&, const std::vector<std::string>& args) {
    seen_args = args;
    platform::StartOptions o;
    o.executable = "/bin/sh";
    o.args = {Script("printf '%s\\n' '{\"message\":\"envfix.checking\"}' '{\"message\":\"envfix.rebootRequired\"}' >> \"$1\"")
                  .string(),
              log.string()};
    return platform::StartProcess(std::move(o));
  };
  starter.start_elevated = [](const std::string&, const std::vector<std::string>&) -> base::Status {
    ADD_FAILURE() << "an elevated parent starts the child directly";
    return base::Ok();
  };
  std::vector<std::string> got;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  ASSERT_TRUE(RunDetachedRepairWithLog(
      ctx, "/opt/brindell/brindell", log,
      [&](const std::string& m, const base::Json&) {
        got.push_back(m);
        return base::Ok();
      },
      starter));
  EXPECT_THAT(seen_args, ElementsAre("envfix", "repair", "--jsonl-log", log.string()));
  EXPECT_THAT(got, ElementsAre("envfix.checking", "envfix.rebootRequired"));
}

TEST_F(DetachedRunTest, DirectChildDyingWithoutTerminalLineEndsTheRun) {
  fs::path log = dir_ / "run.jsonl";
  DetachedStarter starter;
  starter.is_elevated = [] { return base::Result<bool>(true); };
  starter.start_direct = [&](const fs::path&, const std::vector<std::string>&) {
    platform::StartOptions o;
    o.executable = "/bin/sh";
    o.args = {Script("printf '%s\\n' '{\"message\":\"envfix.checking\"}' >> \"$1\"; exit 7").string(), log.string()};
    return platform::StartProcess(std::move(o));
  };
  std::vector<std::string> got;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto s = RunDetachedRepairWithLog(
      ctx, "/x", log,
      [&](const std::string& m, const base::Json&) {
        got.push_back(m);
        return base::Ok();
      },
      starter);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("exit status 7"));
  EXPECT_FALSE(ctx.Done());
  EXPECT_THAT(got, ElementsAre("envfix.checking"));
}

TEST_F(DetachedRunTest, UnelevatedParentGoesThroughTheElevatedStart) {
  fs::path log = dir_ / "run.jsonl";
  DetachedStarter starter;
  starter.is_elevated = [] { return base::Result<bool>(false); };
  std::vector<std::string> seen;
  starter.start_elevated = [&](const std::string& exe, const std::vector<std::string>& args) {
    seen = args;
    seen.insert(seen.begin(), exe);
    Append(log, "{\"message\":\"envfix.alreadySatisfied\"}\n");
    return base::Ok();
  };
  std::vector<std::string> got;
  ASSERT_TRUE(RunDetachedRepairWithLog(
      base::Context(), "/opt/b", log,
      [&](const std::string& m, const base::Json&) {
        got.push_back(m);
        return base::Ok();
      },
      starter));
  EXPECT_THAT(seen, ElementsAre("/opt/b", "envfix", "repair", "--jsonl-log", log.string()));
  EXPECT_THAT(got, ElementsAre("envfix.alreadySatisfied"));

  // A declined prompt or a failed elevation query starts nothing and follows nothing.
  starter.start_elevated = [](const std::string&, const std::vector<std::string>&) -> base::Status {
    return base::Err("the user declined");
  };
  auto s = RunDetachedRepairWithLog(base::Context(), "/opt/b", dir_ / "none.jsonl",
                                    [](const std::string&, const base::Json&) { return base::Ok(); }, starter);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the user declined");
  starter.is_elevated = [] { return base::Result<bool>(base::Err("token query failed")); };
  bool started = false;
  starter.start_elevated = [&](const std::string&, const std::vector<std::string>&) {
    started = true;
    return base::Ok();
  };
  s = RunDetachedRepairWithLog(base::Context(), "/opt/b", log,
                               [](const std::string&, const base::Json&) { return base::Ok(); }, starter);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "token query failed");
  EXPECT_FALSE(started);
}

TEST_F(DetachedRunTest, DeclinedPromptOfAWatchedElevationEndsTheRunAtOnce) {
  fs::path log = dir_ / "run.jsonl";
  DetachedStarter starter;
  starter.is_elevated = [] { return base::Result<bool>(false); };
  std::vector<std::string> seen;
  starter.start_elevated_watched = [&](const std::string& exe, const std::vector<std::string>& args) {
    seen = args;
    seen.insert(seen.begin(), exe);
    // Stands in for pkexec when the user declines: no child, status 126.
    platform::StartOptions o;
    o.executable = "/bin/sh";
    o.args = {"-c", "exit 126"};
    return platform::StartProcess(std::move(o));
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto s = RunDetachedRepairWithLog(
      ctx, "/opt/b", log, [](const std::string&, const base::Json&) { return base::Ok(); }, starter);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("exit status 126"));
  EXPECT_FALSE(ctx.Done());
  EXPECT_THAT(seen, ElementsAre("/opt/b", "envfix", "repair", "--jsonl-log", log.string()));
  // The default starter watches its elevating helper.
  EXPECT_TRUE(DefaultDetachedStarter().start_elevated_watched);
}

}  // namespace
}  // namespace brindell::envfix
