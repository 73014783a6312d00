// The file-system artifact store over real folders: version numbering, the
// "user:" scope, deletion, what is and is not a version, names that would
// leave their scope, and concurrent saves of one name.
#include "agent/artifact/fs/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/text/text.h"
#include "testing/common/temp_dir.h"

namespace brindell::agent::artifact::fs {
namespace {

namespace stdfs = std::filesystem;
using artifact::Artifact;
using artifact::SessionInfo;

// Each test gets a fresh fixture, and so an empty root of its own. dir_ is declared before svc_,
// so the folder outlives the service that works on it.
class FSArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = NewService(dir_.str());
    // A fatal failure here keeps the test body from running with a null svc_.
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
  }

  // Returns -1 when the save failed, a number no save gives out, so the caller's comparison fails
  // as well and the test can go on.
  int Save(const SessionInfo& s, const std::string& name, std::string data, std::string mime = "text/plain") {
    auto v = svc_->SaveArtifact(ctx_, s, name, {.data = std::move(data), .mime_type = std::move(mime)});
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or(-1);
  }

  // A version folder made by hand, as an older store or another process would leave it.
  void PlantVersion(const std::string& object, const std::string& data) {
    // Writes below the root without going through the service; object is a full name such as
    // "A/u1/t9/report.md/5". The assertions leave only this helper, not the calling test.
    ASSERT_TRUE(base::MakeDirs(dir_.path() / object));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / object / "data", data));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / object / "content_type", "text/plain"));
  }

  testkit::TempDir dir_;
  base::Context ctx_;
  std::shared_ptr<Service> svc_;
  const SessionInfo s_{"A", "u1", "t9"};
};

// Saves give 1 and 2, a planted 5 makes the next one 6, and 3 and 4 stay unused.
TEST_F(FSArtifactTest, NumbersVersionsAfterTheLargestAndLoadsTheLatest) {
  EXPECT_EQ(Save(s_, "report.md", "one", "text/markdown"), 1);
  EXPECT_EQ(Save(s_, "report.md", "two"), 2);
  // Read from disk after the second save, which shows both the folder layout and that version 1
  // was not overwritten.
  auto data = base::ReadFile(dir_.path() / "A/u1/t9/report.md/1/data");
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "one");
  EXPECT_EQ(*base::ReadFile(dir_.path() / "A/u1/t9/report.md/1/content_type"), "text/markdown");

  PlantVersion("A/u1/t9/report.md/5", "five");
  EXPECT_EQ(*svc_->ListVersions(ctx_, s_, "report.md"), (std::vector<int>{1, 2, 5}));
  EXPECT_EQ(Save(s_, "report.md", "six"), 6);

  auto latest = svc_->LoadArtifact(ctx_, s_, "report.md", std::nullopt);
  // The first test is for an error, the second for an artifact inside the result.
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->data, "six");
  EXPECT_EQ((*latest)->name, "report.md");
  EXPECT_EQ((*latest)->mime_type, "text/plain");
  EXPECT_TRUE((*latest)->url.empty());
  auto first = svc_->LoadArtifact(ctx_, s_, "report.md", 1);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->mime_type, "text/markdown");
  // Version 4 lies in the gap between 2 and 5: the load succeeds but holds nothing. The same goes
  // for a name never saved.
  auto missing = svc_->LoadArtifact(ctx_, s_, "report.md", 4);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto never = svc_->LoadArtifact(ctx_, s_, "never.md", std::nullopt);
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
}

// The file is saved in session t9 and read back from t10, which has no folder of its own.
TEST_F(FSArtifactTest, UserFilesAreSharedByEverySessionOfTheUser) {
  EXPECT_EQ(Save(s_, "user:profile.md", "me"), 1);
  EXPECT_EQ(Save(s_, "notes.md", "n"), 1);
  // The folder "user" stands where the session would, and the file name keeps its "user:" prefix.
  EXPECT_TRUE(stdfs::is_regular_file(dir_.path() / "A/u1/user/user:profile.md/1/data"));

  const SessionInfo other{"A", "u1", "t10"};
  EXPECT_EQ(*svc_->ListArtifactKeys(ctx_, s_), (std::vector<std::string>{"notes.md", "user:profile.md"}));
  // The missing t10 folder is skipped rather than reported, and the shared name still comes
  // through.
  EXPECT_EQ(*svc_->ListArtifactKeys(ctx_, other), (std::vector<std::string>{"user:profile.md"}));
  auto shared = svc_->LoadArtifact(ctx_, other, "user:profile.md", std::nullopt);
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ((*shared)->data, "me");
  // A user: file needs no session at all.
  EXPECT_EQ(Save({"A", "u1", ""}, "user:profile.md", "again"), 2);
  // Another user sees nothing.
  EXPECT_TRUE(svc_->ListArtifactKeys(ctx_, {"A", "u2", "t9"})->empty());
}

