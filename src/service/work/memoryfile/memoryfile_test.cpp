// Visible memory files over a real folder: the template, scoped paths,
// atomic updates, containment of reads and saves, and the model's text.
#include "service/work/memoryfile/memoryfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/text/text.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work::memoryfile {
namespace {

namespace stdfs = std::filesystem;

// Gives each test its own store over a temporary folder, so files written by one test can't
// satisfy another.
class MemoryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash is deliberate: NewStore cleans the folder, and the path test expects
    // Root() to come back without it.
    auto s = NewStore(dir_ / "memory-files/");
    ASSERT_TRUE(s);
    store_ = *s;
  }
  // Bare file names in a folder, in whatever order the directory iterator yields them; compare the
  // result directly only when a single entry is expected.
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
  testkit::TempDir dir_;
  base::Context ctx_;
  std::shared_ptr<Store> store_;
};

TEST(MemoryFileTemplate, IsTheFixedTextAndRecognisesItsForms) {
  const std::string& t = DefaultTemplate();
  // Size and line count pin the exact text. An untouched file is recognised by comparing its text,
  // so a reworded template would make files created earlier count as edited unless their wording
  // stays an accepted form.
  EXPECT_EQ(t.size(), 1102u);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 31);
  EXPECT_TRUE(base::HasPrefix(t, "# Memory\n\nThis is a visible file for durable memory in the current scope.\n"));
  EXPECT_TRUE(base::HasSuffix(t,
                              "## Repeated working style\n\nUse for recurring workflow rules such as git, PR, or "
                              "review habits.\n"));
  EXPECT_TRUE(IsDefaultTemplate("\n  " + t + "\n\n"));
  // The earlier template differs from the present one in this single sentence, so replacing it
  // rebuilds the old text without a second copy.
  std::string legacy = base::ReplaceAll(t, "This is a visible file for durable memory in the current scope.",
                                        "This is a user-owned file for durable memory.");
  EXPECT_TRUE(IsDefaultTemplate(legacy));
  EXPECT_FALSE(IsDefaultTemplate(t + "- likes tea\n"));
  // An emptied file counts as edited, not as an untouched template.
  EXPECT_FALSE(IsDefaultTemplate(""));
}

TEST_F(MemoryFileTest, PathsAreScopedByEncodedAppAndUser) {
  EXPECT_EQ(store_->Root(), dir_ / "memory-files");
  // "work" encodes to d29yaw== and "u1" to dTE=; the padding is dropped, which gives the folders
  // d29yaw/dTE.
  EXPECT_EQ(*store_->MemoryPath("work", "u1"), dir_ / "memory-files/d29yaw/dTE/MEMORY.md");
  // The ids are encoded without trimming, so a leading space makes a different user with a folder
  // of its own.
  EXPECT_NE(*store_->MemoryPath("work", " u1"), *store_->MemoryPath("work", "u1"));
  // The encoded form holds neither dots nor slashes: "../.." becomes the plain folder name Li4vLi4
  // and can't climb out of the root.
  EXPECT_EQ(*store_->MemoryDir("work", "../.."), dir_ / "memory-files/d29yaw/Li4vLi4");
  // Blank ids are refused even though ids are otherwise taken exactly as given.
  EXPECT_EQ(store_->MemoryPath("work", "  ").error().message(), "memoryfile: empty app/user scope");
  EXPECT_EQ(store_->MemoryPath("", "u1").error().message(), "memoryfile: empty app/user scope");
  Store absent;
  EXPECT_EQ(absent.MemoryPath("work", "u1").error().message(), "memoryfile: nil store");
  EXPECT_EQ(absent.ReadFile("/x", 0).error().message(), "memoryfile: nil store");
  // Deleting from an absent store succeeds, since there is nothing to remove, while the path and
  // read calls above fail.
  EXPECT_TRUE(absent.DeleteUser(ctx_, "work", "u1"));
  EXPECT_EQ(NewStore(" ").error().message(), "memoryfile: empty root");
}

