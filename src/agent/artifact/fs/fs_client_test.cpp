// The folder storage under the artifact store: objects as folders, names
// kept inside the root, puts that never replace, and cancelled contexts.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/artifact/fs/storage.h"
#include "base/file.h"
#include "testing/common/temp_dir.h"

namespace brindell::agent::artifact::fs {
namespace {

namespace stdfs = std::filesystem;

// Gives each test a client whose root lies one level inside the temporary folder. That leaves room
// beside the root for files that the client must not reach.
class FSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(dir_.path() / "root"));
    auto c = newFSClient(dir_ / "root");
    ASSERT_TRUE(c);
    client_ = *c;
  }
  testkit::TempDir dir_;
  base::Context ctx_;
  std::shared_ptr<storage> client_;
};

TEST_F(FSClientTest, PutNeverReplacesAnObject) {
  ASSERT_TRUE(client_->PutObject(ctx_, "a/b/1", "first", "text/plain"));
  // Both bytes and type differ from the first put, so a replacement of either one would show.
  auto again = client_->PutObject(ctx_, "a/b/1", "second", "text/html");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrExists()));
  auto obj = client_->GetObject(ctx_, "a/b/1");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->data, "first");
  EXPECT_EQ(obj->content_type, "text/plain");
  // Nothing but the object is left in its folder: no staging folders.
  std::vector<std::string> entries;
  // Reads the disk directly, where a staging folder left by the refused second put would appear as
  // an extra entry.
  for (const auto& e : stdfs::directory_iterator(dir_.path() / "root/a/b")) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, (std::vector<std::string>{"1"}));
  // The mode proves that the folder does not keep the 0700 of mkdtemp.
  EXPECT_EQ(stdfs::status(dir_.path() / "root/a/b/1").permissions() & stdfs::perms::all,
            stdfs::perms(0755) & stdfs::perms::all);
}

TEST_F(FSClientTest, ListsOnlyFoldersSortedAndMissingIsNotFound) {
  // Stored out of order, so the sorted result cannot come from creation order.
  for (const char* n : {"p/c", "p/a", "p/b"}) ASSERT_TRUE(client_->PutObject(ctx_, n, "x", "t"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "root/p/file", "x"));
  // The link points at a real object folder; a listing that followed links would also report
  // "p/link".
  stdfs::create_directory_symlink(dir_.path() / "root/p/a", dir_.path() / "root/p/link");
  EXPECT_EQ(*client_->ListObjects(ctx_, "p/"), (std::vector<std::string>{"p/a", "p/b", "p/c"}));
  auto missing = client_->ListObjects(ctx_, "nope/");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
  auto gone = client_->GetObject(ctx_, "p/zzz");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound()));
  // The missing name stands in the middle to show that deletion carries on to "p/c".
  ASSERT_TRUE(client_->DeleteObjects(ctx_, {"p/a", "p/never", "p/c"}));
  EXPECT_EQ(*client_->ListObjects(ctx_, "p/"), (std::vector<std::string>{"p/b"}));
}

TEST_F(FSClientTest, NamesLeadingOutOfTheRootTouchNothing) {
  ASSERT_TRUE(base::MakeDirs(dir_.path() / "outside/v"));
  // Laid out like a stored object, so a read that escaped the root would succeed instead of
  // failing for lack of a file.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "outside/v/data", "secret"));
  // The second name leaves the root only once its ".." segments are resolved. The last shares the
  // leading text "root" with the real root, which a plain prefix comparison would accept.
  for (const std::string name : {"../outside/v", "a/../../outside/v", "..", "../root2/x"}) {
    EXPECT_FALSE(client_->PutObject(ctx_, name, "x", "t")) << name;
    EXPECT_FALSE(client_->GetObject(ctx_, name)) << name;
    EXPECT_FALSE(client_->ListObjects(ctx_, name)) << name;
    EXPECT_FALSE(client_->DeleteObjects(ctx_, {name})) << name;
  }
  auto err = client_->GetObject(ctx_, "../outside/v");
  EXPECT_EQ(err.error().message(), "object name \"../outside/v\" leads out of the store root");
  // Checked after the loop, when puts and deletes have both been tried on this folder.
  EXPECT_EQ(*base::ReadFile(dir_.path() / "outside/v/data"), "secret");
  // An absolute name is a name below the root.
  ASSERT_TRUE(client_->PutObject(ctx_, "/abs/1", "x", "t"));
  EXPECT_TRUE(stdfs::exists(dir_.path() / "root/abs/1/data"));
}

TEST_F(FSClientTest, ACancelledContextTouchesNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the first call, so every operation below meets the error at its opening
  // check.
  cancel();
  auto put = client_->PutObject(ctx, "a/1", "x", "t");
  ASSERT_FALSE(put);
  EXPECT_TRUE(base::Is(put.error(), base::ErrCanceled()));
  EXPECT_FALSE(client_->ListObjects(ctx, ""));
  EXPECT_FALSE(client_->GetObject(ctx, "a/1"));
  EXPECT_FALSE(client_->DeleteObjects(ctx, {"a"}));
  // The refused put did not even create the parent folder "a".
  EXPECT_TRUE(stdfs::is_empty(dir_.path() / "root"));
}

TEST(FSClient, NeedsARoot) {
  auto c = newFSClient("");
  ASSERT_FALSE(c);
  // The message and the cause are checked separately, since callers match on the cause.
  EXPECT_EQ(c.error().message(), "invalid filesystem config: empty root");
  EXPECT_TRUE(base::Is(c.error(), ErrInvalidConfig()));
}

}  // namespace
}  // namespace brindell::agent::artifact::fs
