/*
 * Exercises runtime installation end to end against a fake HTTP server, with a temporary folder
 * for each test. Most tests serve a package, build a manifest entry for it, make a runtime around
 * that entry and call Install; a log of the reported states is then compared with the returned
 * error, the runtime's status and the files on disk. Later tests add kinds with their own hooks,
 * tar archives, the shipped catalogue and a real llama-server. The file ends with direct checks of
 * the URL-to-name helper and the plain unzip function.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/error/errno_detail.h"
#include "base/file.h"
#include "base/text/text.h"
#include "downloader/downloader.h"
#include "manifest/loader.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "runtime/base_runtime.h"
#include "runtime/install.h"
#include "runtime/test_util.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "zip/extract.h"
#include "testing/engine_tier.h"

namespace brindell::runtime {
namespace {

namespace fs = std::filesystem;
using testutil::Args;
using testutil::FakeHost;
using testutil::HostManifest;
using testutil::MakeZip;
using testutil::TestKind;
using testutil::Version;
using testutil::ZipItem;
using zip::testutil::MakeTarGz;

struct Seen {
  std::string status, stage, message;
  int progress;
  std::int64_t total;
};

// Collects the reports of one install. The lock is needed because percentages during a download
// come from a polling thread, while the other reports come from the thread that called Install.
// The log must outlive that install, as the callback holds its address.
class StateLog {
 public:
  InstallCallback Callback(std::function<void(const InstallState&)> also = nullptr) {
    return [this, also](InstallState s) {
      {
        std::lock_guard lock(states_mu_);
        states_.push_back({s.Status, s.Stage, s.Message, s.Progress, s.TotalBytes});
      }
      // Called after the lock is released, so the extra function may read States() or cancel the
      // install, and the log already holds the report that set it off.
      if (also) also(s);
    };
  }
  std::vector<Seen> States() {
    std::lock_guard lock(states_mu_);
    return states_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& s : States()) out.push_back(s.message);
    return out;
  }

 private:
  std::mutex states_mu_;  // guards states_
  std::vector<Seen> states_;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name together keep test processes that run side by side out of each
    // other's folders. A leftover folder of the same name is removed first.
    root_ = fs::temp_directory_path() / ("brindell_install_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "cache");
    downloader::Options opts;
    opts.CacheDir = (root_ / "cache").string();
    // Without retries, a failing download comes back to the test sooner.
    opts.MaxRetries = 0;
    downloader_ = std::make_shared<downloader::HTTPDownloader>(opts);
  }
  void TearDown() override {
    downloader_.reset();
    fs::remove_all(root_);
  }

  std::unique_ptr<TestKind> Make(std::vector<manifest::XPUVersion> versions) {
    auto args = Args((root_ / "runtimes").string(), HostManifest("testrt", std::move(versions)), "test-kind", host_);
    args.deps.downloader = downloader_;
    auto rt = std::make_unique<TestKind>(std::move(args));
    // Works out the installed state up front, so a version folder that a test puts in place before
    // Make is already counted.
    rt->CheckInstallationStatus();
    return rt;
  }

  // Spells out the layout the tests expect on disk: root, runtime name, OS, architecture, vendor,
  // version. The vendor is fixed to "cpu", so the path does not fit once host_ is switched to
  // another one.
  fs::path VersionDir(const std::string& v) {
    auto p = manifest::CurrentPlatform();
    return root_ / "runtimes" / "testrt" / p.os / p.arch / "cpu" / v;
  }

  // Serves a package under /pkg/<version>.zip and returns its manifest entry.
  manifest::XPUVersion Serve(const std::string& version, const std::string& zip, std::string variant = "") {
    return ServeFile(version, version + ".zip", zip, std::move(variant));
  }
  // Serves a package under /pkg/<file> and returns its manifest entry.
  manifest::XPUVersion ServeFile(const std::string& version, const std::string& file, const std::string& bytes,
                                 std::string variant = "") {
    server_.ServeBytes("/pkg/" + file, file, bytes);
    // The digest is handed over in upper case, so an install that succeeds with this entry also
    // proves that the comparison ignores letter case.
    auto v =
        Version(version, server_.URL("/pkg/" + file), base::ToUpperASCII(base::Sha256Hex(bytes)), std::move(variant));
    v.file_size = static_cast<std::int64_t>(bytes.size());
    return v;
  }

  // Five entries, the first a folder, so the files finish at 40, 60, 80 and 100 percent. The set
  // also carries a mode with the set-user-ID bit, a mode writable by all and a name with a
  // backslash, which the first test checks after extraction.
  static std::string PackageZip() {
    return MakeZip({{"bin/", "", true},
                    {"bin/llama-server", "#!/bin/sh\n", false, 04755},
                    {"bin/lib.so", "lib", false, 0644},
                    {"README", "readme", false, 0666},
                    {"bin/data\\model.txt", "data", false, 0644}});
  }

  FakeHost host_;
  fs::path root_;
  testkit::FakeServer server_;
  std::shared_ptr<downloader::HTTPDownloader> downloader_;
};

TEST_F(InstallTest, InstallReportsEachPhaseThenUninstallRemovesIt) {
  auto rt = Make({Serve("b10068", PackageZip())});
  StateLog log;
  auto st = rt->Install(base::Context(), log.Callback());
  ASSERT_TRUE(st) << st.error().message();

  auto states = log.States();
  std::vector<std::string> want_start = {"开始安装", "准备安装环境", "目录结构创建完成", "开始下载文件"};
  ASSERT_GE(states.size(), 10u);
  for (std::size_t i = 0; i < want_start.size(); ++i) EXPECT_EQ(states[i].message, want_start[i]);
  EXPECT_EQ(states[3].stage, "downloading");
  EXPECT_EQ(states[3].total, static_cast<std::int64_t>(PackageZip().size()));
  // The download's last report is complete, then the fixed tail follows.
  std::vector<std::string> tail;
  // The first four reports are checked above. How many percentages follow depends on the speed of
  // the download, so the rest is compared from its end backwards.
  for (std::size_t i = 4; i < states.size(); ++i) tail.push_back(states[i].message);
  ASSERT_GE(tail.size(), 7u);
  EXPECT_EQ(tail[tail.size() - 8], "下载中：100%");
  EXPECT_EQ(std::vector<std::string>(tail.end() - 7, tail.end()),
            (std::vector<std::string>{"下载完成", "文件校验完成", "解压中：40%", "解压中：60%", "解压中：80%",
                                      "解压中：100%", "安装完成"}));
  EXPECT_EQ(states.back().status, "installed");
  EXPECT_EQ(states.back().stage, "completed");
  EXPECT_EQ(states.back().progress, 100);

  // Backslashes are separators; modes never exceed 0755.
  EXPECT_TRUE(fs::exists(VersionDir("b10068") / "bin" / "data" / "model.txt"));
  struct stat sb {};
  ASSERT_EQ(::stat((VersionDir("b10068") / "bin" / "llama-server").c_str(), &sb), 0);
  // 04755 masked with 0755 loses the set-user-ID bit; in the same way 0666 & 0755 gives 0644 for
  // README.
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((VersionDir("b10068") / "README").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(VersionDir("b10068") / "b10068.zip"));
  EXPECT_EQ(rt->GetInstallStatus(), "installed");
  EXPECT_EQ(rt->GetInfo().InstallPath, VersionDir("b10068").string());
  EXPECT_FALSE(rt->GetInfo().InstallTime.IsZero());

  // Lies above the vendor folder, whose subfolders are what Uninstall removes, so it has to
  // survive.
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "runtimes" / "testrt" / "config.json", "{}"));
  // Pretends a model is running, so the checks below show that Uninstall stops it and clears its
  // process IDs.
  rt->SetStatus("running");
  rt->SetPids({7});
  ASSERT_TRUE(rt->Uninstall(base::Context()));
  EXPECT_FALSE(fs::exists(VersionDir("b10068")));
  // The emptied vendor folder stays, so the second Uninstall below goes through the listing and
  // finds no version in it.
  EXPECT_TRUE(fs::exists(VersionDir("b10068").parent_path()));
  EXPECT_TRUE(fs::exists(root_ / "runtimes" / "testrt" / "config.json"));
  EXPECT_EQ(rt->GetInstallStatus(), "uninstalled");
  EXPECT_TRUE(rt->GetInfo().InstallTime.IsZero());
  EXPECT_EQ(rt->Status(), "stopped");
  EXPECT_TRUE(rt->Pids().empty());
  // Nothing left to remove is still a success.
  ASSERT_TRUE(rt->Uninstall(base::Context()));
}

TEST_F(InstallTest, ChecksumMismatchRemovesTheArchive) {
  auto v = Serve("b1", PackageZip());
  v.sha_256 += " ";  // not trimmed: no longer matches
  auto rt = Make({v});
  StateLog log;
  // The trailing blank gets past the placeholder test, which trims its own copy, and is caught by
  // verify() after the download.
  auto st = rt->Install(base::Context(), log.Callback());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SHA256 verification failed");
  EXPECT_EQ(InstallFailureCode(st.error()), kErrInstallChecksumMismatch);
  EXPECT_EQ(log.States().back().message, "文件校验失败");
  EXPECT_EQ(log.States().back().stage, "verifying");
  // verify() deletes the archive but not the folder. The status stays at error until it is
  // refreshed.
  EXPECT_TRUE(fs::is_empty(VersionDir("b1")));
  EXPECT_EQ(rt->GetInstallStatus(), "error");
  rt->RefreshInstallState();
  EXPECT_EQ(rt->GetInstallStatus(), "uninstalled");  // the empty folder is no install
}

TEST_F(InstallTest, EntriesLeavingTheVersionFolderAreRefused) {
  // Four ways out: parent steps, parent steps spelled with backslashes, an absolute path and a
  // drive letter. The second goes into "bin" and then climbs two levels, so it would land one
  // above the version folder.
  for (const char* name : {"../evil.txt", "bin\\..\\..\\evil.txt", "/abs/evil.txt", "C:\\evil.txt"}) {
    SCOPED_TRACE(name);
    fs::remove_all(root_ / "runtimes");
    // The good entry comes first, so a file is already on disk when the bad one is refused; the
    // check on ok.txt below depends on that order.
    auto rt = Make({Serve("b2", MakeZip({{"ok.txt", "fine"}, {name, "bad"}}))});
    StateLog log;
    auto st = rt->Install(base::Context(), log.Callback());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::HasPrefix(log.States().back().message, "创建文件失败: ")) << log.States().back().message;
    EXPECT_FALSE(fs::exists(VersionDir("b2").parent_path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(VersionDir("b2") / "b2.zip"));
    EXPECT_FALSE(fs::exists("/abs/evil.txt"));
    // What was extracted before the refused entry does not pass for an installed version.
    EXPECT_FALSE(fs::exists(VersionDir("b2") / "ok.txt"));
    rt->RefreshInstallState();
    EXPECT_EQ(rt->GetInstallStatus(), "uninstalled");
  }
  // A version folder that already held files is left to its owner.
  fs::remove_all(root_ / "runtimes");
  // With a file already inside, makeDistDir does not mark the folder as fresh, so a failed
  // extraction must not delete it.
  fs::create_directories(VersionDir("b2"));
  ASSERT_TRUE(base::WriteFileAtomic((VersionDir("b2") / "kept.txt").string(), "kept"));
  auto kept = Make({Serve("b2", MakeZip({{"ok.txt", "fine"}, {"../evil.txt", "bad"}}))});
  ASSERT_FALSE(kept->Install(base::Context(), nullptr));
  EXPECT_TRUE(fs::exists(VersionDir("b2") / "kept.txt"));
  // Links are refused too.
  fs::remove_all(root_ / "runtimes");
  auto rt = Make({Serve("b3", MakeZip({{"link", "/etc/passwd", false, 0777, true}}))});
  ASSERT_FALSE(rt->Install(base::Context(), nullptr));
  // symlink_status looks at the link itself; a plain exists would follow the link and answer for
  // its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(VersionDir("b3") / "link")));
}

TEST_F(InstallTest, CancelledDownloadLeavesNothingHalfInstalled) {
  std::atomic<bool> stop{false};
  server_.Handle("GET", "/slow.zip", [&](net::ResponseWriter& w, net::Request&) {
    // Promises 64 MiB but sends 16 KiB every 20 ms for at most 2000 rounds, about 31 MiB over 40
    // seconds or more, so the transfer can't complete before it is cancelled.
    w.Headers().Set("Content-Length", std::to_string(64 << 20));
    std::string chunk(16 << 10, 'x');
    for (int i = 0; i < 2000 && !stop; ++i) {
      if (!w.Write(chunk) || !w.Flush()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The digest has to be non-blank to pass the placeholder test, but it is never compared because
  // the download does not finish.
  auto v = Version("b4", server_.URL("/slow.zip"), std::string(64, 'a'));
  v.file_size = 64 << 20;
  auto rt = Make({v});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  StateLog log;
  // The first progress report comes from the running download.
  auto st = rt->Install(ctx, log.Callback([cancel = cancel](const InstallState& s) {
    // Runs on the polling thread, about a second into the download, while Install is blocked in
    // the transfer.
    if (base::HasPrefix(s.Message, "下载中")) cancel();
  }));
  stop = true;
  ASSERT_FALSE(st);
  auto last = log.States().back();
  EXPECT_EQ(last.status, "error");
  EXPECT_EQ(last.stage, "downloading");
  EXPECT_EQ(last.message, "安装操作被取消");
  EXPECT_EQ(last.progress, 0);
  EXPECT_EQ(InstallFailureCode(st.error()), kErrInstallCanceled) << st.error().message();
  EXPECT_FALSE(fs::exists(VersionDir("b4") / "slow.zip"));
  EXPECT_FALSE(fs::exists(VersionDir("b4") / "slow.zip.downloading"));
  rt->RefreshInstallState();
  EXPECT_EQ(rt->GetInstallStatus(), "uninstalled");
}

TEST_F(InstallTest, ASecondInstallOfTheSameVersionLeavesTheRunningDownloadAlone) {
  std::atomic<bool> stop{false};
  server_.Handle("GET", "/slow.zip", [&](net::ResponseWriter& w, net::Request&) {
    w.Headers().Set("Content-Length", std::to_string(64 << 20));
    std::string chunk(16 << 10, 'x');
    // 3000 rounds of 20 ms last at least a minute, as long as the waits below may take, and still
    // deliver less than the promised length.
    for (int i = 0; i < 3000 && !stop; ++i) {
      if (!w.Write(chunk) || !w.Flush()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto v = Version("b6", server_.URL("/slow.zip"), std::string(64, 'a'));
  v.file_size = 64 << 20;
  auto rt = Make({v});
  const fs::path partial = VersionDir("b6") / "slow.zip.downloading";
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Status first = base::Ok();
  // The first install runs beside the test. Its result goes into first, which may be read only
  // after the join.
  std::jthread runner([&, ctx = ctx] { first = rt->Install(ctx, nullptr); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The second install is refused only while the first is running, so the test waits for the task
  // to appear. The deadline is shared with the wait for the partial file and keeps these loops
  // from spinning forever when the download does not start.
  while (downloader_->GetRunningTasks() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(downloader_->GetRunningTasks(), 1);
  while (!fs::exists(partial) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Same URL and same destination as the first, so the downloader refuses it as already running,
  // and download() must then leave the partial file alone.
  auto second = rt->Install(base::Context(), nullptr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), downloader::kAlreadyRunningCode)) << second.error().message();
  // Not a failed download: the first one goes on.
  EXPECT_EQ(InstallFailureCode(second.error()), "");
  EXPECT_TRUE(fs::exists(partial));
  cancel();
  stop = true;
  runner.join();
  EXPECT_FALSE(first);
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(InstallTest, CancelDuringExtraction) {
  auto rt = Make({Serve("b5", PackageZip())});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  StateLog log;
  auto st = rt->Install(ctx, log.Callback([cancel = cancel](const InstallState& s) {
    // verify() sends this report last, on the calling thread, so the context is cancelled before
    // the first entry is unpacked.
    if (s.Message == "文件校验完成") cancel();
  }));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  EXPECT_EQ(InstallFailureCode(st.error()), kErrInstallCanceled);
  auto last = log.States().back();
  EXPECT_EQ(last.stage, "extracting");
  EXPECT_EQ(last.message, "安装操作被取消");
  EXPECT_FALSE(fs::exists(VersionDir("b5") / "b5.zip"));
}

// A package the server does not have fails as a download; a full disk is
// told from its errno wherever it is met, even under a download's code.
TEST_F(InstallTest, FailuresCarryTheCodeOfTheirReason) {
  server_.Handle("GET", "/missing.zip", [](net::ResponseWriter& w, net::Request&) { w.WriteHeader(404); });
  // A non-blank digest gets the entry past the placeholder test; the 404 ends the install before
  // it could be compared.
  auto rt = Make({Version("b7", server_.URL("/missing.zip"), std::string(64, 'a'))});
  auto st = rt->Install(base::Context(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(InstallFailureCode(st.error()), kErrInstallDownloadFailed) << st.error().message();

  // The table feeds errors straight to InstallFailureCode. The first case hides a full disk below
  // a download code and must come out as the disk; EACCES and an error without a code must give
  // the empty reason.
  const base::Error full = base::ErrnoError("write partial file", ENOSPC);
  struct Case {
    base::Error err;
    std::string_view code;
  } cases[] = {
      {base::Error("write", std::string(kErrInstallDownloadFailed)).WithCause(full), kErrInstallDiskFull},
      {base::Wrap(base::ErrnoError("write bin/lib.so", EDQUOT), "extract: {}"), kErrInstallDiskFull},
      {base::ErrnoError("open bin/lib.so", EACCES), ""},
      {base::Error("runtime installation verification failed"), ""},
      // A cancelled install says so, whatever else its cause met.
      {base::Error("download", std::string(kErrInstallCanceled)).WithCause(full), kErrInstallCanceled},
      {base::Wrap(base::ErrCanceled(), "extract: {}"), kErrInstallCanceled},
  };
  for (const Case& c : cases) EXPECT_EQ(InstallFailureCode(c.err), c.code) << c.err.message();
}

TEST_F(InstallTest, VersionChoiceFailures) {
  // The digest looks complete, so it is the word in the URL alone that marks the entry as a
  // placeholder. The domain ending is a reserved one that does not resolve.
  auto placeholder = Version("b6", "https://x.invalid/placeholder.zip", std::string(64, 'a'));
  {
    auto rt = Make({placeholder});
    StateLog log;
    auto st = rt->Install(base::Context(), log.Callback());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "runtime version b6 () is missing publish metadata");
    EXPECT_EQ(log.States().back().message, "运行时版本发布元数据缺失");
    EXPECT_FALSE(rt->GetInfo().Installable);
  }
  {
    host_.SetVendor("nvidia");  // the host entry serves only "cpu"
    auto rt = Make({placeholder});
    StateLog log;
    auto st = rt->Install(base::Context(), log.Callback());
    ASSERT_FALSE(st);
    auto p = manifest::CurrentPlatform();
    EXPECT_EQ(st.error().message(),
              "no suitable runtime found for arch=" + p.arch + ", os=" + p.os + ", vendor=nvidia");
    EXPECT_EQ(log.States().back().message, "未找到对应配置");
    EXPECT_EQ(rt->GetInstallStatus(), "error");
    host_.SetVendor("cpu");
  }
  {
    // Joined to the vendor folder, this version would climb out of it, so it must fail before a
    // folder is made.
    auto rt = Make({Version("../b8", "https://x.invalid/b8.zip", std::string(64, 'a'))});
    auto st = rt->Install(base::Context(), nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), R"(runtime version "../b8" is not a folder name)");
    EXPECT_FALSE(fs::exists(VersionDir("b8")));
  }
  {
    auto rt = Make({placeholder});
    // The one entry has a blank variant ID and does not answer to "standard", so the choice fails
    // before its placeholder URL is looked at.
    auto st = rt->InstallVariant(base::Context(), "standard", nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::HasPrefix(st.error().message(), R"(runtime variant "standard" not found for arch=)"));
  }
}

TEST_F(InstallTest, UpdateFromOlderBuildIsDetectedThenUsed) {
  // A folder with a file in it counts as an installed version, which is all it takes to set up the
  // older build.
  fs::create_directories(VersionDir("b9204"));
  ASSERT_TRUE(base::WriteFileAtomic(VersionDir("b9204") / "llama-server", "old"));
  auto old_entry = Version("b9204", "https://x.invalid/b9204.zip", std::string(64, 'a'), "standard");
  auto rt = Make({Serve("b10068", PackageZip(), "standard"), old_entry});
  EXPECT_EQ(rt->CurrentVersion(), "b9204");
  auto check = rt->CheckVariantUpdateRequired("standard");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->update_required);
  EXPECT_EQ(check->latest_version, "b10068");

  // Asks under a different name from the one in the manifest. The expectations below hold that the
  // entry marked "standard" is the one installed and that the preference is saved as "standard".
  ASSERT_TRUE(rt->InstallVariant(base::Context(), "mtp", nullptr));
  EXPECT_EQ(rt->CurrentVersion(), "b10068");
  // Newest first by number: in descending text order "b9204" would come ahead of "b10068".
  EXPECT_EQ(rt->InstalledVersions(), (std::vector<std::string>{"b10068", "b9204"}));
  EXPECT_EQ(rt->GetConfig()->GetString("preferred_variant"), "standard");
  EXPECT_EQ(rt->GetConfig()->GetString("preferred_version"), "b10068");
  check = rt->CheckVariantUpdateRequired("standard");
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->update_required);
  EXPECT_EQ(check->current_version, "b10068");

  ASSERT_TRUE(rt->ClearPreferredRuntimeVariant());
  EXPECT_EQ(rt->CurrentVersion(), "b10068");  // still the newest standard build
}

// A kind whose install hooks can refuse, take the archive over or fail afterwards.
class HookKind : public TestKind {
 public:
  using TestKind::TestKind;
  base::Status BeforeInstall(const base::Context&) override {
    if (refuse) return base::Err("not now");
    return base::Ok();
  }
  // Returning true tells unpack() to skip its own extraction. The file written here matters:
  // without it the version folder would be empty once the archive is gone, and the installation
  // check would fail.
  base::Result<bool> AfterDownload(const base::Context&, const std::string& archive, InstallCallback) override {
    if (!take_over) return false;
    fs::path dir = fs::path(archive).parent_path();
    EXPECT_TRUE(base::WriteFileAtomic(dir / "own-layout", "x"));
    return true;
  }
  base::Status AfterInstall(const base::Context&, InstallCallback) override {
    if (fail_after) return base::Err("post-install failed");
    return base::Ok();
  }
  bool refuse = false;
  bool take_over = false;
  bool fail_after = false;
};

TEST_F(InstallTest, KindHooksShapeTheInstall) {
  auto args = Args((root_ / "runtimes").string(), HostManifest("testrt", {Serve("b7", PackageZip())}));
  args.deps.downloader = downloader_;
  HookKind rt(std::move(args));
  rt.CheckInstallationStatus();

  rt.refuse = true;
  StateLog refused;
  auto st = rt.Install(base::Context(), refused.Callback());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "not now");
  // BeforeInstall runs ahead of the first report, so a refusal leaves no trace in the log or the
  // status.
  EXPECT_TRUE(refused.States().empty());
  EXPECT_EQ(rt.GetInstallStatus(), "uninstalled");

  rt.refuse = false;
  rt.take_over = true;
  rt.fail_after = true;
  StateLog log;
  st = rt.Install(base::Context(), log.Callback());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "post-install failed");
  EXPECT_TRUE(fs::exists(VersionDir("b7") / "own-layout"));
  EXPECT_FALSE(fs::exists(VersionDir("b7") / "README"));  // the kind took the archive over
  EXPECT_FALSE(fs::exists(VersionDir("b7") / "b7.zip"));
  // AfterInstall comes after the installation check, so its failure is returned but does not take
  // the installed status back.
  EXPECT_EQ(rt.GetInstallStatus(), "installed");
  EXPECT_EQ(log.States().back().message, "文件校验完成");  // no final state after a failed AfterInstall
}

// Linux engine builds are published as tar.gz with one top folder and SONAME
// links between the libraries.
TEST_F(InstallTest, TarGzPackagesInstallWithoutTheirTopFolderAndKeepTheirLinks) {
  // Four entries with the folder first, so the reports are 2/4, 3/4 and 4/4; the link counts as a
  // file and gets a report of its own.
  const std::string tar = MakeTarGz({{"llama-b12110/", "", true},
                                     {"llama-b12110/llama-server", "#!/bin/sh\n", false, 0755},
                                     {"llama-b12110/libllama.so.0.6.0", "lib", false, 0755},
                                     {"llama-b12110/libllama.so.0", "libllama.so.0.6.0", false, 0777, true}});
  auto rt = Make({ServeFile("b12110", "llama-b12110-bin-ubuntu-x64.tar.gz", tar)});
  StateLog log;
  auto st = rt->Install(base::Context(), log.Callback());
  ASSERT_TRUE(st) << st.error().message();
  auto messages = log.Messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(messages.end() - 4, messages.end()),
            (std::vector<std::string>{"解压中：50%", "解压中：75%", "解压中：100%", "安装完成"}));
  const fs::path dir = VersionDir("b12110");
  struct stat sb {};
  ASSERT_EQ(::stat((dir / "llama-server").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  // The link must arrive as a link with the same relative target, not as a copy of the library.
  EXPECT_EQ(fs::read_symlink(dir / "libllama.so.0"), "libllama.so.0.6.0");
  EXPECT_FALSE(fs::exists(dir / "llama-b12110"));
  EXPECT_FALSE(fs::exists(dir / "llama-b12110-bin-ubuntu-x64.tar.gz"));
  EXPECT_EQ(rt->GetInfo().InstallPath, dir.string());

  // A link leading out of the package fails the install and leaves no folder behind.
  const std::string bad = MakeTarGz({{"llama-b2/llama-server", "x", false, 0755},
                                     {"llama-b2/libevil.so", "../../../../etc/passwd", false, 0777, true}});
  auto bad_rt = Make({ServeFile("b2", "llama-b2.tar.gz", bad)});
  StateLog bad_log;
  st = bad_rt->Install(base::Context(), bad_log.Callback());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            R"(archive entry "llama-b2/libevil.so" is a link that leads out of the destination folder)");
  EXPECT_TRUE(base::HasPrefix(bad_log.States().back().message, "创建文件失败: ")) << bad_log.States().back().message;
  // makeDistDir created this folder, so the failed extraction removes it whole, including the
  // program unpacked before the link.
  EXPECT_FALSE(fs::exists(VersionDir("b2")));
  EXPECT_EQ(bad_rt->GetInstallStatus(), "error");
}

// What a Linux machine is offered from the shipped catalogue: the published
// llama.cpp build with its digest, CPU or Vulkan by the machine's vendor.
TEST_F(InstallTest, ShippedCatalogueOffersThePublishedLlamaCppBuildOnLinux) {
  auto p = manifest::CurrentPlatform();
  if (p != manifest::Platform{"linux", "amd64"}) GTEST_SKIP() << "the catalogue's published builds are for linux/amd64";
  auto shipped = manifest::NewManifestLoader({}).LoadRuntimeManifest("llama.cpp");
  ASSERT_TRUE(shipped) << shipped.error().message();
  auto args = Args((root_ / "runtimes").string(), *shipped, "test-kind", host_);
  args.deps.downloader = downloader_;
  TestKind rt(std::move(args));
  rt.CheckInstallationStatus();
  const std::string base = "https://github.com/ggml-org/llama.cpp/releases/download/b12110/";
  struct Case {
    const char* vendor;
    std::string url, sha;
  };
  const Case cases[] = {
      {"cpu", base + "llama-b12110-bin-ubuntu-x64.tar.gz",
       "368227edcc229be5f9bed16a2223d79b5e41d0ac2e19bcf5825e82291c060e55"},
      {"nvidia", base + "llama-b12110-bin-ubuntu-vulkan-x64.tar.gz",
       "a5d741940956ec62e8783aee7e5a4c7c761af867d6f027c3277a51e1a3ac59b0"},
      {"amd", base + "llama-b12110-bin-ubuntu-vulkan-x64.tar.gz",
       "a5d741940956ec62e8783aee7e5a4c7c761af867d6f027c3277a51e1a3ac59b0"},
      {"intel", base + "llama-b12110-bin-ubuntu-vulkan-x64.tar.gz",
       "a5d741940956ec62e8783aee7e5a4c7c761af867d6f027c3277a51e1a3ac59b0"},
  };
  // One runtime serves all four rounds, as the vendor is asked anew at every selection. The three
  // GPU vendors share the Vulkan build.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor);
    host_.SetVendor(c.vendor);
    auto sel = rt.findRuntimeVersionForCurrentPlatform("");
    ASSERT_TRUE(sel) << sel.error().message();
    EXPECT_EQ(sel->version.version, "b12110");
    EXPECT_EQ(sel->variant_id, "standard");
    EXPECT_EQ(sel->version.downloads.model_scope, c.url);
    EXPECT_EQ(sel->version.sha_256, c.sha);
    EXPECT_FALSE(IsPlaceholderRuntimeVersion(sel->version));
    EXPECT_TRUE(rt.GetInfo().Installable);
  }
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Reads until the stream ends instead of asking for the size first, which matters for files under
// /proc, whose reported size is zero. A file that can't be opened gives an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The llama-server build beside exe, packaged as the published Linux builds
// are: under one top folder, the launcher with its libraries and their
// SONAME links as links.
std::string PackageOfBuild(const fs::path& exe, const std::string& top) {
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(exe.parent_path())) {
    const std::string name = e.path().filename().string();
    // Matches "libllama.so.0.6.0" as well as "libllama.so", because ".so" need not end the name.
    if (name == "llama-server" || (base::HasPrefix(name, "lib") && name.find(".so") != std::string::npos)) {
      names.push_back(e.path());
    }
  }
  // Directory order is unspecified; sorting gives the archive the same entry order on each run.
  std::sort(names.begin(), names.end());
  std::vector<testutil::ZipItem> items = {{top + "/", "", true}};
  for (const auto& p : names) {
    const std::string name = top + "/" + p.filename().string();
    // Has to be asked before reading: ReadAll follows a link, and the archive would then hold a
    // second copy of the library instead of the link.
    if (fs::is_symlink(p)) {
      items.push_back({name, fs::read_symlink(p).string(), false, 0777, true});
    } else {
      items.push_back({name, ReadAll(p), false, static_cast<int>(fs::status(p).permissions() & fs::perms::mask)});
    }
  }
  return MakeTarGz(items);
}

class EnginePackageInstall : public InstallTest {};

// The real llama-server, packaged like the published build, installs from the
// catalogue's kind of archive and serves a model from its install folder.
TEST_F(EnginePackageInstall, InstalledBuildServesTheTinyModel) {
  const fs::path exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  const std::string model = Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  auto rt = Make({ServeFile("b12110", "llama-b12110-bin-ubuntu-x64.tar.gz", PackageOfBuild(exe, "llama-b12110"))});
  auto st = rt->Install(base::Context(), nullptr);
  ASSERT_TRUE(st) << st.error().message();
  // Resolves links in the temporary path, because the process's memory map lists resolved paths
  // and the last check searches it for this one.
  const fs::path dir = fs::canonical(VersionDir("b12110"));
  for (const auto& e : fs::directory_iterator(exe.parent_path())) {
    if (!e.is_symlink()) continue;
    const fs::path installed = dir / e.path().filename();
    ASSERT_TRUE(fs::is_symlink(installed)) << installed;
    EXPECT_EQ(fs::read_symlink(installed), fs::read_symlink(e.path()));
  }

  // The build in the cache finds its libraries by an absolute run path;
  // LD_LIBRARY_PATH comes first, so the installed copies are the ones loaded.
  const int port = testkit::FreeLoopbackPort();
  platform::StartOptions opts;
  opts.executable = dir / "llama-server";
  opts.args = {"-m",        model, "-c",     "512",       "-np",    "1",
               "--threads", "1",   "--host", "127.0.0.1", "--port", std::to_string(port)};
  std::vector<std::string> env;
  // An inherited LD_LIBRARY_PATH is dropped first, so that the one added below is the only entry
  // of that name.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!base::HasPrefix(*e, "LD_LIBRARY_PATH=")) env.emplace_back(*e);
  }
  env.push_back("LD_LIBRARY_PATH=" + dir.string());
  opts.env = env;
  opts.dir = dir;
  std::mutex log_mu;
  std::string output;
  opts.std_out = platform::Stdio::Writer([&](std::string_view d) {
    // Output may arrive on another thread while the test runs, so both sides take log_mu.
    std::lock_guard lock(log_mu);
    output.append(d);
  });
  opts.std_err = platform::Stdio::SameAsStdout();
  auto proc = platform::StartProcess(std::move(opts));
  ASSERT_TRUE(proc) << proc.error().message();
  net::Client client(net::ClientOptions{.connect_timeout = std::chrono::milliseconds(500)});
  const std::string health = fmt::format("http://127.0.0.1:{}/health", port);
  bool ready = testkit::Eventually(
      [&] {
        // A process that has died ends the wait as well, sparing the full 60 seconds; exited below
        // then tells that case from a real answer.
        if ((*proc)->TryWait()) return true;
        auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(2));
        auto r = client.Get(ctx, health);
        return r && r->status == 200;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  const bool exited = (*proc)->TryWait().has_value();
  // Has to be read before the signal, since the memory map is gone once the process has ended.
  const std::string maps = ReadAll(fmt::format("/proc/{}/maps", (*proc)->pid()));
  (void)(*proc)->Signal(SIGTERM);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  if (!(*proc)->Wait(ctx)) (*proc)->CloseJob();
  std::lock_guard lock(log_mu);
  ASSERT_TRUE(ready && !exited) << output;
  // Shows that the library was loaded from the install folder and not from the build it was
  // packaged from.
  EXPECT_NE(maps.find((dir / "libllama-server-impl.so").string()), std::string::npos) << maps;
}

TEST(DownloadFileNameFromURL, LastPathElementOrFallback) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://h/a/b/llama.zip", "llama.zip"},
      {"https://h/a/b/llama.zip?x=1#f", "llama.zip"},
      {"https://h/a/pkg/", "pkg"},
      {"https://h/a\\win.zip", "win.zip"},
      {"https://h", "fallback.tmp"},
      {"https://h/", "fallback.tmp"},
      {"https://h/.", "fallback.tmp"},
  };
  // The URLs that stop at the host, at its slash or at a lone dot have no usable last element and
  // give the fallback.
  for (const auto& c : cases) EXPECT_EQ(DownloadFileNameFromURL(c.url, "fallback.tmp"), c.want) << c.url;
}

// The plain helper differs from the installer's extraction: it creates no folder for an empty
// folder entry and gives the file 0644 even though the archive says 0755.
TEST(Unzip, PlainExtractionSkipsFolderEntries) {
  fs::path dir = fs::temp_directory_path() / ("brindell_unzip_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(
      base::WriteFileAtomic(dir / "a.zip", MakeZip({{"empty/", "", true}, {"m/model.gguf", "gguf", false, 0755}})));
  ASSERT_TRUE(zip::Unzip((dir / "a.zip").string(), (dir / "out").string()));
  EXPECT_FALSE(fs::exists(dir / "out" / "empty"));
  struct stat sb {};
  ASSERT_EQ(::stat((dir / "out" / "m" / "model.gguf").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  ASSERT_TRUE(base::WriteFileAtomic(dir / "b.zip", MakeZip({{"../x", "bad"}})));
  auto st = zip::Unzip((dir / "b.zip").string(), (dir / "out").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(archive entry "../x" leaves the destination folder)");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindell::runtime
