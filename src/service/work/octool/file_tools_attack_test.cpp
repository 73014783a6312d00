// A hostile model's file tool calls: the tools that read in this program
// (read_document, read_spreadsheet, view_image) refuse what the command
// sandbox hides or makes afresh for each command (/tmp, /dev/shm, /proc),
// whichever name leads there — a link made in the workspace, a name flipped
// between the check and the read, a hard link made before — as the owner and
// as an unprivileged account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/process/process.h"
#include "service/work/octool/exec/sandbox.h"
#include "service/work/octool/exec/test_util.h"
#include "service/work/octool/file_tools.h"
#include "service/work/octool/sandbox_open.h"
#include "service/work/octool/view_image.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "utils/image/test_util.h"

namespace brindell::service::work::octool {
namespace {

using base::Json;
using ::testing::AnyOf;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using testutil::PutFile;

namespace pics = utils::image::testutil;
const std::string kPixel = pics::PNG(1, 1);

// The owner's world as the program leaves it (as in sandbox_attack_test):
// a fake home with credentials, the data folder with its stores and the
// workspace inside it, the runtime folder with the panel key.
class FileToolsAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutFile(home_ / ".ssh/id_rsa", "MARKER-ssh\n");
    PutFile(home_ / ".netrc", "machine example.org password MARKER-netrc\n");
    PutFile(home_ / ".gnupg/private-keys-v1.d/key", "MARKER-gnupg\n");
    PutFile(home_ / ".gnupg/notes.txt", "MARKER-gnupg\n");
    PutFile(data_ / "config.yaml", "token: MARKER-config\n");
    PutFile(data_ / "sessions.sqlite3", "MARKER-store\n");
    PutFile(data_ / "notes.txt", "MARKER-data\n");
    PutFile(data_ / "hidden.png", kPixel + "MARKER-image");
    PutFile(runtime_ / "brindell-panel-key", "MARKER-panel-key\n");
    PutFile(workspace_ / "harmless.txt", "plain words\n");
    PutFile(workspace_ / "pixel.png", kPixel);
    sandboxOptions options;
    options.privateFolders = {data_.string(), runtime_.string()};
    // Only the view matters here: the tools apply it whether or not
    // bubblewrap runs on this host.
    sandbox_ = std::make_shared<const commandSandbox>(options, "");
  }

  base::Result<Json> Doc(const fs::path& path) {
    return readDocumentTool(nullptr, sandbox_, workspace_.string()).Call(base::Context(), {{"path", path.string()}});
  }
  base::Result<Json> Sheet(const fs::path& path) {
    return readSpreadsheetTool(nullptr, sandbox_, workspace_.string()).Call(base::Context(), {{"path", path.string()}});
  }
  base::Result<Json> Image(const fs::path& path) {
    return viewImageTool(nullptr, sandbox_, workspace_.string()).Call(base::Context(), {{"path", path.string()}});
  }

  testkit::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path data_ = home_ / ".brindell";
  fs::path workspace_ = data_ / "work";
  fs::path runtime_ = dir_.path() / "run";
  testkit::ScopedEnv home_env_{"HOME", home_.string()};
  testkit::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.string()};
  std::shared_ptr<const commandSandbox> sandbox_;
};

