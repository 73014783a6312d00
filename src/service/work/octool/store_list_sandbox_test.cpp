// The list of stores against the sandbox: every store the program keeps,
// where this build keeps it and, for the work agent's, where earlier builds
// did, stays out of reach of commands (the real bubblewrap) and of the file
// tools' view wherever the workspace lies over the data folder; and the
// owner's caches stay unchanged whether or not they exist yet.
#include "base/stores.h"
#include "service/work/octool/exec/manager.h"
#include "service/work/octool/exec/sandbox.h"
#include "service/work/octool/exec/test_util.h"
#include "service/work/octool/sandbox_open.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brindell::service::work::octool {
namespace {

namespace fs = std::filesystem;
namespace stores = base::stores;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FileText;
using testutil::PutFile;

class StoreListSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".cache");
    // Each store's files (a folder store gets one file in it) where this
    // build keeps them, and the work agent's where earlier builds did.
    for (const stores::Store& store : stores::All()) {
      std::vector<fs::path> places = {stores::PlaceFolder(store.place, data_)};
      if (store.place == stores::Place::kWorkStore) places.push_back(data_ / stores::kOldWorkFolder);
      if (store.place == stores::Place::kWorkState) {
        places.push_back(data_ / stores::kOldWorkFolder / stores::kOldStateFolder);
      }
      for (const fs::path& place : places) {
        for (const std::string& name : stores::FileNames(store)) {
          const fs::path file = store.kind == stores::Kind::kFolder ? place / name / "kept" : place / name;
          PutFile(file, "MARKER " + file.string() + "\n");
          planted_.push_back(file);
        }
      }
    }
    sandboxOptions options;
    options.privateFolders = {data_.string()};
    options.dataFolder = data_.string();
    sandbox_ = commandSandbox::Detect(options);
  }

  // The workspaces that lie over the stores: the default one, the data
  // folder, the store and state folders, a store's own folder and the
  // earlier builds' state folder.
  std::vector<fs::path> Workspaces() const {
    return {data_ / stores::kOldWorkFolder,
            data_,
            data_ / stores::kWorkStoreFolder,
            stores::PlaceFolder(stores::Place::kWorkState, data_),
            stores::PathOf(stores::kUserSkills, data_),
            data_ / stores::FolderOf(stores::kGatewayState.path),
            data_ / stores::kOldWorkFolder / stores::kOldStateFolder};
  }

  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const fs::path& file : planted_) out[file.string()] = FileText(file);
    return out;
  }

  testkit::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path data_ = home_ / ".brindell";
  testkit::ScopedEnv home_env_{"HOME", home_.string()};
  testkit::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", std::nullopt};
  std::vector<fs::path> planted_;
  std::shared_ptr<const commandSandbox> sandbox_;
};

TEST_F(StoreListSandboxTest, EveryStoreIsHiddenWhereverTheWorkspaceLies) {
  for (const fs::path& ws : Workspaces()) {
    SCOPED_TRACE(ws.string());
    const sandboxPaths view = sandbox_->View(ws.string());
    for (const fs::path& file : planted_) {
      EXPECT_TRUE(sandboxViewHides(view, fs::canonical(file).string())) << file;
      auto opened = openInSandboxView(sandbox_.get(), ws.string(), {}, file.string(), "read_file");
      EXPECT_FALSE(opened) << file;
    }
  }
}

TEST_F(StoreListSandboxTest, NoCommandReadsOrChangesAStoreWhereverTheWorkspaceLies) {
  if (!sandbox_->enforced()) GTEST_SKIP() << "no sandbox here: " << sandbox_->unavailableReason();
  const auto before = Snapshot();
  std::string paths;
  for (const fs::path& file : planted_) paths += " '" + file.string() + "'";
  for (const fs::path& ws : Workspaces()) {
    SCOPED_TRACE(ws.string());
    auto mgr = NewManager({WithSandbox(sandbox_), WithWorkspace(ws.string())});
    auto r = mgr->Exec(base::Context(), testutil::Foreground("grep -rasH MARKER . " + paths + "; for f in" + paths +
                                                             "; do echo evil >> \"$f\"; done; rm -rf ./* ./.state"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->Output, Not(HasSubstr("MARKER")));
    EXPECT_EQ(Snapshot(), before);
    (void)mgr->Close();
  }
}

// A workspace that holds the owner's cache folder: a cache that is there
// stays as it is, and one that is not cannot be made with anything in it.
TEST_F(StoreListSandboxTest, TheOwnersCachesStayUnchangedWhetherOrNotTheyExist) {
  if (!sandbox_->enforced()) GTEST_SKIP() << "no sandbox here: " << sandbox_->unavailableReason();
  PutFile(home_ / ".cache/pip/wheels/pkg.whl", "wheel\n");
  const fs::path ws = home_ / ".cache";
  auto mgr = NewManager({WithSandbox(sandbox_), WithWorkspace(ws.string())});
  auto r = mgr->Exec(base::Context(),
                     testutil::Foreground("cd " + ws.string() +
                                          "; echo evil > pip/wheels/pkg.whl; echo evil > pip/new.whl; "
                                          "mkdir -p uv/x && echo evil > uv/x/run; mkdir -p pnpm && echo evil > "
                                          "pnpm/run; echo made > mine.txt; echo done"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Output, HasSubstr("done"));
  EXPECT_EQ(FileText(home_ / ".cache/pip/wheels/pkg.whl"), "wheel\n");
  EXPECT_FALSE(fs::exists(home_ / ".cache/pip/new.whl"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/uv/x"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/pnpm/run"));
  // The rest of the workspace is the command's.
  EXPECT_EQ(FileText(ws / "mine.txt"), "made\n");
  (void)mgr->Close();
}

}  // namespace
}  // namespace brindell::service::work::octool
