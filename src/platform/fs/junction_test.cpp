/*
 * Runs the junction functions on a real file system, with a runtime folder and a data folder for
 * each test from the JunctionTest fixture. Links are examined from two sides: lstat and is_symlink
 * look at the link itself, equivalent and exists at the place it leads to. Error cases compare
 * message texts, so a changed wording in the functions shows up here.
 */
#include "platform/fs/junction.h"

#include "platform/process/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace brindell::platform {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedRuntimeDir;
using testkit::TempDir;

// runtime_ takes the place of the real runtime folder while a test runs, so links land in a
// scratch folder. gtest builds a new fixture for each test, hence no link carries over from one to
// the next.
class JunctionTest : public ::testing::Test {
 protected:
  ScopedRuntimeDir runtime_;
  TempDir data_;
  fs::path Base() const { return runtime_.path() / "brindell"; }
};

TEST_F(JunctionTest, BaseDirectoryChecksThePath) {
  auto base = GetBaseDirectory(data_.path().string());
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_EQ(*base, runtime_.path());
  EXPECT_TRUE(fs::is_directory(Base()));
  // Blanks are trimmed before the check for emptiness, so two spaces count as an empty path.
  EXPECT_EQ(GetBaseDirectory("  ").error().message(), "路径为空");
  EXPECT_EQ(GetBaseDirectory("models/m").error().message(), "路径必须是绝对路径: models/m");
  // CreateJunction hands on the error of GetBaseDirectory without a prefix of its own.
  EXPECT_EQ(CreateJunction("models/m").error().message(), "路径必须是绝对路径: models/m");
}

TEST_F(JunctionTest, TemporaryJunctionsAreNewEachTimeAndLeadToTheTarget) {
  // The target has a non-ASCII part, while the link's own name is a UUID and takes over none of
  // its characters.
  fs::path target = data_.path() / "模型" / "m";
  fs::create_directories(target);
  std::ofstream(target / "weights.gguf") << "w";
  auto a = CreateJunction(target.string());
  auto b = CreateJunction(target.string());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), Base() / "mapping");
  // The 4 that opens the third group is the version digit of a random UUID.
  EXPECT_THAT(a->filename().string(), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_TRUE(fs::is_symlink(*a));
  EXPECT_TRUE(fs::exists(*a / "weights.gguf"));
}

TEST_F(JunctionTest, PersistentJunctionIsReusedAndRepaired) {
  fs::path source = data_.path() / "Audio";
  fs::path other = data_.path() / "Other";
  fs::create_directories(source);
  fs::create_directories(other);
  auto link = CreatePersistentJunction(source.string(), "audio-cpp-runtime");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(*link, Base() / "persistent-mapping" / "audio-cpp-runtime" / PersistentJunctionHash(source.string()));
  EXPECT_EQ(link->filename().string().size(), 32u);
  EXPECT_TRUE(fs::equivalent(*link, source));

  // A sound link is returned untouched.
  struct stat before, after;
  // lstat gives the inode of the link itself. stat would give that of the source folder, which
  // stays the same even when the link is remade, so the comparison would prove nothing.
  ASSERT_EQ(lstat(link->c_str(), &before), 0);
  // The added slash is stripped before hashing, so this call has to arrive at the same link name.
  auto again = CreatePersistentJunction(source.string() + "/", "audio-cpp-runtime");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *link);
  ASSERT_EQ(lstat(link->c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A link that now leads elsewhere, or nowhere, is remade.
  fs::remove(*link);
  // The link now leads to a real but different folder, so SameFolder compares two existing inodes
  // and finds them unequal.
  fs::create_directory_symlink(other, *link);
  ASSERT_TRUE(CreatePersistentJunction(source.string(), "audio-cpp-runtime"));
  EXPECT_TRUE(fs::equivalent(*link, source));
  fs::remove(*link);
  // This link dangles: stat fails on it, and the lstat in CreatePersistentJunction has to find it
  // so that it can be replaced.
  fs::create_directory_symlink(data_.path() / "gone", *link);
  ASSERT_TRUE(CreatePersistentJunction(source.string(), "audio-cpp-runtime"));
  EXPECT_TRUE(fs::equivalent(*link, source));
  // A link to this folder was replaced above; the folder itself must remain.
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(JunctionTest, PersistentJunctionErrors) {
  fs::path source = data_.path() / "src";
  fs::create_directories(source);
  std::ofstream(data_.path() / "file") << "x";
  struct Case {
    std::string source, ns, want;
  };
  // Each row breaks one rule. The rows with a bad namespace use a real folder as source, because
  // the source is checked first and would otherwise decide the message.
  const Case cases[] = {
      {"  ", "ns", "连接点源目录为空"},
      {(data_.path() / "file").string(), "ns", "连接点源路径不是目录: " + (data_.path() / "file").string()},
      {source.string(), "", "持久连接点命名空间为空"},
      {source.string(), "phison aicache", "持久连接点命名空间包含无效字符: ' '"},
      {source.string(), "a/b", "持久连接点命名空间包含无效字符: '/'"},
      {source.string(), "名", "持久连接点命名空间包含无效字符: '名'"},
      {source.string(), std::string("a\x01"), "持久连接点命名空间包含无效字符: '\\x01'"},
  };
  for (const auto& c : cases) {
    auto r = CreatePersistentJunction(c.source, c.ns);
    ASSERT_FALSE(r) << c.ns;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto missing = CreatePersistentJunction((data_.path() / "none").string(), "ns");
  ASSERT_FALSE(missing);
  // The prefix alone is compared, as the rest carries the system's own error text.
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("访问连接点源目录失败: "));
  EXPECT_TRUE(CreatePersistentJunction(source.string(), "zezadi-zevevev"));
  EXPECT_TRUE(CreatePersistentJunction(source.string(), "audio_cpp-Runtime1"));
}

TEST_F(JunctionTest, ClearingRemovesLinksAndFilesButNotTargets) {
  fs::path target = data_.path() / "models";
  fs::create_directories(target);
  std::ofstream(target / "keep.gguf") << "k";
  auto link = CreateJunction(target.string());
  ASSERT_TRUE(link);
  // A plain file takes the same unlink branch of RemoveEntry as a link does.
  std::ofstream(Base() / "mapping" / "stray.txt") << "s";
  auto persistent = CreatePersistentJunction(target.string(), "ns");
  ASSERT_TRUE(persistent);

  ASSERT_TRUE(ClearAllMappingJunctions());
  EXPECT_TRUE(fs::is_empty(Base() / "mapping"));
  EXPECT_TRUE(fs::exists(target / "keep.gguf"));
  EXPECT_TRUE(fs::is_symlink(*persistent));  // persistent links stay

  // opendir fails with ENOENT here, which counts as nothing to clear.
  EXPECT_TRUE(ClearJunctions(data_.path() / "does-not-exist"));
}

}  // namespace
}  // namespace brindell::platform