TEST_F(MemoryFileTest, EnsureCreatesTheTemplateOnceAndNeverOverwrites) {
  auto path = store_->EnsureMemory(ctx_, "work", "u1");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*base::ReadFile(*path), DefaultTemplate());
  // The file is readable and writable by its owner alone (0600) and its folder is closed to others
  // (0700), because it holds a user's private notes.
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(stdfs::path(*path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An empty file still exists. EnsureMemory goes by existence and not by content, so a user who
  // clears the file doesn't get the template back.
  ASSERT_TRUE(base::WriteFileAtomic(*path, ""));
  EXPECT_EQ(*store_->EnsureMemory(ctx_, "work", "u1"), *path);
  EXPECT_EQ(*base::ReadFile(*path), "");

  // A context cancelled beforehand must yield the cancellation error and leave no file for u2
  // behind.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  auto err = store_->EnsureMemory(cancelled, "work", "u2");
  ASSERT_FALSE(err);
  EXPECT_TRUE(base::Is(err.error(), base::ErrCanceled()));
  EXPECT_FALSE(stdfs::exists(*store_->MemoryPath("work", "u2")));
}

TEST_F(MemoryFileTest, UpdateRewritesAtomicallyOrNotAtAll) {
  // No file exists yet, so the callback receives the freshly created template as cur and the new
  // line lands after it.
  auto path = store_->UpdateMemory(
      ctx_, "work", "u1", [](const std::string& cur) -> base::Result<std::string> { return cur + "- likes tea\n"; });
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*base::ReadFile(*path), DefaultTemplate() + "- likes tea\n");

  const base::Error boom("boom");
  // The callback fails after the file already holds the tea line. The caller gets that same error
  // back, and the text stays as the first update left it.
  auto failed = store_->UpdateMemory(ctx_, "work", "u1",
                                     [&](const std::string&) -> base::Result<std::string> { return base::Err(boom); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(boom));
  EXPECT_EQ(*base::ReadFile(*path), DefaultTemplate() + "- likes tea\n");
  // MEMORY.md is the sole entry after one successful and one failed update, so neither left a
  // temporary file beside it.
  EXPECT_EQ(Entries(stdfs::path(*path).parent_path()), (std::vector<std::string>{"MEMORY.md"}));
  // An empty std::function would throw when called; the store reports it as an error instead.
  EXPECT_EQ(store_->UpdateMemory(ctx_, "work", "u1", nullptr).error().message(), "memoryfile: nil update func");

  // Concurrent updates are serialised: none is lost.
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the read below
    // sees the result of all eight updates.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i) {
      // The index is captured by value because the loop variable changes while earlier threads may
      // still be running.
      writers.emplace_back([&, i] {
        auto r = store_->UpdateMemory(ctx_, "work", "u1", [i](const std::string& cur) -> base::Result<std::string> {
          return cur + fmt::format("- note {}\n", i);
        });
        EXPECT_TRUE(r);
      });
    }
  }
  const std::string text = *base::ReadFile(*path);
  // Threads may run in any order, so each note is searched for instead of comparing the whole
  // text. Without the lock, two writers could read the same text and the later write would drop
  // the other's note.
  for (int i = 0; i < 8; ++i) EXPECT_NE(text.find(fmt::format("- note {}\n", i)), std::string::npos) << i;
}

TEST_F(MemoryFileTest, ReadsStayInsideTheStoreAndAreCut) {
  const std::string path = *store_->EnsureMemory(ctx_, "work", "u1");
  ASSERT_TRUE(base::WriteFileAtomic(path, "  " + std::string(10000, 'm')));
  auto cut = store_->ReadFile(path, 8192);
  ASSERT_TRUE(cut);
  // The cut comes before the trim: the first 8192 bytes hold two spaces and 8190 letters, and
  // trimming leaves 8190. Trimming first would give 8192.
  EXPECT_EQ(*cut, std::string(8190, 'm'));
  // A limit of 0 means no cut: all 10002 bytes are read and the two leading spaces trimmed.
  EXPECT_EQ(store_->ReadFile(path, 0)->size(), 10000u);

  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "secret.md", "secret"));
  stdfs::create_symlink(dir_.path() / "secret.md", stdfs::path(path).parent_path() / "link.md");
  // Three routes to one existing file: its own path, a ".." step out of the root, and a link lying
  // inside the user's folder. The last looks contained until the link is resolved.
  const std::string outside[] = {
      dir_ / "secret.md",
      store_->Root() + "/../secret.md",
      (stdfs::path(path).parent_path() / "link.md").string(),
  };
  for (const auto& p : outside) {
    auto r = store_->ReadFile(p, 0);
    ASSERT_FALSE(r) << p;
    // The target exists in each case, so the refusal comes from the containment check and not from
    // a failed open.
    EXPECT_EQ(r.error().message(), "memoryfile: path outside store root");
  }
  EXPECT_EQ(store_->ReadFile(" ", 0).error().message(), "memoryfile: empty file path");
  EXPECT_FALSE(store_->ReadFile(store_->Root() + "/missing", 0));
}

