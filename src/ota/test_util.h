// The updater's tests: build values pointing at a loopback update server,
// a configuration record of a temporary folder, and the running version of
// the examples ("v0.6.0-0-g744c9039").
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/build_values.h"
#include "config/config.h"
#include "ota/updater.h"
#include "testing/temp_dir.h"

namespace brindell::ota::testutil {

inline constexpr const char* kRunningVersion = "v0.6.0-0-g744c9039";

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { PointAt("https://updates.brindell.invalid"); }
  void TearDown() override { config::SetBuildValuesForTesting(std::nullopt); }

  // Build values of the examples with this update base URL.
  void PointAt(const std::string& base, const std::string& with_account = "true") {
    config::BuildValues v = config::CompiledBuildValues();
    v.Version = kRunningVersion;
    v.Region = "CN";
    v.Channel = "tolv";
    v.WithAccount = with_account;
    v.UpdateBaseURL = base;
    config::SetBuildValuesForTesting(v);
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
  ~UnwritableFolder() {
    if (immutable_) {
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

}  // namespace brindell::ota::testutil
