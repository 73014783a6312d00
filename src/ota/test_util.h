// The updater's tests: build values pointing at a loopback update server,
// a configuration record of a temporary folder, and the running version of
// the examples ("v0.6.0-0-g744c9039"); the fake update server; and the
// program folder of a user's machine with the built brindell running in it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "config/build_values.h"
#include "config/config.h"
#include "net/client/client.h"
#include "ota/updater.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/common/update_key.h"
#include "testing/common/wait.h"
#include "testing/fake_engine.h"

namespace brindell::ota::testutil {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kRunningVersion = "v0.6.0-0-g744c9039";
inline constexpr const char* kRecordPath = "/CN/tolv/with_account/latest.json";
inline constexpr const char* kPackage = "brindell-linux-amd64.tar.gz";
// How long a started program gets for each step.
inline constexpr auto kProcessLimit = 60s;

// Build values of the examples with this update base URL, until
// SetBuildValuesForTesting(std::nullopt).
inline void PointUpdatesAt(const std::string& base, const std::string& with_account = "true") {
  config::BuildValues v = config::CompiledBuildValues();
  v.Version = kRunningVersion;
  v.Region = "CN";
  v.Channel = "tolv";
  v.WithAccount = with_account;
  v.UpdateBaseURL = base;
  v.UpdatePublicKey = testkit::UpdatePublicKeyHex();
  config::SetBuildValuesForTesting(v);
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { PointAt("https://updates.brindell.invalid"); }
  void TearDown() override { config::SetBuildValuesForTesting(std::nullopt); }

  void PointAt(const std::string& base, const std::string& with_account = "true") {
    PointUpdatesAt(base, with_account);
  }

  // An updater over config_ (cache folder in the temporary folder unless a test changes it).
  std::shared_ptr<Updater> Make() {
    cfg_ = std::make_shared<config::Config>();
    cfg_->General.CacheDir = (tmp_.path() / "cache").string();
    auto u = NewUpdater([this] { return std::shared_ptr<const config::Config>(cfg_); }, nullptr);
    EXPECT_TRUE(u) << u.error().message();
    return u ? *u : nullptr;
  }

  std::filesystem::path DownloadFolder() const { return tmp_.path() / "cache" / "ota_downloads"; }

  testkit::TempDir tmp_;
  std::shared_ptr<config::Config> cfg_;
};

// A folder in which nothing can be created while the object lives: mode
// 0555, and for root (whom modes do not stop) the immutable flag as well.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    ::chmod(path_.c_str(), 0555);
    if (!Writable()) return;
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
  }
  ~UnwritableFolder() { Release(); }
  // Writable again, as administrator rights would make it.
  void Release() {
    if (immutable_) {
      immutable_ = false;
      int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
    ::chmod(path_.c_str(), 0755);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // False when this machine lets us write there anyway.
  bool ok() const { return !Writable(); }

 private:
  bool Writable() const {
    const std::filesystem::path probe = path_ / ".probe";
    if (::mkdir(probe.c_str(), 0700) != 0) return false;
    ::rmdir(probe.c_str());
    return true;
  }

  std::filesystem::path path_;
  bool immutable_ = false;
};

// The update server as the later steps meet it: the fake engine with its
// update-server script, serving the package and its signature from files.
class UpdateServer {
 public:
  explicit UpdateServer(const fs::path& dir, const std::string& version, const std::string& package) {
    const fs::path exe = dir / "update-server";
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe);
    { std::ofstream(dir / kPackage, std::ios::binary) << package; }
    EXPECT_TRUE(testkit::SignUpdatePackage(dir / kPackage));
    base::Json script = base::Json::parse(std::ifstream(fs::path(BRINDELL_FAKE_ENGINE_SCRIPTS) / "update_server.json"));
    for (base::Json& route : script["routes"]) {
      if (route["path"] != kRecordPath) continue;
      route["replies"][0]["json"]["version"] = version;
      route["replies"][0]["json"]["sha256"] = base::Sha256Hex(package);
    }
    const std::string sig = std::string(kPackage) + ".sig";
    script["routes"].push_back({{"method", "GET"},
                                {"path", "/CN/tolv/with_account/" + sig},
                                {"replies", base::Json::array({base::Json{{"file", sig}}})}});
    std::ofstream(exe.string() + ".fake-engine.json") << script.dump();
    port_ = testkit::FreeLoopbackPort();
    platform::StartOptions o;
    o.executable = exe;
    o.args = {"--port", std::to_string(port_)};
    auto p = platform::StartProcess(std::move(o));
    if (p) proc_ = *p;
    up_ = proc_ && testkit::Eventually([&] {
      net::Client c;
      auto r = c.Get(base::Context(), URL() + kRecordPath);
      return r && r->status == 200;
    });
  }
  bool up() const { return up_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::shared_ptr<platform::Process> proc_;
  bool up_ = false;
};

// The command line of pid, its arguments separated by spaces.
inline std::string CommandLine(pid_t pid) {
  // A process that exits while its line is read fails the read (ESRCH): no line.
  std::string s = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}


// The built brindell copied into a program folder of its own, run as a user
// runs it: headless, in a home folder of the test, every outside request
// sent to a closed loopback port.
class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps_ = tmp_.path() / "apps";
    program_ = apps_ / "brindell-app";
    exe_ = program_ / "brindell";
    home_ = tmp_.path() / "home";
    temp_ = tmp_.path() / "tmp";
    fs::create_directories(program_);
    fs::create_directories(home_ / ".brindell");
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    fs::copy_file(BRINDELL_EXE_PATH, exe_);
    ASSERT_TRUE(testkit::StampUpdateKey(exe_, config::kUpdateKeySlotMarker, testkit::UpdatePublicKeyHex())) << "no update-key slot in the program";
    WriteConfig("");
    const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
    env_ = {"HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
            "PATH=/usr/bin:/bin",     "LANG=C.UTF-8",
            "http_proxy=" + closed,   "https_proxy=" + closed};
  }

  void TearDown() override {
    // The helper copies and the programs they started are detached: none may outlive the test.
    std::error_code ec;
    for (fs::directory_iterator it(temp_, ec), end; !ec && it != end; it.increment(ec)) {
      (void)platform::TerminateProcessesWithImagePath(it->path().string(), {});
    }
    (void)platform::TerminateProcessesWithImagePath(exe_.string(), {});
    (void)platform::TerminateProcessesWithImagePath((tmp_.path() / "helper" / "brindell_ota_apply_test").string(), {});
  }

  void WriteConfig(const std::string& extra) {
    std::ofstream(home_ / ".brindell" / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort() << "\n"
                                                       << extra;
  }

  enum class Exe { kProgram, kNone, kUnrunnable };
  // A package of the program folder as it is now plus a marker file; its
  // executable may be missing, or a file the system cannot run.
  fs::path MakePackage(const std::string& marker, Exe exe = Exe::kProgram) {
    const fs::path src = tmp_.path() / ("pkg-" + marker);
    const fs::path root = src / program_.filename();
    fs::create_directories(root);
    if (exe == Exe::kProgram) fs::copy_file(exe_, root / "brindell");
    if (exe == Exe::kUnrunnable) {
      EXPECT_TRUE(base::WriteFileAtomic(root / "brindell", "not a program", 0755));
    }
    EXPECT_TRUE(base::WriteFileAtomic(root / "marker", marker));
    const fs::path pkg = tmp_.path() / (marker + ".tar.gz");
    // gzip's fastest level: a package holds the whole program, and its
    // default level spent seconds of a busy machine's processor on each one.
    auto r = platform::CommandOutput(
        base::Context(), "/bin/tar",
        {"-I", "gzip -1", "-cf", pkg.string(), "-C", src.string(), program_.filename().string()});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    EXPECT_TRUE(testkit::SignUpdatePackage(pkg));
    return pkg;
  }
  static std::string Digest(const fs::path& pkg) { return base::Sha256File(pkg.string()).value_or(""); }

  // The program as a user runs it.
  std::shared_ptr<platform::Process> StartTarget() {
    platform::StartOptions o;
    o.executable = exe_;
    o.args = {"--headless"};
    o.env = env_;
    auto p = platform::StartProcess(std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }

  // Runs exe with args and the test's environment plus extra to its end.
  platform::CommandResult Run(const fs::path& exe, const std::vector<std::string>& args,
                              const std::vector<std::string>& extra = {}) {
    platform::CommandOptions o;
    o.env = env_;
    o.env->insert(o.env->end(), extra.begin(), extra.end());
    o.timeout = kProcessLimit;
    auto r = platform::RunCommand(base::Context(), exe, args, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : platform::CommandResult{};
  }
  std::vector<std::string> ApplyArgs(const fs::path& pkg, const std::string& sha256, bool temp_dir = true) {
    std::vector<std::string> a = {"ota", "apply", "--target", exe_.string(), "--package", pkg.string()};
    if (!sha256.empty()) a.insert(a.end(), {"--sha256", sha256});
    if (temp_dir) a.insert(a.end(), {"--temp-dir", temp_.string()});
    return a;
  }
  // A helper copy outside the program folder, as the application leaves one.
  fs::path HelperCopy() {
    const fs::path h = tmp_.path() / "helper" / "brindell_ota_apply_test";
    fs::create_directories(h.parent_path());
    if (!fs::exists(h)) {
      fs::copy_file(BRINDELL_EXE_PATH, h);
      EXPECT_TRUE(testkit::StampUpdateKey(h, config::kUpdateKeySlotMarker, testkit::UpdatePublicKeyHex()));
    }
    return h;
  }

  // The program started with --ota-update from the program folder, once it runs; 0 when none came.
  pid_t UpdatedProgram() {
    pid_t found = 0;
    testkit::Eventually(
        [&] {
          for (pid_t p : testkit::ProcessesRunning(exe_)) {
            if (CommandLine(p).find(" --ota-update") != std::string::npos) found = p;
          }
          return found != 0;
        },
        kProcessLimit, 20ms);
    return found;
  }
  void StopUpdatedProgram(pid_t pid) {
    ASSERT_NE(pid, 0);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(testkit::Eventually([&] { return !platform::ProcessRunning(pid); }, kProcessLimit));
  }
  bool HelpersGone() {
    std::error_code ec;
    for (fs::directory_iterator it(temp_, ec), end; !ec && it != end; it.increment(ec)) {
      if (!testkit::ProcessesRunning(it->path()).empty()) return false;
    }
    return true;
  }
  // The program in the folder starts and answers.
  bool Starts() { return Run(exe_, {"ota", "--help"}).status.Success(); }
  fs::path WorkFolder() const { return apps_ / ".brindell-app.ota-apply"; }

  testkit::TempDir tmp_;
  fs::path apps_, program_, exe_, home_, temp_;
  std::vector<std::string> env_;
};

}  // namespace brindell::ota::testutil

