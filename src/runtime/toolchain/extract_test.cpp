// ExtractZIP is the runtime's extractor (whose refusals are tested with it)
// with the installer's modes and messages; these cases pin those down.
#include <gtest/gtest.h>

#include <filesystem>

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

// The names mix a leading "./", backslashes and a bare "./", so separators and dots must be
// resolved before anything is written. The 04777 entry carries setuid and the 01777 folder sticky
// and world-write bits, so the mode checks further down would fail if archive modes were kept.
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
  // The streamed message is evaluated only when the assertion fails, so a passing run extracts
  // once.
  ASSERT_TRUE(ExtractZIP(zip, dest)) << ExtractZIP(zip, dest).error().message();

  EXPECT_EQ(ReadBytes(fs::path(dest) / "bin/tool.exe"), "TOOL");
  EXPECT_EQ(ReadBytes(fs::path(dest) / "lib/sub/data.txt"), "data");
  EXPECT_TRUE(fs::is_regular_file(fs::path(dest) / "empty.txt"));
  EXPECT_EQ(fs::file_size(fs::path(dest) / "empty.txt"), 0u);
  for (const char* rel : {"", "bin/tool.exe", "bin", "lib", "lib/sub", "lib/sub/data.txt", "empty.txt"}) {
    mode_t mode = ModeOf(fs::path(dest) / rel);
    // Masking with the complement of 0750 leaves just the forbidden bits: 0755 would give 05 and
    // fail. Folders are held to this upper limit rather than to an exact value.
    EXPECT_EQ(mode & ~mode_t{0750}, 0u) << rel << " has mode " << std::oct << mode;
    // The owner's execute bit is needed both to run a file and to enter a folder.
    EXPECT_NE(mode & 0100, 0u) << rel;
  }
  // Files get exactly 0750, whatever the umask.
  EXPECT_EQ(ModeOf(fs::path(dest) / "empty.txt"), 0750u);
}

TEST(ExtractZIPTest, RefusalsInTheInstallersWords) {
  struct Case {
    const char* what;
    ZipEntry entry;
    const char* error;
  };
  // "a/.." resolves to the destination itself, which leaves a file without a name, so it shares
  // the message of the climbing "../evil.exe".
  const std::vector<Case> cases = {
      {"climbing name", {.name = "../evil.exe", .data = "x"}, "toolchain ZIP contains an unsafe path"},
      {"file named as the destination", {.name = "a/..", .data = "x"}, "toolchain ZIP contains an unsafe path"},
      {"symbolic link",
       {.name = "bin/link", .type = AE_IFLNK, .link_target = "/etc/passwd"},
       "toolchain ZIP cannot contain symbolic links"},
      {"link in the destination", {.name = "escape/evil.exe", .data = "x"}, "toolchain ZIP path escapes destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    fs::create_directories(tmp.path() / "outside");
    fs::create_directories(tmp.path() / "out");
    // The link exists before extraction starts, so "escape/evil.exe" looks harmless as text and
    // can be refused only by looking at the disk.
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "out/escape");
    std::string zip = tmp / "bad.zip";
    WriteZip(zip, {c.entry});
    auto st = ExtractZIP(zip, tmp / "out");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // A right message is not enough: nothing may have been written through the link before the
    // refusal.
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
  }

  // Other failures keep the extractor's own message, which names the archive.
  TempDir tmp;
  testutil::WriteBytes(tmp.path() / "not.zip", "this is no archive");
  auto st = ExtractZIP(tmp / "not.zip", tmp / "out");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(tmp / "not.zip"), std::string::npos) << st.error().message();
  EXPECT_FALSE(ExtractZIP(tmp / "missing.zip", tmp / "out"));
}

}  // namespace
}  // namespace brindell::runtime::toolchain
