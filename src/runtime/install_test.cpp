#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "downloader/downloader.h"
#include "zip/extract.h"
#include "runtime/base_runtime.h"
#include "runtime/base_test_util.h"
#include "testing/fake_server.h"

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

struct Seen {
  std::string status, stage, message;
  int progress;
  std::int64_t total;
};

class StateLog {
 public:
  InstallCallback Callback(std::function<void(const InstallState&)> also = nullptr) {
    return [this, also](InstallState s) {
      {
        std::lock_guard lock(states_mu_);
        states_.push_back({s.Status, s.Stage, s.Message, s.Progress, s.TotalBytes});
      }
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
    root_ = fs::temp_directory_path() / ("brindell_install_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "cache");
    downloader::Options opts;
    opts.CacheDir = (root_ / "cache").string();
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
    rt->CheckInstallationStatus();
    return rt;
  }

  fs::path VersionDir(const std::string& v) {
    auto p = manifest::CurrentPlatform();
    return root_ / "runtimes" / "testrt" / p.os / p.arch / "cpu" / v;
  }

  // Serves a package under /pkg/<version>.zip and returns its manifest entry.
  manifest::XPUVersion Serve(const std::string& version, const std::string& zip, std::string variant = "") {
    server_.ServeBytes("/pkg/" + version + ".zip", version + ".zip", zip);
    auto v = Version(version, server_.URL("/pkg/" + version + ".zip"), base::ToUpperASCII(base::Sha256Hex(zip)),
                     std::move(variant));
    v.file_size = static_cast<std::int64_t>(zip.size());
    return v;
  }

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
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((VersionDir("b10068") / "README").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(VersionDir("b10068") / "b10068.zip"));
  EXPECT_EQ(rt->GetInstallStatus(), "installed");
  EXPECT_EQ(rt->GetInfo().InstallPath, VersionDir("b10068").string());
  EXPECT_FALSE(rt->GetInfo().InstallTime.IsZero());

  ASSERT_TRUE(base::WriteFileAtomic(root_ / "runtimes" / "testrt" / "config.json", "{}"));
  rt->SetStatus("running");
  rt->SetPids({7});
  ASSERT_TRUE(rt->Uninstall(base::Context()));
  EXPECT_FALSE(fs::exists(VersionDir("b10068")));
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
  auto st = rt->Install(base::Context(), log.Callback());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SHA256 verification failed");
  EXPECT_EQ(log.States().back().message, "文件校验失败");
  EXPECT_EQ(log.States().back().stage, "verifying");
  EXPECT_TRUE(fs::is_empty(VersionDir("b1")));
  EXPECT_EQ(rt->GetInstallStatus(), "error");
  rt->RefreshInstallState();
  EXPECT_EQ(rt->GetInstallStatus(), "uninstalled");  // the empty folder is no install
}

TEST_F(InstallTest, EntriesLeavingTheVersionFolderAreRefused) {
  for (const char* name : {"../evil.txt", "bin\\..\\..\\evil.txt", "/abs/evil.txt", "C:\\evil.txt"}) {
    SCOPED_TRACE(name);
    fs::remove_all(root_ / "runtimes");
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
  fs::create_directories(VersionDir("b2"));
  ASSERT_TRUE(base::WriteFileAtomic((VersionDir("b2") / "kept.txt").string(), "kept"));
  auto kept = Make({Serve("b2", MakeZip({{"ok.txt", "fine"}, {"../evil.txt", "bad"}}))});
  ASSERT_FALSE(kept->Install(base::Context(), nullptr));
  EXPECT_TRUE(fs::exists(VersionDir("b2") / "kept.txt"));
  // Links are refused too.
  fs::remove_all(root_ / "runtimes");
  auto rt = Make({Serve("b3", MakeZip({{"link", "/etc/passwd", false, 0777, true}}))});
  ASSERT_FALSE(rt->Install(base::Context(), nullptr));
  EXPECT_FALSE(fs::exists(fs::symlink_status(VersionDir("b3") / "link")));
}

TEST_F(InstallTest, CancelledDownloadLeavesNothingHalfInstalled) {
  std::atomic<bool> stop{false};
  server_.Handle("GET", "/slow.zip", [&](net::ResponseWriter& w, net::Request&) {
    w.Headers().Set("Content-Length", std::to_string(64 << 20));
    std::string chunk(16 << 10, 'x');
    for (int i = 0; i < 2000 && !stop; ++i) {
      if (!w.Write(chunk) || !w.Flush()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto v = Version("b4", server_.URL("/slow.zip"), std::string(64, 'a'));
  v.file_size = 64 << 20;
  auto rt = Make({v});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  StateLog log;
  // The first progress report comes from the running download.
  auto st = rt->Install(ctx, log.Callback([cancel = cancel](const InstallState& s) {
    if (base::HasPrefix(s.Message, "下载中")) cancel();
  }));
  stop = true;
  ASSERT_FALSE(st);
  auto last = log.States().back();
  EXPECT_EQ(last.status, "error");
  EXPECT_EQ(last.stage, "downloading");
  EXPECT_EQ(last.message, "安装操作被取消");
  EXPECT_EQ(last.progress, 0);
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
  std::jthread runner([&, ctx = ctx] { first = rt->Install(ctx, nullptr); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (downloader_->GetRunningTasks() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(downloader_->GetRunningTasks(), 1);
  while (!fs::exists(partial) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto second = rt->Install(base::Context(), nullptr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), downloader::kAlreadyRunningCode)) << second.error().message();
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
    if (s.Message == "文件校验完成") cancel();
  }));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  auto last = log.States().back();
  EXPECT_EQ(last.stage, "extracting");
  EXPECT_EQ(last.message, "安装操作被取消");
  EXPECT_FALSE(fs::exists(VersionDir("b5") / "b5.zip"));
}

TEST_F(InstallTest, VersionChoiceFailures) {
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
    EXPECT_EQ(rt->GetInstallStatus(), "error");    host_.SetVendor("cpu");
  }
  {
    auto rt = Make({Version("../b8", "https://x.invalid/b8.zip", std::string(64, 'a'))});
    auto st = rt->Install(base::Context(), nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), R"(runtime version "../b8" is not a folder name)");
    EXPECT_FALSE(fs::exists(VersionDir("b8")));
  }
  {
    auto rt = Make({placeholder});
    auto st = rt->InstallVariant(base::Context(), "standard", nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::HasPrefix(st.error().message(), R"(runtime variant "standard" not found for arch=)"));
  }
}

TEST_F(InstallTest, UpdateFromOlderBuildIsDetectedThenUsed) {
  fs::create_directories(VersionDir("b9204"));
  ASSERT_TRUE(base::WriteFileAtomic(VersionDir("b9204") / "llama-server", "old"));
  auto old_entry = Version("b9204", "https://x.invalid/b9204.zip", std::string(64, 'a'), "standard");
  auto rt = Make({Serve("b10068", PackageZip(), "standard"), old_entry});
  EXPECT_EQ(rt->CurrentVersion(), "b9204");
  auto check = rt->CheckVariantUpdateRequired("standard");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->update_required);
  EXPECT_EQ(check->latest_version, "b10068");

  ASSERT_TRUE(rt->InstallVariant(base::Context(), "mtp", nullptr));
  EXPECT_EQ(rt->CurrentVersion(), "b10068");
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
  EXPECT_EQ(rt.GetInstallStatus(), "installed");
  EXPECT_EQ(log.States().back().message, "文件校验完成");  // no final state after a failed AfterInstall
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
  for (const auto& c : cases) EXPECT_EQ(DownloadFileNameFromURL(c.url, "fallback.tmp"), c.want) << c.url;
}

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
