/*
 * Runs the same checks against a real folder tree twice, once with openat2 allowed and once with
 * the walk forced, so both ways must agree on results and on errno values. The fixture puts a
 * folder "outside" next to root and plants links in root that lead out of it, to a file within it
 * and into /proc. The tests then work through a descriptor of root and look at the disk by path to
 * see what was really touched.
 */
#include "platform/fs/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "testing/common/temp_dir.h"

namespace brindell::platform {
namespace {

namespace fs = std::filesystem;

// Both ways of resolving: the kernel's, and element by element.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    detail::SetNoOpenat2(GetParam());
    fs::create_directories(root_ / "docs");
    fs::create_directories(dir_.path() / "outside");
    std::ofstream(root_ / "docs/a.txt") << "alpha";
    std::ofstream(dir_.path() / "outside/secret.txt") << "secret";
    fs::create_directory_symlink(dir_.path() / "outside", root_ / "out");
    fs::create_symlink("docs/a.txt", root_ / "inner");
    fs::create_symlink("/proc/self/cwd", root_ / "magic");
    // O_PATH is enough for a starting point, and it shows that the functions under test need no
    // readable folder handle.
    held_ = OwnedFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held_.valid());
  }
  // The switch is shared by the whole process, so it is cleared for tests that run later.
  void TearDown() override { detail::SetNoOpenat2(false); }

  testkit::TempDir dir_;
  // Uses dir_, so it must stay declared after it: members are initialized in order of declaration.
  fs::path root_ = dir_.path() / "root";
  OwnedFd held_;
};

TEST_P(BeneathTest, OpensInsideAndRefusesLinksAndClimbs) {
  for (const char* ok : {"docs/a.txt", "./docs//a.txt", ""}) {
    auto fd = OpenBeneath(held_.get(), ok, O_RDONLY);
    EXPECT_TRUE(fd) << ok << ": " << (fd ? 0 : fd.error());
  }
  // "out/secret.txt" meets a link on the way, while "out", "inner" and "magic" are links
  // themselves. "inner" is refused although it leads to a file inside root. "docs/missing" checks
  // that a plain missing file keeps its own error.
  const std::pair<const char*, int> refused[] = {
      {"out/secret.txt", ELOOP},        {"out", ELOOP},         {"inner", ELOOP},         {"magic", ELOOP},
      {"../outside/secret.txt", EXDEV}, {"/etc/passwd", EXDEV}, {"docs/missing", ENOENT},
  };
  for (const auto& [rel, want] : refused) {
    auto fd = OpenBeneath(held_.get(), rel, O_RDONLY);
    ASSERT_FALSE(fd) << rel;
    EXPECT_EQ(fd.error(), want) << rel;
  }
}

TEST_P(BeneathTest, MakesFoldersAndWritesWithoutFollowingLinks) {
  auto made = MakeFoldersBeneath(held_.get(), "docs/new/deep");
  ASSERT_TRUE(made);
  ASSERT_TRUE(WriteFileAtomicAt(made->get(), "f.txt", "new", 0640));
  std::ifstream in(root_ / "docs/new/deep/f.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  // The exact mode 0640 is expected; under a umask such as 077 the file would start as 0600, and
  // only the later fchmod restores the group's read bit.
  EXPECT_EQ(fs::status(root_ / "docs/new/deep/f.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto out = MakeFoldersBeneath(held_.get(), "out/x");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ELOOP);
  // "out" already exists, so mkdirat gives EEXIST and the step into it fails before "x" is tried.
  EXPECT_FALSE(fs::exists(dir_.path() / "outside/x"));
  // A link at the name is replaced, and what it led to is left alone.
  auto top = MakeFoldersBeneath(held_.get(), "");
  ASSERT_TRUE(top);
  fs::create_symlink(dir_.path() / "outside/secret.txt", root_ / "to_secret");
  ASSERT_TRUE(WriteFileAtomicAt(top->get(), "to_secret", "mine", 0644));
  EXPECT_FALSE(fs::is_symlink(root_ / "to_secret"));
  std::ifstream secret(dir_.path() / "outside/secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");
  // Without replace, a name taken meanwhile is kept as it is.
  auto kept = WriteFileAtomicAt(made->get(), "f.txt", "other", 0640, false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), EEXIST);
  std::ifstream again(root_ / "docs/new/deep/f.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "new");
  // Looks only in root, the folder where "to_secret" was written; its temporary name must have
  // vanished with the rename.
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(root_))
    left += e.path().filename().string().find(".tmp-") != std::string::npos;
  EXPECT_EQ(left, 0u);
}

// The parameter goes to SetNoOpenat2, so false stands for the kernel's way and true for the walk.
INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ElementByElement" : "Openat2"; });

}  // namespace
}  // namespace brindell::platform
