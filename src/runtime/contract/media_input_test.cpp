/*
 * Puts ResolveMediaInput and PathInsideDirs through real files, checking which kind each text gets
 * and which caller may name which file. The fixture lays out a program folder, a folder beside it
 * and a link leading from the first into the second. Tests pass own_ as the list of program
 * folders, or an empty list to see what a caller gets without any. Refusals are compared by their
 * full message, so rewording one in the resolver means changing it here too.
 */
#include "runtime/contract/media_input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace brindell::runtime {
namespace {

namespace fs = std::filesystem;

// A program folder with one file and a link that leads out of it, and a file
// outside every program folder.
class MediaInputTest : public testing::Test {
 protected:
  // The process id and the test's name keep runs side by side apart; remove_all first clears a
  // tree left under the same name.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("media_input_" + std::to_string(::getpid()) + "_" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "uploads");
    fs::create_directories(root_ / "elsewhere");
    inside_ = (root_ / "data" / "uploads" / "clip.wav").string();
    outside_ = (root_ / "elsewhere" / "secret.wav").string();
    std::ofstream(inside_) << "RIFF";
    std::ofstream(outside_) << "RIFF";
    link_ = (root_ / "data" / "uploads" / "link.wav").string();
    // By its text link_ lies in the program folder, so only resolving the link shows that it leads
    // outside.
    fs::create_symlink(outside_, link_);
    own_ = {(root_ / "data").string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::string inside_, outside_, link_;
  std::vector<std::string> own_;
};

TEST_F(MediaInputTest, NonFileFormsForEveryCaller) {
  for (MediaCaller caller : {MediaCaller::kNetworkClient, MediaCaller::kInProcess}) {
    auto empty = ResolveMediaInput("  ", caller, own_);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, MediaInputKind::kEmpty);
    // The outer blanks go but the case stays: the scheme matches in any case, and the text is
    // otherwise handed on as given.
    auto data = ResolveMediaInput(" DATA:audio/wav;base64,UklGRg== ", caller, own_);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->kind, MediaInputKind::kDataURI);
    EXPECT_EQ(data->text, "DATA:audio/wav;base64,UklGRg==");
    auto url = ResolveMediaInput("HTTPS://example.com/a.wav", caller, own_);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->kind, MediaInputKind::kURL);
    // It starts with a slash like an absolute path, yet must not be refused even for a network
    // client.
    auto b64 = ResolveMediaInput("/9j/4AAQSkZJRgABAQ==", caller, own_);  // a JPEG header, not a path
    ASSERT_TRUE(b64);
    EXPECT_EQ(b64->kind, MediaInputKind::kBase64);
    auto ftp = ResolveMediaInput("ftp://host/a.wav", caller, own_);
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().message(), "unsupported media URL scheme: \"ftp\"");
  }
}

TEST_F(MediaInputTest, InProcessCallersMayNameAnyFile) {
  auto plain = ResolveMediaInput(outside_, MediaCaller::kInProcess, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, MediaInputKind::kLocalFile);
  // A plain path comes back with links resolved, while the file URL below gives its path as
  // written; the two differ where the temporary folder is itself reached through a link.
  EXPECT_EQ(plain->path, fs::canonical(outside_).string());

  auto url = ResolveMediaInput("file://" + outside_, MediaCaller::kInProcess, {});
  ASSERT_TRUE(url);
  EXPECT_EQ(url->kind, MediaInputKind::kLocalFile);
  EXPECT_EQ(url->path, outside_);

  // A path that names no file is taken as base64, as the engines expect.
  auto missing = ResolveMediaInput((root_ / "nothing.wav").string(), MediaCaller::kInProcess, {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, MediaInputKind::kBase64);
}

TEST_F(MediaInputTest, NetworkClientsNameFilesOnlyInsideProgramFolders) {
  auto inside = ResolveMediaInput(inside_, MediaCaller::kNetworkClient, own_);
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(inside->kind, MediaInputKind::kLocalFile);
  EXPECT_EQ(inside->path, fs::canonical(inside_).string());

  auto inside_url = ResolveMediaInput("file://localhost" + inside_, MediaCaller::kNetworkClient, own_);
  ASSERT_TRUE(inside_url);
  EXPECT_EQ(inside_url->kind, MediaInputKind::kLocalFile);

  const std::string refused =
      "local file paths are accepted only from in-process callers or inside the program's folders";
  // link_ and the ".." path both begin with the program folder's text, so a comparison of
  // unresolved prefixes would let them in. The home and drive forms need not exist on the machine:
  // their shape is enough for the refusal.
  for (const std::string& input :
       {outside_, "file://" + outside_, "file:" + outside_, link_, (root_ / "data" / ".." / "elsewhere" / "secret.wav").string(),
        std::string("/etc/passwd"), std::string("~/.ssh/id_rsa"), std::string("C:\\Users\\a.wav")}) {
    auto r = ResolveMediaInput(input, MediaCaller::kNetworkClient, own_);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().message(), refused) << input;
  }
  // Without program folders nothing on disk is reachable.
  EXPECT_FALSE(ResolveMediaInput(inside_, MediaCaller::kNetworkClient, {}));

  // Being in-process lifts the folder rule only; a host other than this machine is still an error.
  auto other_host = ResolveMediaInput("file://server/share/a.wav", MediaCaller::kInProcess, own_);
  ASSERT_FALSE(other_host);
  EXPECT_EQ(other_host.error().message(), "file URL names another host: \"server\"");
}

TEST_F(MediaInputTest, InsideDirsComparesWholeFolderNames) {
  // "data2" begins with "data", so a bare prefix test would wrongly count its file as inside.
  fs::create_directories(root_ / "data2");
  std::ofstream((root_ / "data2" / "x.wav").string()) << "x";
  EXPECT_FALSE(PathInsideDirs((root_ / "data2" / "x.wav").string(), own_));
  EXPECT_TRUE(PathInsideDirs(inside_, {(root_ / "data").string() + "/"}));
  EXPECT_FALSE(PathInsideDirs("data/uploads/clip.wav", own_));
  EXPECT_FALSE(PathInsideDirs(link_, own_));
}

}  // namespace
}  // namespace brindell::runtime
