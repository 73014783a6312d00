#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/toolchain/internal.h"
#include "runtime/toolchain/test_util.h"
#include "runtime/toolchain/toolchain.h"

namespace brindell::runtime::toolchain {
namespace {

namespace fs = std::filesystem;
using testutil::ModeOf;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteZip;
using testutil::ZipEntry;

TEST(ExtractZIPTest, WritesFilesAndFoldersWithOurOwnModes) {
  TempDir tmp;
  std::string zip = tmp / "tool.zip";
  WriteZip(zip, {
                    {.name = "./bin/tool.exe", .data = "TOOL", .perm = 04777},
                    {.name = "lib/", .type = AE_IFDIR, .perm = 01777},
                    {.name = "lib\\sub\\data.txt", .data = "data"},
                    {.name = "./", .type = AE_IFDIR},
                    {.name = "empty.txt"},
                });
  std::string dest = tmp / "out";
  ASSERT_TRUE(ExtractZIP(zip, dest)) << ExtractZIP(zip, dest).error().message();

  EXPECT_EQ(ReadBytes(fs::path(dest) / "bin/tool.exe"), "TOOL");
  EXPECT_EQ(ReadBytes(fs::path(dest) / "lib/sub/data.txt"), "data");
  EXPECT_TRUE(fs::is_regular_file(fs::path(dest) / "empty.txt"));
  EXPECT_EQ(fs::file_size(fs::path(dest) / "empty.txt"), 0u);
  for (const char* rel : {"bin/tool.exe", "bin", "lib", "lib/sub", "lib/sub/data.txt"}) {
    mode_t mode = ModeOf(fs::path(dest) / rel);
    EXPECT_EQ(mode & ~mode_t{0750}, 0u) << rel << " has mode " << std::oct << mode;
    EXPECT_NE(mode & 0100, 0u) << rel;
  }
}

TEST(ExtractZIPTest, RefusesEntriesThatLeaveTheDestination) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"parent", {{.name = "../evil.exe", .data = "x"}}, "toolchain ZIP contains an unsafe path"},
      {"parent with backslashes", {{.name = "..\\evil.exe", .data = "x"}}, "toolchain ZIP contains an unsafe path"},
      {"climbing after a folder", {{.name = "a/../../evil.exe", .data = "x"}}, "toolchain ZIP contains an unsafe path"},
      {"drive and root", {{.name = "C:\\x.exe", .data = "x"}}, "toolchain ZIP contains an unsafe path"},
      {"absolute", {{.name = "/tmp/evil.exe", .data = "x"}}, "toolchain ZIP contains an unsafe path"},
      {"symbolic link",
       {{.name = "bin/link", .type = AE_IFLNK, .link_target = "/etc/passwd"}},
       "toolchain ZIP cannot contain symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::string zip = tmp / "bad.zip";
    std::vector<ZipEntry> entries = {{.name = "first.txt", .data = "kept"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    entries.push_back({.name = "after.txt", .data = "never"});
    WriteZip(zip, entries);
    std::string dest = tmp / "out";

    auto st = ExtractZIP(zip, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // The first problem stops extraction; what came before stays.
    EXPECT_EQ(ReadBytes(fs::path(dest) / "first.txt"), "kept");
    EXPECT_FALSE(fs::exists(fs::path(dest) / "after.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.exe"));
    EXPECT_FALSE(fs::exists(fs::path(dest) / "bin/link"));
  }
}

TEST(ExtractZIPTest, RefusesToFollowALinkAlreadyInTheDestination) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "outside");
  fs::create_directories(tmp.path() / "out");
  fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "out/escape");
  fs::create_symlink(tmp.path() / "outside/target.txt", tmp.path() / "out/file-link");
  std::string zip = tmp / "tool.zip";

  WriteZip(zip, {{.name = "escape/evil.exe", .data = "x"}});
  auto st = ExtractZIP(zip, tmp / "out");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "toolchain ZIP path escapes destination");

  WriteZip(zip, {{.name = "file-link", .data = "x"}});
  st = ExtractZIP(zip, tmp / "out");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "toolchain ZIP path escapes destination");
  EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
}

TEST(ExtractZIPTest, ReportsArchivesThatCannotBeRead) {
  TempDir tmp;
  testutil::WriteBytes(tmp.path() / "not.zip", "this is no archive");
  auto st = ExtractZIP(tmp / "not.zip", tmp / "out");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(tmp / "not.zip"), std::string::npos) << st.error().message();

  EXPECT_FALSE(ExtractZIP(tmp / "missing.zip", tmp / "out"));
}

TEST(SafeArchiveNameTest, CleansNames) {
  struct Case {
    const char* stored;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"./bin/tool.exe", "bin/tool.exe"},
      {"bin\\tool.exe", "bin/tool.exe"},
      {"a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"./", ""},
      {".", ""},
      {"a/..", ""},
      {"dir/", "dir/"},
      {"../x", nullptr},
      {"..", nullptr},
      {"/x", nullptr},
      {"\\x", nullptr},
      {"C:x", nullptr},
      {"c:/x", nullptr},
      {"././../x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = detail::safeArchiveName(c.stored);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.stored;
      EXPECT_EQ(got.error().message(), "toolchain ZIP contains an unsafe path");
    } else {
      ASSERT_TRUE(got) << c.stored;
      EXPECT_EQ(*got, c.want) << c.stored;
    }
  }
}

}  // namespace
}  // namespace brindell::runtime::toolchain