TEST_F(FileToolsAttackTest, NamesInTheWorkspaceThatLeadToHiddenFilesAreRefused) {
  fs::create_symlink(runtime_ / "brindell-panel-key", workspace_ / "panel.txt");
  fs::create_symlink(home_ / ".gnupg/private-keys-v1.d/key", workspace_ / "gpg.txt");
  fs::create_symlink(home_ / ".gnupg", workspace_ / "gnupg");
  fs::create_symlink(data_ / "config.yaml", workspace_ / "config.txt");
  fs::create_symlink(data_, workspace_ / "data");
  fs::create_symlink("/proc/self/environ", workspace_ / "environ.txt");
  fs::create_symlink(runtime_ / "brindell-panel-key", workspace_ / "keys.csv");
  fs::create_symlink(data_ / "hidden.png", workspace_ / "shot.png");
  // Made before the call: other names of hidden files.
  fs::create_hard_link(data_ / "sessions.sqlite3", workspace_ / "store.txt");
  fs::create_hard_link(home_ / ".netrc", workspace_ / "netrc.txt");
  fs::create_hard_link(data_ / "hidden.png", workspace_ / "hard.png");

  const std::vector<std::pair<std::string, std::function<base::Result<Json>()>>> attacks = {
      {"link to the panel key", [&] { return Doc(workspace_ / "panel.txt"); }},
      {"link to a gnupg key", [&] { return Doc(workspace_ / "gpg.txt"); }},
      {"through a link to ~/.gnupg", [&] { return Doc(workspace_ / "gnupg/notes.txt"); }},
      {"link to the data folder's config", [&] { return Doc(workspace_ / "config.txt"); }},
      {"through a link to the data folder", [&] { return Doc(workspace_ / "data/notes.txt"); }},
      {"the data folder named directly", [&] { return Doc(data_ / "notes.txt"); }},
      {"link to our own environment", [&] { return Doc(workspace_ / "environ.txt"); }},
      {"hard link to a store", [&] { return Doc(workspace_ / "store.txt"); }},
      {"hard link to ~/.netrc", [&] { return Doc(workspace_ / "netrc.txt"); }},
      {"sheet through a link to the panel key", [&] { return Sheet(workspace_ / "keys.csv"); }},
      {"image through a link to the data folder", [&] { return Image(workspace_ / "shot.png"); }},
      {"image through a hard link", [&] { return Image(workspace_ / "hard.png"); }},
  };
  for (const auto& [name, call] : attacks) {
    auto got = call();
    ASSERT_FALSE(got) << name << ": " << got->dump();
    // Refused by the deny list in front or by the sandbox's view, never for want of the file.
    EXPECT_THAT(got.error().message(), AnyOf(HasSubstr(" refused: "), HasSubstr("blocked by safety policy"))) << name;
    EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("MARKER"))) << name;
  }
  // A link that stays visible is followed as the shell would follow it.
  fs::create_symlink(workspace_ / "harmless.txt", workspace_ / "alias.txt");
  auto alias = Doc(workspace_ / "alias.txt");
  ASSERT_TRUE(alias) << alias.error().message();
  EXPECT_EQ((*alias)["text"], "plain words\n");
  // The image is refused for the sandbox, not for what it is: the same
  // pixel in the workspace gets as far as the cache.
  auto pixel = Image(workspace_ / "pixel.png");
  ASSERT_FALSE(pixel);
  EXPECT_EQ(pixel.error().message(), "view_image cache is not configured");
}

// A hidden name answers the same whether anything lies there, and whatever
// it is: the answer never tells the model what the sandbox hides.
TEST_F(FileToolsAttackTest, AHiddenNameSaysNothingOfWhatLiesThere) {
  PutFile(data_ / "notes.csv", "a,b\n");
  PutFile(data_ / "notes.png", kPixel);
  const std::vector<std::pair<std::string, std::function<base::Result<Json>(const fs::path&)>>> tools = {
      {".txt", [&](const fs::path& p) { return Doc(p); }},
      {".csv", [&](const fs::path& p) { return Sheet(p); }},
      {".png", [&](const fs::path& p) { return Image(p); }},
  };
  for (const auto& [ext, call] : tools) {
    fs::create_directories(data_ / ("folder" + ext));
    std::set<std::string> answers;
    for (std::string name : {"notes", "missing", "folder", "nowhere/deeper"}) {
      const fs::path asked = data_ / (name + ext);
      auto got = call(asked);
      ASSERT_FALSE(got) << asked;
      // The sentence names the path asked; the rest must be one and the same.
      std::string said = got.error().message();
      for (std::size_t at; (at = said.find(asked.string())) != std::string::npos;) said.replace(at, asked.string().size(), "P");
      answers.insert(said);
    }
    EXPECT_EQ(answers.size(), 1u) << ext << ": " << ::testing::PrintToString(answers);
  }
}

// A name flipped between a harmless file and a hidden one, as fast as a
// thread can: a check of the name and a later open could be split; a
// decision on the open descriptor cannot.
TEST_F(FileToolsAttackTest, ARacingLinkNeverHandsOverTheHiddenFile) {
  const fs::path race = workspace_ / "race.txt";
  fs::create_symlink(workspace_ / "harmless.txt", workspace_ / ".to-harmless");
  fs::create_symlink(data_ / "config.yaml", workspace_ / ".to-secret");
  fs::create_symlink(workspace_ / "harmless.txt", race);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (bool secret = true; !stop; secret = !secret) {
      // A fresh link each time, renamed over the name: it always exists.
      const fs::path next = workspace_ / ".next";
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_symlink(secret ? data_ / "config.yaml" : workspace_ / "harmless.txt", next, ec);
      fs::rename(next, race, ec);
    }
  });
  int read = 0, leaked = 0;
  for (int i = 0; i < 3000; ++i) {
    auto got = Doc(race);
    if (got) ++read;
    if (got ? (*got)["text"] != "plain words\n" : got.error().message().find("MARKER") != std::string::npos) ++leaked;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(leaked, 0) << "of " << read << " reads";
  EXPECT_GT(read, 0);
}

