/*
 * Runs the install, cancel, uninstall and migrate calls of BaseRuntime against a local fake server
 * and real files below the fixture's root. A test builds a manifest from served entries, hands it
 * to Make with or without a downloader, calls the runtime and then checks the disk, the returned
 * error and the captured log. The two tests that interrupt a download run InstallModel on a second
 * thread and poll for its partial file before they act. Catalogue refreshes are observed through
 * the invalidate callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/text/text.h"
#include "downloader/downloader.h"
#include "downloader/selector.h"
#include "runtime/model_files.h"
#include "runtime/test_util.h"
#include "testing/http/fake_server.h"

namespace brindell::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Downloads;
using testutil::File;
using testutil::HostModel;
using testutil::MakeZip;
using testutil::WriteBytes;

// Adds a real HTTP downloader and a server with fast and slow routes to the shared fixture. The
// downloader caches below root_, so the base set-up has to come first and the base tear-down last.
class ModelFilesTest : public testutil::ModelsFixture {
 protected:
  void SetUp() override {
    ModelsFixture::SetUp();
    downloader::Options opts;
    opts.CacheDir = (root_ / "dlcache").string();
    // Without retries a failing download reports its error at once.
    opts.MaxRetries = 0;
    downloader_ = std::make_shared<downloader::HTTPDownloader>(opts);
  }
  void TearDown() override {
    downloader_.reset();
    ModelsFixture::TearDown();
  }

  // Serves data under path and returns a download entry for it.
  manifest::DownloadSource Serve(const std::string& path, const std::string& data, std::string file_name) {
    server_.ServeBytes(path, fs::path(path).filename().string(), data);
    // The declared size is that of the served data, so a test that needs another size changes the
    // entry afterwards.
    return File(std::move(file_name), static_cast<std::int64_t>(data.size()), server_.URL(path));
  }

  // A route that sends 64 MiB slowly until stop is set.
  manifest::DownloadSource ServeSlow(const std::string& path, std::string file_name) {
    server_.Handle("GET", path, [this](net::ResponseWriter& w, net::Request&) {
      // Announces 67,108,864 bytes, while the loop sends at most 4000 chunks of 16,384, or
      // 65,536,000. The transfer therefore cannot complete, and with its pauses it lasts at least
      // 40 seconds unless it is stopped.
      w.Headers().Set("Content-Length", std::to_string(64 << 20));
      std::string chunk(16 << 10, 's');
      for (int i = 0; i < 4000 && !stop_slow_; ++i) {
        // A failed write or flush ends the route, for instance once the client has gone after a
        // cancel.
        if (!w.Write(chunk) || !w.Flush()) return;
        std::this_thread::sleep_for(10ms);
      }
    });
    return File(std::move(file_name), 64 << 20, server_.URL(path));
  }

  testkit::FakeServer server_;
  std::shared_ptr<downloader::HTTPDownloader> downloader_;
  std::atomic<bool> stop_slow_{false};
};

// Follows one model through its whole life: install, after-install hook, uninstall,
// after-uninstall hook. The five sources cover a plain file, one in a sub-folder, a zip, a
// placeholder folder and an empty file.
TEST_F(ModelFilesTest, InstallsSeveralFilesWithProgressThenUninstalls) {
  std::string weights(300 << 10, 'w');
  std::string proj(40 << 10, 'p');
  // Both entries lie under tok/, so finding them at dir/tok shows that the zip was unpacked into
  // the model's root folder.
  std::string zip = MakeZip({{"tok/vocab.txt", "vocab"}, {"tok/merges.txt", "merges"}});
  auto m = HostModel("org/model:q4", {{"hugging_face",
                                       {Serve("/hub/weights.gguf", weights, "weights.gguf"),
                                        Serve("/hub/mmproj.bin", proj, "sub/mmproj.bin"),
                                        Serve("/hub/pack.ZIP", zip, "pack.ZIP"), File("cache/", 0),
                                        File("config.json", 0)}}});
  auto rt = Make({m}, downloader_);
  std::vector<std::string> invalidated;
  rt->SetModelCatalogInvalidate([&](const Name& kind) { invalidated.push_back(kind); });

  std::mutex seen_mu;
  std::vector<double> percents;
  std::vector<ModelDownloadProgress> bytes;
  // Progress is asked for twice, through the context and through the argument of InstallModel. The
  // mutex guards the vectors whichever thread the reports come from.
  auto ctx = WithModelDownloadProgressCallback(base::Context(), [&](const ModelDownloadProgress& p) {
    std::lock_guard lock(seen_mu);
    bytes.push_back(p);
  });
  auto st = rt->InstallModel(ctx, m, [&](double percent, double) {
    std::lock_guard lock(seen_mu);
    percents.push_back(percent);
  });
  ASSERT_TRUE(st) << st.error().message();

  // The "/" and the ":" of the name have each become "_".
  fs::path dir = HostDir("org_model_q4");
  EXPECT_EQ(*base::ReadFile(dir / "weights.gguf"), weights);
  EXPECT_EQ(*base::ReadFile(dir / "sub" / "mmproj.bin"), proj);
  EXPECT_EQ(*base::ReadFile(dir / "tok" / "merges.txt"), "merges");
  EXPECT_FALSE(fs::exists(dir / "pack.ZIP"));  // unpacked, then removed
  EXPECT_TRUE(fs::is_directory(dir / "cache"));
  EXPECT_TRUE(fs::is_regular_file(dir / "config.json"));
  EXPECT_EQ(fs::file_size(dir / "config.json"), 0u);
  {
    std::lock_guard lock(seen_mu);
    ASSERT_FALSE(percents.empty());
    EXPECT_DOUBLE_EQ(percents.back(), 100.0);
    ASSERT_EQ(bytes.size(), percents.size());  // both callbacks get every report
    // The two size-0 entries add nothing: the total is 307,200 for the weights, 40,960 for the
    // projector and the length of the zip.
    const std::int64_t total = static_cast<std::int64_t>(weights.size() + proj.size() + zip.size());
    EXPECT_EQ(bytes.back().TotalBytes, total);
    EXPECT_EQ(bytes.back().DownloadedBytes, total);
  }
  // The mark is gone as soon as InstallModel has returned.
  EXPECT_FALSE(rt->isModelDownloading("org/model:q4"));
  EXPECT_TRUE(invalidated.empty());  // refreshing is the after-install hook's job

  ASSERT_TRUE(rt->AfterInstallModel(base::Context(), m));
  EXPECT_EQ(invalidated, std::vector<std::string>{"llama.cpp"});
  auto info = rt->GetModelInfo("org/model:q4");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->Status, "installed");
  // The scan reports the very folder that install filled, and the uninstall below gets it back as
  // its path.
  EXPECT_EQ(info->InstallPath, dir.string());

  ASSERT_TRUE(rt->UnInstallModel(base::Context(), *info));
  EXPECT_FALSE(fs::exists(dir / "weights.gguf"));
  EXPECT_FALSE(fs::exists(dir / "sub" / "mmproj.bin"));
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  ASSERT_TRUE(rt->AfterUnInstallModel(base::Context(), *info));
  EXPECT_EQ(rt->GetModelInfo("org/model:q4")->Status, "uninstalled");
  // One refresh from each hook; UnInstallModel itself triggered none.
  EXPECT_EQ(invalidated.size(), 2u);
}

// The empty "model_scope" list is passed over in favour of "hugging_face". "keep/" becomes a
// folder because of its trailing slash, while "b" becomes an empty file.
TEST_F(ModelFilesTest, NamelessEntriesPlaceholdersAndOtherArchives) {
  std::string data = "abc";
  // Third in the list, thus index 2, and without a file name: it is stored as "m_2.gguf", with the
  // extension taken from its URL.
  auto unnamed = Serve("/x/weights.gguf", data, "");
  auto zero = Serve("/x/unsized.bin", "zz", "unsized.bin");
  zero.file_size = 0;  // with a url it is downloaded like any other entry
  auto tarball = Serve("/x/pack.tar.gz", "not unpacked", "pack.tar.gz");
  Downloads d{{"model_scope", {}}, {"hugging_face", {File("keep/", 0), File("b", 0), unnamed, zero, tarball}}};
  auto m = HostModel("m", d);
  auto rt = Make({m}, downloader_);
  ASSERT_TRUE(rt->InstallModel(base::Context(), m, nullptr));
  EXPECT_EQ(*base::ReadFile(HostDir("m") / "m_2.gguf"), "abc");
  // Two bytes arrive although the entry says 0: because of the URL it was not treated as a
  // placeholder.
  EXPECT_EQ(*base::ReadFile(HostDir("m") / "unsized.bin"), "zz");
  EXPECT_TRUE(fs::is_directory(HostDir("m") / "keep"));
  EXPECT_EQ(fs::file_size(HostDir("m") / "b"), 0u);
  EXPECT_EQ(*base::ReadFile(HostDir("m") / "pack.tar.gz"), "not unpacked");  // only zip files are unpacked
}

// Uses a real selector with its endpoints on the fake server. Each hub serves a file of a
// different name, so the file found on disk tells which list was used.
TEST_F(ModelFilesTest, SelectedHubListIsPreferredWhenItHasEntries) {
  // A machine in China whose ModelScope answers: the selector says "modelscope".
  server_.RespondJSON("GET", "/geo", 200, {{"ip", "1.2.3.4"}, {"country", "CN"}});
  server_.Respond("GET", "/modelscope", testkit::Reply{200, "ok", "text/html"});
  server_.Respond("HEAD", "/modelscope", testkit::Reply{200, "", "text/html"});
  downloader::SelectorOptions opts;
  opts.Logger = log_;
  // A cache file of its own keeps an answer stored elsewhere on the machine from deciding the
  // test.
  opts.CacheFile = (root_ / "selector" / "cache.json").string();
  opts.Endpoints.GeoServiceA = server_.URL("/geo");
  // No route is set up for "/none", so of the geo services only the first has an answer, and the
  // other hub has none.
  opts.Endpoints.GeoServiceB = opts.Endpoints.GeoServiceC = opts.Endpoints.GeoServiceD = server_.URL("/none");
  opts.Endpoints.HuggingFaceURL = server_.URL("/none");
  opts.Endpoints.ModelScopeURL = server_.URL("/modelscope");
  opts.RequestTimeout = std::chrono::seconds(20);
  // Locale and culture are supplied as functions, so the settings of the machine running the test
  // do not matter.
  opts.PreferredLocales = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{"zh-CN"}); };
  opts.SystemCulture = [](const base::Context&) { return base::Result<std::string>("zh-CN"); };
  auto selector = std::make_shared<downloader::DownloadSourceSelector>(opts);
  // A precondition: with another answer the checks below would say nothing about the preference.
  ASSERT_EQ(selector->Select(base::Context()), "modelscope");

  auto both = HostModel("both", {{"hugging_face", {Serve("/hf/a.bin", "hf", "from-hf.bin")}},
                                 {"model_scope", {Serve("/ms/a.bin", "ms", "from-ms.bin")}}});
  // "github" has entries too, so this also shows that "hugging_face" comes before it in the fixed
  // order.
  auto hf_only = HostModel("hf-only", {{"model_scope", {}}, {"github", {Serve("/gh/a.bin", "gh", "from-gh.bin")}},
                                       {"hugging_face", {Serve("/hf/b.bin", "hf", "from-hf.bin")}}});
  auto rt = Make({both, hf_only}, downloader_, "llama.cpp", selector);
  ASSERT_TRUE(rt->InstallModel(base::Context(), both, nullptr));
  EXPECT_TRUE(fs::exists(HostDir("both") / "from-ms.bin"));
  EXPECT_FALSE(fs::exists(HostDir("both") / "from-hf.bin"));
  // Nothing under "model_scope": the fixed order, which skips the empty list.
  ASSERT_TRUE(rt->InstallModel(base::Context(), hf_only, nullptr));
  EXPECT_TRUE(fs::exists(HostDir("hf-only") / "from-hf.bin"));
  EXPECT_FALSE(fs::exists(HostDir("hf-only") / "from-gh.bin"));
}

// Each case stops at a different step: matching the platform, choosing a list, joining the path,
// starting the batch. After every one of them the model must no longer count as downloading.
TEST_F(ModelFilesTest, InstallFailures) {
  struct Case {
    std::string name;
    Downloads downloads;
    std::string vendor;
    std::string want;
  };
  auto p = manifest::CurrentPlatform();
  const std::vector<Case> cases = {
      {"no xpu", {{"model_scope", {File("a", 1, "http://127.0.0.1:1/a")}}}, "nvidia",
       fmt::format("no suitable model found for arch={}, os={}, vendor=cpu", p.arch, p.os)},
      {"no source", {{"other_hub", {File("a", 1, "http://127.0.0.1:1/a")}}, {"github", {}}}, "cpu",
       "no download source found"},
      {"escape", {{"direct_url", {File("../../evil", 1, "http://127.0.0.1:1/a")}}}, "cpu",
       "file path escapes model install directory"},
      {"only placeholders", {{"model_scope", {File("cache/", 0), File("x.json", 0)}}}, "cpu", "任务列表为空"},
  };
  for (const auto& c : cases) {
    auto m = HostModel("m-" + c.name, c.downloads, c.vendor);
    auto rt = Make({m}, downloader_);
    auto st = rt->InstallModel(base::Context(), m, nullptr);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_FALSE(rt->isModelDownloading(m.name)) << c.name;
  }
  EXPECT_FALSE(fs::exists(models_dir().parent_path() / "evil"));
  // The placeholders of the last case are on disk although the install failed, because they are
  // placed before the empty task list is refused.
  EXPECT_TRUE(fs::is_directory(HostDir("m-only placeholders") / "cache"));

  auto m = HostModel("m", {{"model_scope", {File("a", 1, "http://127.0.0.1:1/a")}}});
  auto rt = Make({m}, downloader_);
  // Passing an empty new folder to the migrate hook is how the test reaches the "not configured"
  // state.
  ASSERT_TRUE(rt->AfterMigrateModel(base::Context(), models_dir().string(), ""));
  auto st = rt->InstallModel(base::Context(), m, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "models directory not configured");
  // GetModelDestDir logs this text once; InstallModel then logs the error's own message, which
  // differs.
  EXPECT_EQ(handler_->With("模型目录未配置").size(), 1u);
}

TEST_F(ModelFilesTest, ModelNamesThatAreNoFolderNameAreRefused) {
  // The name picks the model's folder below the models folder; ".." would pick its parent.
  for (std::string name : {"..", ".", ""}) {
    // A size-0 source without a URL is placed with no download at all, so a name accepted by
    // mistake would leave an os folder behind for the checks below to find.
    auto m = HostModel(name, {{"model_scope", {File("placed.json", 0)}}});
    auto rt = Make({m}, downloader_);
    auto st = rt->InstallModel(base::Context(), m, nullptr);
    ASSERT_FALSE(st) << base::Quote(name);
    EXPECT_EQ(st.error().message(), "model name " + base::Quote(name) + " is not a folder name");
  }
  auto p = manifest::CurrentPlatform();
  EXPECT_FALSE(fs::exists(root_ / p.os));
  EXPECT_FALSE(fs::exists(models_dir() / p.os));
}

// Cancels while one file is complete, one is partial and the placeholder is in place. The complete
// file and the folder stay, and the partial file goes.
TEST_F(ModelFilesTest, CancelKeepsCompletedFilesAndPlaceholders) {
  std::string small(10 << 10, 'a');
  auto m = HostModel("slow", {{"model_scope",
                               {Serve("/hub/small.bin", small, "small.bin"), ServeSlow("/hub/big.gguf", "big.gguf"),
                                File("cache/", 0)}}});
  auto rt = Make({m}, downloader_);
  std::atomic<int> invalidations{0};
  rt->SetModelCatalogInvalidate([&](const Name&) { invalidations++; });
  // Nothing runs yet: cancelling is a no-op without a refresh.
  ASSERT_TRUE(rt->CancelModelDownload(base::Context(), "slow"));
  EXPECT_EQ(invalidations, 0);

  // Declared before the thread that writes it, so it still exists if a failing assertion leaves
  // the test early and the jthread joins on the way out.
  base::Status result = base::Ok();
  std::jthread install([&] { result = rt->InstallModel(base::Context(), m, nullptr); });
  fs::path dir = HostDir("slow");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits until the small file is complete and the big one has begun, for at most 60 seconds; a
  // cancel before that would test a different state.
  while (!(fs::exists(dir / "small.bin") && fs::exists(dir / "big.gguf.downloading")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(dir / "big.gguf.downloading"));
  EXPECT_EQ(rt->GetModelInfo("slow")->Status, "downloading");
  ASSERT_TRUE(rt->CancelModelDownload(base::Context(), "slow"));
  // result may be read only after the join, as the other thread writes it.
  install.join();
  stop_slow_ = true;

  ASSERT_FALSE(result);
  // The single refresh comes from CancelModelDownload; the failing install adds none, and the
  // earlier no-op cancel left the count at 0.
  EXPECT_EQ(invalidations, 1);
  EXPECT_FALSE(rt->isModelDownloading("slow"));
  EXPECT_EQ(*base::ReadFile(dir / "small.bin"), small);
  EXPECT_TRUE(fs::is_directory(dir / "cache"));
  EXPECT_FALSE(fs::exists(dir / "big.gguf"));
  EXPECT_FALSE(fs::exists(dir / "big.gguf.downloading"));
  // The complete small.bin alone does not make the model installed.
  EXPECT_EQ(rt->GetModelInfo("slow")->Status, "uninstalled");
  EXPECT_EQ(handler_->With("下载模型失败: " + result.error().message()).size(), 1u);
}

// The walk takes a.gguf, empty, full, part in this order. The empty folder goes at once; full and
// part are not empty when reached, so the walk enters them and the folders stay.
TEST_F(ModelFilesTest, UninstallKeepsPartialFilesAndTheirFolders) {
  auto m = HostModel("m", {{"model_scope", {File("a.gguf", 1)}}});
  // No downloader is passed: nothing is being downloaded, so uninstall has nothing to cancel.
  auto rt = Make({m});
  fs::path dir = HostDir("m");
  WriteBytes(dir / "a.gguf", 1);
  WriteBytes(dir / "part" / "weights.gguf.downloading", 4);
  WriteBytes(dir / "part" / "other.bin", 2);
  WriteBytes(dir / "full" / "x.bin", 2);
  fs::create_directories(dir / "empty");
  ModelInfo info;
  info.Name = "m";
  info.InstallPath = dir.string();
  auto st = rt->UnInstallModel(base::Context(), info);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(dir / "a.gguf"));
  EXPECT_FALSE(fs::exists(dir / "part" / "other.bin"));
  EXPECT_FALSE(fs::exists(dir / "full" / "x.bin"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_TRUE(fs::exists(dir / "part" / "weights.gguf.downloading"));
  EXPECT_TRUE(fs::is_directory(dir / "full"));  // emptied after it was reached
  EXPECT_EQ(handler_->With("保留下载中的文件以便断点续传: " + (dir / "part" / "weights.gguf.downloading").string()).size(),
            1u);

  // Without partial files or sub-folders the model folder goes too.
  fs::path flat = HostDir("m", "all");
  WriteBytes(flat / "a.gguf", 1);
  info.InstallPath = flat.string();
  ASSERT_TRUE(rt->UnInstallModel(base::Context(), info));
  EXPECT_FALSE(fs::exists(flat));
}

// Every path here exists and is refused because of where it resolves to, not because it is
// missing.
TEST_F(ModelFilesTest, UninstallRefusesPathsOutsideTheModelsOwnFolder) {
  auto m = HostModel("m", {{"model_scope", {File("a.gguf", 1)}}});
  m.aliases = {"alias/m"};
  auto other = HostModel("other", {{"model_scope", {File("a.gguf", 1)}}});
  auto rt = Make({m, other});
  fs::path outside = root_ / "outside";
  WriteBytes(outside / "precious.txt", 3);
  WriteBytes(HostDir("other") / "a.gguf", 1);
  // The folder has to exist: the "dot-dot" path below runs through it, and a path that cannot be
  // found would give "not found" instead of a refusal.
  fs::create_directories(HostDir("m"));
  fs::create_symlink(outside, HostDir("m") / "link");

  struct Case {
    std::string name;
    fs::path path;
  };
  for (const auto& c : std::vector<Case>{{"outside", outside},
                                         {"models folder itself", models_dir()},
                                         {"another model", HostDir("other")},
                                         {"dot-dot", HostDir("m") / ".." / ".." / ".." / ".." / "other"},
                                         {"link out", HostDir("m") / "link"},
                                         {"root", "/"}}) {
    ModelInfo info;
    info.Name = "m";
    info.InstallPath = c.path.string();
    auto st = rt->UnInstallModel(base::Context(), info);
    ASSERT_FALSE(st) << c.name;
    // Only the beginning is compared, since the rest holds the path and a reason that differ from
    // case to case.
    EXPECT_TRUE(base::HasPrefix(st.error().message(), "refusing to uninstall m: ")) << st.error().message();
  }
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  EXPECT_TRUE(fs::exists(HostDir("other") / "a.gguf"));
  // The log shows that the walk was not even started on the outside folder.
  EXPECT_TRUE(handler_->With("删除文件: " + (outside / "precious.txt").string()).empty());

  // The alias's own folder is the model's too.
  WriteBytes(HostDir("alias_m") / "a.gguf", 1);
  ModelInfo by_alias;
  by_alias.Name = "alias/m";
  by_alias.InstallPath = HostDir("alias_m").string();
  ASSERT_TRUE(rt->UnInstallModel(base::Context(), by_alias));
  EXPECT_FALSE(fs::exists(HostDir("alias_m") / "a.gguf"));
}

// The cases follow the order of the checks: the unknown model is reported although its path is
// missing too, then the empty path, then the missing folder.
TEST_F(ModelFilesTest, UninstallErrors) {
  auto m = HostModel("m", {{"model_scope", {File("a.gguf", 1)}}});
  auto rt = Make({m});
  struct Case {
    std::string model, path, want;
  };
  std::string missing = HostDir("m").string();
  for (const auto& c : std::vector<Case>{{"imported-only", missing, "model not found: imported-only"},
                                         {"m", "", "models directory is empty"},
                                         {"m", missing, "model directory not found: " + missing}}) {
    ModelInfo info;
    info.Name = c.model;
    info.InstallPath = c.path;
    auto st = rt->UnInstallModel(base::Context(), info);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST_F(ModelFilesTest, FailedDeletionIsAnErrorNamingWhatIsLeft) {
  auto m = HostModel("m", {{"model_scope", {File("a.gguf", 1)}}});
  // Replaces the deletion of single entries: stuck.bin is refused with a permission error,
  // everything else really goes. The failure thus does not depend on the rights of the user
  // running the test.
  remove_model_entry_ = [](const fs::path& p, std::error_code& ec) {
    if (p.filename() == "stuck.bin") {
      ec = std::make_error_code(std::errc::permission_denied);
      return false;
    }
    return fs::remove(p, ec);
  };
  auto rt = Make({m});
  fs::path dir = HostDir("m");
  WriteBytes(dir / "a.gguf", 1);
  WriteBytes(dir / "stuck.bin", 1);
  WriteBytes(dir / "z.bin", 1);
  ModelInfo info;
  info.Name = "m";
  info.InstallPath = dir.string();
  auto st = rt->UnInstallModel(base::Context(), info);
  ASSERT_FALSE(st);
  // The model folder itself is not listed, although it stays too: its removal fails as "not
  // empty", which is not counted as a leftover.
  EXPECT_EQ(st.error().message(), "uninstall of m incomplete, left behind: " + (dir / "stuck.bin").string());
  EXPECT_FALSE(fs::exists(dir / "a.gguf"));
  EXPECT_FALSE(fs::exists(dir / "z.bin"));  // the walk goes on past a failure
  EXPECT_EQ(handler_->With("删除文件失败: Permission denied").size(), 1u);
  // The success line must be missing from the log when anything was left behind.
  EXPECT_TRUE(handler_->With("模型卸载完成: m").empty());
}

// InstallPath stays empty, so the uninstall fails; that the install ends with an error all the
// same shows that the cancel comes before the path check.
TEST_F(ModelFilesTest, UninstallOfARunningDownloadCancelsItFirst) {
  auto m = HostModel("slow", {{"model_scope", {ServeSlow("/hub/big.gguf", "big.gguf")}}});
  auto rt = Make({m}, downloader_);
  base::Status result = base::Ok();
  std::jthread install([&] { result = rt->InstallModel(base::Context(), m, nullptr); });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The partial file proves that the transfer is under way, and by then InstallModel has
  // registered its ids.
  while (!fs::exists(HostDir("slow") / "big.gguf.downloading") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(rt->isModelDownloading("slow"));
  ModelInfo info;
  info.Name = "slow";
  auto st = rt->UnInstallModel(base::Context(), info);
  // Joining first makes result readable and ensures that the install has cleared its own mark as
  // well.
  install.join();
  stop_slow_ = true;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "models directory is empty");
  EXPECT_FALSE(result);
  EXPECT_FALSE(rt->isModelDownloading("slow"));
}

// Needs no model at all. The configuration's path must follow the new root, not just the stored
// root string.
TEST_F(ModelFilesTest, MigrateRuntimesFolderMovesTheRoot) {
  auto rt = Make({});
  ASSERT_TRUE(rt->AfterMigrate(base::Context(), (root_ / "runtimes").string(), (root_ / "elsewhere").string()));
  EXPECT_EQ(rt->RootPath(), (root_ / "elsewhere").string());
  EXPECT_EQ(rt->GetConfig()->Path(), (root_ / "elsewhere" / "rt" / "config.json").string());
}

TEST_F(ModelFilesTest, MigrateModelsFolderRescans) {
  auto m = HostModel("m", {{"model_scope", {File("a.gguf", 1)}}});
  auto rt = Make({m});
  fs::path moved = root_ / "moved";
  auto p = manifest::CurrentPlatform();
  // Puts the file where GetModelDestDir will look after the move; the hook only switches the
  // folder and moves no files itself.
  WriteBytes(moved / "m" / p.os / p.arch / "cpu" / "a.gguf", 1);
  int invalidations = 0;
  rt->SetModelCatalogInvalidate([&](const Name&) { invalidations++; });
  ASSERT_TRUE(rt->AfterMigrateModel(base::Context(), models_dir().string(), moved.string()));
  EXPECT_EQ(rt->ModelsDir(), moved.string());
  // The model is found in the new folder without any install, so the refresh really scanned there.
  EXPECT_EQ(rt->GetModelInfo("m")->Status, "installed");
  EXPECT_EQ(invalidations, 1);
  auto dest = rt->GetModelDestDir(m);
  ASSERT_TRUE(dest);
  EXPECT_EQ(*dest, (moved / "m" / p.os / p.arch / "cpu").string());
  EXPECT_TRUE(rt->ModelExists("m"));
  // Names are matched with their letter case.
  EXPECT_FALSE(rt->ModelExists("M"));
  auto [status, err] = rt->GetModelInstallStatus(base::Context(), "m");
  EXPECT_EQ(status, "uninstalled");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "GetModelInstallStatus not implemented");
}

}  // namespace
}  // namespace brindell::runtime