// Listing names goes by folders, and the emptied report.md folder is still there, so the name is
// listed although it has no version to load.
TEST_F(FSArtifactTest, DeleteRemovesTheVersionsButKeepsTheName) {
  Save(s_, "report.md", "one");
  Save(s_, "report.md", "two");
  ASSERT_TRUE(svc_->DeleteArtifact(ctx_, s_, "report.md"));
  EXPECT_TRUE(svc_->ListVersions(ctx_, s_, "report.md")->empty());
  EXPECT_FALSE(*svc_->LoadArtifact(ctx_, s_, "report.md", std::nullopt));
  EXPECT_EQ(*svc_->ListArtifactKeys(ctx_, s_), (std::vector<std::string>{"report.md"}));
  EXPECT_TRUE(svc_->DeleteArtifact(ctx_, s_, "never.md"));
  // Numbering is derived from the versions present, so it starts again at 1 after a delete.
  EXPECT_EQ(Save(s_, "report.md", "fresh"), 1);
}

TEST_F(FSArtifactTest, OnlyNumberedFoldersAreVersionsAndOnlyFoldersAreNames) {
  Save(s_, "report.md", "one");
  // This folder is listed by the storage but does not parse as a number.
  ASSERT_TRUE(base::MakeDirs(dir_.path() / "A/u1/t9/report.md/notes"));
  // The reverse case: the name is a number, but a plain file is no version. Its neighbour
  // stray.txt makes the same point one level up, for names.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "A/u1/t9/report.md/7", "a file, not a version"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "A/u1/t9/stray.txt", "x"));
  EXPECT_EQ(*svc_->ListVersions(ctx_, s_, "report.md"), (std::vector<int>{1}));
  EXPECT_EQ(*svc_->ListArtifactKeys(ctx_, s_), (std::vector<std::string>{"report.md"}));
  // The file named 7 is in the way of version 7 only.
  PlantVersion("A/u1/t9/report.md/6", "six");
  // The largest version is 6, so 7 is tried first; the plain file holds that name, the put reports
  // it as taken, and the save goes on to 8.
  EXPECT_EQ(Save(s_, "report.md", "eight"), 8);
}

// 2147483647 is the largest int here. One more is 2147483648, which the wide counter holds and the
// range check refuses before anything is put.
TEST_F(FSArtifactTest, AfterTheLargestVersionASaveIsRefusedAndNothingWraps) {
  PlantVersion("A/u1/t9/report.md/2147483647", "last");
  auto refused = svc_->SaveArtifact(ctx_, s_, "report.md", {.data = "next", .mime_type = "text/plain"});
  ASSERT_FALSE(refused) << "saved as version " << *refused;
  EXPECT_EQ(refused.error().message(), "artifact \"report.md\" has no version number left");
  // One below the last, with the last taken meanwhile: the pass over it ends the same way.
  PlantVersion("A/u1/t9/notes.md/2147483646", "almost");
  // The plain file is not listed as a version, so the save starts at 2147483647, finds it taken,
  // and reaches 2147483648.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "A/u1/t9/notes.md/2147483647", "in the way"));
  EXPECT_FALSE(svc_->SaveArtifact(ctx_, s_, "notes.md", {.data = "next"}));

  // The refused saves must leave the existing versions as they were, with the largest still
  // loading as the latest.
  EXPECT_EQ(*svc_->ListVersions(ctx_, s_, "report.md"), (std::vector<int>{2147483647}));
  EXPECT_EQ(*svc_->ListVersions(ctx_, s_, "notes.md"), (std::vector<int>{2147483646}));
  auto latest = svc_->LoadArtifact(ctx_, s_, "report.md", std::nullopt);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->data, "last");
}