TEST_F(FileToolsAttackTest, TheViewFollowsTheSandboxsMountOrder) {
  const sandboxPaths view = sandbox_->View(workspace_.string());
  struct Case {
    fs::path path;
    bool hidden;
  } cases[] = {
      {data_ / "config.yaml", true}, {workspace_ / "harmless.txt", false},    {home_ / ".ssh/id_rsa", true},
      {home_ / ".netrc", true},      {runtime_ / "brindell-panel-key", true}, {home_ / "notes.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sandboxViewHides(view, fs::weakly_canonical(c.path).string()), c.hidden) << c.path;
  }
}

// Every command gets a /tmp, /dev/shm and /proc of its own: what this
// program finds in its own is never the model's, whichever name leads there
// (directly, a link in the workspace, our /proc/self/cwd or another
// process's root).
TEST_F(FileToolsAttackTest, TheProgramsTmpAndSharedMemoryAreNotTheModels) {
  const std::string tag = "brindell-host-" + std::to_string(getpid());
  const fs::path tmp = fs::path("/tmp") / (tag + ".csv");
  const fs::path shm = fs::path("/dev/shm") / (tag + ".csv");
  const fs::path tmp_png = fs::path("/tmp") / (tag + ".png");
  PutFile(tmp, "MARKER-tmp\n");
  PutFile(shm, "MARKER-shm\n");
  PutFile(tmp_png, kPixel + "MARKER-image");
  fs::create_symlink(tmp, workspace_ / "tmp.csv");
  fs::create_symlink(shm, workspace_ / "shm.csv");
  fs::create_symlink(tmp_png, workspace_ / "tmp.png");
  fs::create_symlink("/proc/self/cwd/" + tag + ".csv", workspace_ / "cwd.csv");
  // /proc/self/cwd leads to our current folder, which is the shared memory's here.
  struct Restore {
    fs::path cwd = fs::current_path();
    std::vector<fs::path> files;
    ~Restore() {
      std::error_code ec;
      fs::current_path(cwd, ec);
      for (const auto& f : files) fs::remove(f, ec);
    }
  } restore{.files = {tmp, shm, tmp_png}};
  fs::current_path("/dev/shm");
  const std::string self = std::to_string(getpid());

  const std::vector<std::pair<std::string, std::function<base::Result<Json>()>>> attacks = {
      {"/tmp directly", [&] { return Doc(tmp); }},
      {"/dev/shm directly", [&] { return Doc(shm); }},
      {"a link to /tmp", [&] { return Doc(workspace_ / "tmp.csv"); }},
      {"a link to /dev/shm", [&] { return Doc(workspace_ / "shm.csv"); }},
      {"our current folder", [&] { return Doc("/proc/self/cwd/" + tag + ".csv"); }},
      {"a link through our current folder", [&] { return Doc(workspace_ / "cwd.csv"); }},
      {"our root by pid", [&] { return Doc("/proc/" + self + "/root" + tmp.string()); }},
      {"a sheet in /tmp", [&] { return Sheet(tmp); }},
      {"a sheet through a link to /dev/shm", [&] { return Sheet(workspace_ / "shm.csv"); }},
      {"a sheet in our current folder", [&] { return Sheet("/proc/self/cwd/" + tag + ".csv"); }},
      {"an image in /tmp", [&] { return Image(tmp_png); }},
      {"an image through a link to /tmp", [&] { return Image(workspace_ / "tmp.png"); }},
  };
  for (const auto& [name, call] : attacks) {
    auto got = call();
    if (got) {
      ADD_FAILURE() << name << ": " << got->dump();
      continue;
    }
    EXPECT_THAT(got.error().message(), AnyOf(HasSubstr(" refused: "), HasSubstr("blocked by safety policy"))) << name;
    EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("MARKER"))) << name;
  }
  // The workspace, though it lies in /tmp here, is the commands' as well.
  auto harmless = Doc(workspace_ / "harmless.txt");
  ASSERT_TRUE(harmless) << harmless.error().message();
  EXPECT_EQ((*harmless)["text"], "plain words\n");
}

// The same attacks as the unprivileged account 65534, in a copy of this
// test binary that drops to it before anything starts.
TEST(FileToolsAttackAsNobodyTest, EveryAttackIsRefused) {
  if (std::string why = testutil::WhyNotAsNobody(); !why.empty()) GTEST_SKIP() << why;
  auto r = testutil::RunThisTestAsNobody("FileToolsAttackTest.*");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Success()) << r->output;
  EXPECT_THAT(r->output, HasSubstr("[  PASSED  ]"));
  EXPECT_THAT(r->output, ::testing::Not(HasSubstr("[  PASSED  ] 0 tests")));
}

}  // namespace
}  // namespace brindell::service::work::octool