TEST_F(MemoryFileTest, SaveResolvedReplacesOnlyExistingMemoryFilesInTheStore) {
  const std::string path = *store_->EnsureMemory(ctx_, "work", "u1");
  // The path is trimmed before use, so the surrounding spaces do no harm.
  ASSERT_TRUE(store_->SaveResolvedMemoryFile(ctx_, " " + path + " ", "- new\n"));
  EXPECT_EQ(*base::ReadFile(path), "- new\n");

  // A missing file is not created.
  const std::string missing = *store_->MemoryPath("work", "u2");
  auto st = store_->SaveResolvedMemoryFile(ctx_, missing, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasSuffix(st.error().message(), "No such file or directory")) << st.error().message();
  // The failed save must not even create the user's folder.
  EXPECT_FALSE(stdfs::exists(stdfs::path(missing).parent_path()));

  // Files elsewhere, through a link or not, and other files of the store are refused.
  ASSERT_TRUE(base::MakeDirs(dir_.path() / "other"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "other/MEMORY.md", "theirs"));
  const stdfs::path scope = stdfs::path(path).parent_path();
  ASSERT_TRUE(base::MakeDirs(scope / "sub"));
  // This link leads to a file with the accepted name, so the name check alone would let it
  // through; the resolved location is what refuses it.
  stdfs::create_directory_symlink(dir_.path() / "other", scope / "sub/out");
  ASSERT_TRUE(base::WriteFileAtomic(scope / "notes.txt", "notes"));
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {dir_ / "other/MEMORY.md", "memoryfile: path outside store root"},
      {(scope / "sub/out/MEMORY.md").string(), "memoryfile: path outside store root"},
      {store_->Root() + "/../other/MEMORY.md", "memoryfile: path outside store root"},
      {(scope / "notes.txt").string(), "memoryfile: not a MEMORY.md file"},
      {" ", "memoryfile: empty file path"},
  };
  for (const auto& c : cases) {
    auto r = store_->SaveResolvedMemoryFile(ctx_, c.path, "overwritten");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // An error message alone doesn't prove that nothing was written, so the contents are read back
  // as well.
  EXPECT_EQ(*base::ReadFile(dir_.path() / "other/MEMORY.md"), "theirs");
  EXPECT_EQ(*base::ReadFile(scope / "notes.txt"), "notes");
}

TEST_F(MemoryFileTest, DeleteUserRemovesTheScopeFolder) {
  const std::string path = *store_->EnsureMemory(ctx_, "work", "u1");
  ASSERT_TRUE(store_->EnsureMemory(ctx_, "work", "u2"));
  ASSERT_TRUE(store_->DeleteUser(ctx_, "work", "u1"));
  EXPECT_FALSE(stdfs::exists(stdfs::path(path).parent_path()));
  EXPECT_TRUE(stdfs::exists(*store_->MemoryPath("work", "u2")));
  // Deleting a scope that is already gone succeeds, so a caller may repeat the call.
  EXPECT_TRUE(store_->DeleteUser(ctx_, "work", "u1"));
}

TEST(MemoryFileContext, WordsTheFileForTheModel) {
  // A blank label falls back to "the current scope", and the file's text follows the notes after
  // an empty line.
  EXPECT_EQ(BuildContextTextForScope(" ", "x"),
            "Current contents of the visible MEMORY.md file for the current scope:\n"
            "- This file is user-visible, not hidden internal state.\n"
            "- You are a fresh instance each session; continuity comes from files like this one and injected "
            "AGENTS.md instructions.\n"
            "- If the user asks what you remember or asks to inspect MEMORY.md, you may quote or summarize the "
            "relevant parts.\n"
            "\n"
            "x");
  EXPECT_TRUE(base::HasPrefix(BuildContextTextForScope(" this user ", " t "),
                              "Current contents of the visible MEMORY.md file for this user:\n"));
  // Blank file text yields no system text at all, not a heading with nothing under it.
  EXPECT_EQ(BuildContextTextForScope("this user", " \n "), "");
}

}  // namespace
}  // namespace brindell::service::work::memoryfile
