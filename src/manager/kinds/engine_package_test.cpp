// The Linux packages of the speech and image engines as the catalogue offers
// them: each kind's shipped linux/amd64 entry names its publisher's archive
// and digest, and an archive of the same shape (built here, served by a real
// nginx on loopback) installs so that the kind finds its programs and they
// run; a digest that does not match leaves nothing installed.
#include "base/crypto.h"
#include "base/file.h"
#include "downloader/downloader.h"
#include "platform/process/process.h"
#include "testing/nginx_server.h"
#include "manifest/loader.h"
#include "manifest/platform.h"
#include "runtime/base_runtime.h"
#include "runtime/test_util.h"
#include "runtime/sd_cpp/runtime.h"
#include "runtime/sherpa_onnx/runtime.h"
#include "runtime/whisper_cpp/runtime.h"
#include "zip/test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

namespace brindell::manager {
namespace {

namespace fs = std::filesystem;
using zip::testutil::ZipItem;

// A program of the package: prints its own name.
ZipItem PkgProgram(const std::string& path) {
  return {path, "#!/bin/sh\necho " + fs::path(path).filename().string() + "\n", false, 0755};
}

// One kind's package: the shipped entry it is installed from, the archive's
// shape, and where the kind looks for its program.
struct PkgShape {
  std::string kind;
  runtime::RuntimeBuilder builder;
  std::string version, url, sha;
  std::string archive;  // the bytes served under the publisher's file name
  std::string program;  // the name the kind looks for
  std::function<std::string(runtime::Runtime&)> find;
};

std::vector<PkgShape> PkgShapes() {
  using zip::testutil::MakeTarBz2;
  using zip::testutil::MakeTarGz;
  using zip::testutil::MakeZip;
  std::vector<PkgShape> out;
  // One top folder: the server beside its libraries and their SONAME links.
  out.push_back({"whisper-cpp", runtime::whisper_cpp::WhisperCppRuntimeBuilder(), "1.9.2",
                 "https://github.com/ggml-org/whisper.cpp/releases/download/v1.9.2/whisper-bin-ubuntu-x64.tar.gz",
                 "46811a3ecf584307480a220b9ef5ff81b7b22dc41577cbc274ce3afc61f753b1",
                 MakeTarGz({{"whisper-bin-ubuntu-x64/", "", true},
                            PkgProgram("whisper-bin-ubuntu-x64/whisper-server"),
                            {"whisper-bin-ubuntu-x64/libwhisper.so.1.9.2", "lib", false, 0755},
                            {"whisper-bin-ubuntu-x64/libwhisper.so.1", "libwhisper.so.1.9.2", false, 0777, true}}),
                 "whisper-server",
                 [](runtime::Runtime& rt) {
                   return dynamic_cast<runtime::whisper_cpp::WhisperCppRuntime&>(rt).executableAbs();
                 }});
  // One top folder with bin/ and lib/ under it.
  const std::string top = "sherpa-onnx-v1.12.15-linux-x64-shared/";
  out.push_back({"sherpa-onnx", runtime::sherpa_onnx::SherpaOnnxRuntimeBuilder(), "1.12.15",
                 "https://github.com/k2-fsa/sherpa-onnx/releases/download/v1.12.15/"
                 "sherpa-onnx-v1.12.15-linux-x64-shared.tar.bz2",
                 "be6a1f660622f98169ce8667773d1cc3e34eec16a0ae63aecf126f571b67e500",
                 MakeTarBz2({{top, "", true},
                             {top + "bin/", "", true},
                             PkgProgram(top + "bin/sherpa-onnx-offline"),
                             PkgProgram(top + "bin/sherpa-onnx-online-websocket-server"),
                             {top + "lib/", "", true},
                             {top + "lib/libonnxruntime.so.1", "lib", false, 0755},
                             {top + "lib/libonnxruntime.so", "libonnxruntime.so.1", false, 0777, true}}),
                 std::string(runtime::sherpa_onnx::kStreamingServerTool),
                 [](runtime::Runtime& rt) {
                   auto found = dynamic_cast<runtime::sherpa_onnx::SherpaOnnxRuntime&>(rt).findExecutable(
                       runtime::sherpa_onnx::kStreamingServerTool);
                   return found ? *found : std::string();
                 }});
  // Flat: the programs at the top of the zip.
  out.push_back({"sd-cpp", runtime::sd_cpp::SDCppRuntimeBuilder(), "master-843-462d675",
                 "https://github.com/leejet/stable-diffusion.cpp/releases/download/master-843-462d675/"
                 "sd-master-843-462d675-bin-Linux-Ubuntu-24.04-x86_64.zip",
                 "49c97d6b55c42b0c9f344bb9032812917f59e69c2ae2bd2b1937ee9374d6b336",
                 MakeZip({PkgProgram("sd-server"), PkgProgram("sd-cli"), {"libstable-diffusion.so", "lib", false, 0755}}),
                 std::string(runtime::sd_cpp::kSDServerExecutable),
                 [](runtime::Runtime& rt) {
                   return dynamic_cast<runtime::sd_cpp::SDCppRuntime&>(rt).sdServerExecutableAbs();
                 }});
  return out;
}

// The whole output of a program run with no arguments; "" when it does not run.
std::string PkgRun(const std::string& exe) {
  std::string out;
  std::mutex mu;
  platform::StartOptions opts;
  opts.executable = exe;
  opts.std_out = platform::Stdio::Writer([&](std::string_view d) {
    std::lock_guard lock(mu);
    out.append(d);
  });
  auto proc = platform::StartProcess(std::move(opts));
  if (!proc) return "";
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  auto st = (*proc)->Wait(ctx);
  std::lock_guard lock(mu);
  return st && st->Success() ? out : "";
}

class EnginePackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (manifest::CurrentPlatform() != manifest::Platform{"linux", "amd64"}) {
      GTEST_SKIP() << "the catalogue's published builds are for linux/amd64";
    }
    if (testkit::NginxServer::Binary().empty()) GTEST_SKIP() << "nginx is not installed";
    root_ = fs::temp_directory_path() / ("brindell_engine_pkg_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    nginx_ = std::make_unique<testkit::NginxServer>(root_ / "nginx");
    ASSERT_TRUE(nginx_->Start()) << nginx_->why();
  }
  void TearDown() override {
    nginx_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The kind built over the shipped manifest with its linux/amd64 entries
  // pointed at the served copy of the archive, with its size and given sha.
  std::shared_ptr<runtime::Runtime> Make(const PkgShape& s, const fs::path& dir, const std::string& sha) {
    auto shipped = manifest::NewManifestLoader({}).LoadRuntimeManifest(s.kind);
    EXPECT_TRUE(shipped) << shipped.error().message();
    if (!shipped) return nullptr;
    const std::string file = fs::path(s.url).filename().string();
    for (auto& a : shipped->architectures) {
      if (a.os != "linux" || a.arch != "amd64") continue;
      for (auto& x : a.xpus) {
        for (auto& v : x.versions) {
          v.downloads.model_scope = nginx_->URL("/" + file);
          v.sha_256 = sha;
          v.file_size = static_cast<std::int64_t>(s.archive.size());
        }
      }
    }
    downloader::Options opts;
    opts.CacheDir = (dir / "cache").string();
    opts.MaxRetries = 0;
    fs::create_directories(opts.CacheDir);
    auto args = runtime::testutil::Args((dir / "runtimes").string(), *shipped, s.kind);
    args.deps.downloader = std::make_shared<downloader::HTTPDownloader>(opts);
    args.deps.log_dir = (dir / "logs").string();
    auto rt = runtime::CreateInitializedRuntime(std::move(args), s.builder);
    EXPECT_TRUE(rt) << rt.error().message();
    return rt ? *rt : nullptr;
  }

  fs::path root_;
  std::unique_ptr<testkit::NginxServer> nginx_;
};

TEST_F(EnginePackageTest, TheShippedLinuxEntriesNameThePublishedArchives) {
  for (const auto& s : PkgShapes()) {
    SCOPED_TRACE(s.kind);
    auto shipped = manifest::NewManifestLoader({}).LoadRuntimeManifest(s.kind);
    ASSERT_TRUE(shipped) << shipped.error().message();
    int entries = 0;
    for (const auto& a : shipped->architectures) {
      if (a.os != "linux" || a.arch != "amd64") continue;
      for (const auto& x : a.xpus) {
        SCOPED_TRACE(x.vendor);
        ASSERT_EQ(x.versions.size(), 1u);
        const auto& v = x.versions.front();
        EXPECT_EQ(v.version, s.version);
        EXPECT_EQ(v.downloads.model_scope, s.url);
        EXPECT_EQ(v.sha_256, s.sha);
        ++entries;
      }
    }
    EXPECT_GT(entries, 0);
    for (const char* vendor : {"cpu", "nvidia", "amd", "intel"}) {
      EXPECT_TRUE(shipped->MatchPlatformVendor("linux", "amd64", vendor)) << vendor;
    }
  }
}

TEST_F(EnginePackageTest, EachShapeInstallsWithItsProgramsFoundAndRunnable) {
  for (const auto& s : PkgShapes()) {
    SCOPED_TRACE(s.kind);
    const std::string file = fs::path(s.url).filename().string();
    ASSERT_TRUE(base::WriteFileAtomic(nginx_->Root() / file, s.archive));
    const fs::path dir = root_ / s.kind;
    auto rt = Make(s, dir, base::Sha256Hex(s.archive));
    ASSERT_TRUE(rt);
    auto st = rt->Install(base::Context(), [](runtime::InstallState) {});
    ASSERT_TRUE(st) << st.error().message();
    const std::string exe = s.find(*rt);
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(fs::path(exe).filename(), s.program);
    EXPECT_TRUE(fs::path(exe).string().starts_with(rt->GetInfo().InstallPath)) << exe;
    EXPECT_EQ(PkgRun(exe), s.program + "\n");
    // No archive stays beside the programs.
    EXPECT_FALSE(fs::exists(fs::path(rt->GetInfo().InstallPath) / file));

    // The same archive against another digest: nothing is installed.
    const fs::path bad_dir = root_ / (s.kind + "-bad");
    auto bad = Make(s, bad_dir, std::string(64, '0'));
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->Install(base::Context(), [](runtime::InstallState) {}));
    std::vector<std::string> left;
    for (const fs::path& d : {fs::path(bad->GetInfo().InstallPath), bad_dir / "cache"}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory()) left.push_back(it->path().string());
      }
    }
    EXPECT_TRUE(left.empty()) << "left after a digest mismatch: " << left.front();
    EXPECT_NE(bad->GetInfo().InstallStatus, "installed");
  }
}

}  // namespace
}  // namespace brindell::manager