// The default type comes in at two points: a save with no type writes it out, and a load fills it
// in when the stored type is empty or its file is gone.
TEST_F(FSArtifactTest, AMissingContentTypeReadsAsOctetStream) {
  EXPECT_EQ(Save(s_, "blob", "x", ""), 1);
  EXPECT_EQ(*base::ReadFile(dir_.path() / "A/u1/t9/blob/1/content_type"), "application/octet-stream");
  EXPECT_EQ((*svc_->LoadArtifact(ctx_, s_, "blob", std::nullopt))->mime_type, "application/octet-stream");
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "A/u1/t9/blob/1/content_type", ""));
  EXPECT_EQ((*svc_->LoadArtifact(ctx_, s_, "blob", 1))->mime_type, "application/octet-stream");
  // With the file removed the load must still succeed, so the storage has to treat a missing type
  // as empty and not as a missing object.
  stdfs::remove(dir_.path() / "A/u1/t9/blob/1/content_type");
  EXPECT_EQ((*svc_->LoadArtifact(ctx_, s_, "blob", 1))->mime_type, "application/octet-stream");
}

// Each case has exactly one bad segment, so the expected message does not depend on the order of
// the checks.
TEST_F(FSArtifactTest, NamesThatWouldLeaveTheirScopeAreRefused) {
  struct Case {
    SessionInfo s;
    std::string filename;
    std::string want;
  };
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "a".
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {{"A", "u1", "t9"}, "..", "invalid artifact filename \"..\""},
      {{"A", "u1", "t9"}, ".", "invalid artifact filename \".\""},
      {{"A", "u1", "t9"}, "", "invalid artifact filename \"\""},
      {{"A", "u1", "t9"}, "../../../escape", "invalid artifact filename \"../../../escape\""},
      {{"A", "u1", "t9"}, "user:../../x", "invalid artifact filename \"user:../../x\""},
      {{"A", "u1", "t9"}, nul, "invalid artifact filename \"a\\x00b\""},
      {{"A", "u1", ".."}, "f", "invalid artifact session id \"..\""},
      {{"A", "u1", ""}, "f", "invalid artifact session id \"\""},
      {{"A", "../u2", "t9"}, "f", "invalid artifact user id \"../u2\""},
      {{"..", "u1", "t9"}, "f", "invalid artifact app name \"..\""},
      {{"/etc", "u1", "t9"}, "f", "invalid artifact app name \"/etc\""},
  };
  // The message is compared for the save only; the other calls just have to fail, which shows that
  // each one makes the check itself.
  for (const auto& c : cases) {
    auto v = svc_->SaveArtifact(ctx_, c.s, c.filename, {.data = "x"});
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(v.error().message(), c.want);
    EXPECT_FALSE(svc_->LoadArtifact(ctx_, c.s, c.filename, 1)) << c.want;
    EXPECT_FALSE(svc_->ListVersions(ctx_, c.s, c.filename)) << c.want;
    EXPECT_FALSE(svc_->DeleteArtifact(ctx_, c.s, c.filename)) << c.want;
  }
  // Takes no file name, so it is tried apart from the table, with a bad user id.
  EXPECT_FALSE(svc_->ListArtifactKeys(ctx_, {"A", "..", "t9"}));
  // An untouched root shows that the names were refused before any folder was made.
  EXPECT_TRUE(stdfs::is_empty(dir_.path()));
}

// Eight writers save ten times each without coordination, so many of them list the same largest
// version and compete for the next number.
TEST_F(FSArtifactTest, ConcurrentSavesOfOneNameEachGetTheirOwnVersion) {
  constexpr int kWriters = 8, kSaves = 10;
  std::mutex mu;
  std::map<int, std::string> saved;  // version -> data
  std::vector<std::string> failures;
  {
    // A jthread joins when destroyed, so the end of this block waits for all writers. After it,
    // saved and failures can be read without the lock.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // w is captured by value because the loop goes on changing it while the threads run.
      writers.emplace_back([&, w] {
        for (int i = 0; i < kSaves; ++i) {
          const std::string data = fmt::format("writer {} save {}", w, i);
          auto v = svc_->SaveArtifact(ctx_, s_, "shared.md", {.data = data});
          // Locked only after the save has returned; taking it earlier would run the saves one by
          // one and remove the race under test.
          std::lock_guard lock(mu);
          if (!v) {
            // Failures are collected for the main thread, since a fatal assertion in here would
            // only leave the lambda.
            failures.push_back(v.error().message());
          } else if (!saved.emplace(*v, data).second) {
            failures.push_back(fmt::format("version {} given twice", *v));
          }
        }
      });
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_EQ(saved.size(), std::size_t{kWriters * kSaves});
  // 80 different numbers with 80 as the largest leave room for no gap: they are exactly 1 to 80.
  EXPECT_EQ(saved.rbegin()->first, kWriters * kSaves);
  for (const auto& [version, data] : saved) {
    auto got = svc_->LoadArtifact(ctx_, s_, "shared.md", version);
    ASSERT_TRUE(got && *got);
    // The content must be that of the save that was given this number, so no writer replaced
    // another's data.
    EXPECT_EQ((*got)->data, data) << version;
  }
}

// Covers a real failure from the file system and then made-up ones from a storage that fails on
// demand.
TEST_F(FSArtifactTest, FailuresWrapTheirCause) {
  // The file name's folder is a plain file, so listing its versions fails.
  ASSERT_TRUE(base::MakeDirs(dir_.path() / "A/u1/t9"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "A/u1/t9/report.md", "not a folder"));
  auto v = svc_->SaveArtifact(ctx_, s_, "report.md", {.data = "x"});
  ASSERT_FALSE(v);
  // ListVersions adds "list objects: " and SaveArtifact puts "list versions: " in front. A plain
  // file in the way is an error, not the same as having no versions.
  EXPECT_EQ(v.error().message(), "list versions: list objects: readdir " +
                                     (dir_.path() / "A/u1/t9/report.md").string() + ": Not a directory");

  base::Error boom("boom");
  // Puts, reads and deletes fail with the given error, while listings mostly report a missing
  // prefix.
  class FailingStorage : public storage {
   public:
    explicit FailingStorage(base::Error e) : e_(std::move(e)) {}
    base::Status PutObject(const base::Context&, const std::string&, std::string_view, const std::string&) override {
      return tl::unexpected(e_);
    }
    base::Result<Object> GetObject(const base::Context&, const std::string&) override { return tl::unexpected(e_); }
    base::Result<std::vector<std::string>> ListObjects(const base::Context&, const std::string& prefix) override {
      // Only the user scope's listing fails. For "A/u1/t9/report.md/" the answer is "not found",
      // so a save sees no versions and gets as far as PutObject.
      if (base::HasSuffix(prefix, "/user/")) return tl::unexpected(e_);
      return tl::unexpected(ErrNotFound());
    }
    base::Status DeleteObjects(const base::Context&, const std::vector<std::string>&) override {
      return tl::unexpected(e_);
    }

   private:
    base::Error e_;
  };
  // The root must not be empty even though the storage given here never uses it.
  auto svc = NewService("unused", {[&](Config& c) { c.storage = std::make_shared<FailingStorage>(boom); }});
  ASSERT_TRUE(svc);
  auto put = (*svc)->SaveArtifact(ctx_, s_, "report.md", {.data = "x"});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "put object: boom");
  // base::Is compares by identity, so this holds only if the original error is still inside the
  // wrapped one; equal text would not do.
  EXPECT_TRUE(base::Is(put.error(), boom));
  EXPECT_EQ((*svc)->LoadArtifact(ctx_, s_, "report.md", 1).error().message(), "get object: boom");
  // The session listing is "not found" and passed over, so the error comes from the second, user
  // listing.
  EXPECT_EQ((*svc)->ListArtifactKeys(ctx_, s_).error().message(), "list user artifacts: boom");
}

TEST(FSArtifactConfig, NeedsARoot) {
  auto svc = NewService("");
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(), "invalid filesystem config: root directory is required");
  EXPECT_TRUE(base::Is(svc.error(), ErrInvalidConfig()));
  // The root is given but the option clears it, which shows that validation runs after the
  // options.
  auto cleared = NewService("/tmp", {[](Config& c) { c.Root.clear(); }});
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(base::Is(cleared.error(), ErrInvalidConfig()));
}

TEST(FSArtifactNames, BuildAndExtract) {
  EXPECT_EQ(BuildObjectName("A", "u1", "t9", "report.md", 3), "A/u1/t9/report.md/3");
  EXPECT_EQ(BuildObjectName("A", "u1", "t9", "user:p.md", 1), "A/u1/user/user:p.md/1");
  // The capital "U" does not match the scope prefix, so the file stays under its session.
  EXPECT_EQ(BuildObjectNamePrefix("A", "u1", "t9", "User:p.md"), "A/u1/t9/User:p.md/");
  struct Case {
    std::string name, prefix, want;
  };
  // Covers a name with and without a version, the bare prefix, an empty segment after it, and a
  // name under another app.
  const Case cases[] = {
      {"A/u/t/report.md", "A/u/t/", "report.md"},
      {"A/u/t/report.md/3", "A/u/t/", "report.md"},
      {"A/u/t/", "A/u/t/", ""},
      {"A/u/t//x", "A/u/t/", ""},
      {"B/u/t/report.md", "A/u/t/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractFilename(c.name, c.prefix), c.want) << c.name;
}

}  // namespace
}  // namespace brindell::agent::artifact::fs
