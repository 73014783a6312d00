// Helpers of the toolchain manager's tests: stand-in programs written into
// temporary folders, a download-source selector with set answers, and the
// real pnpm of the Node test suites on PATH.
#pragma once

#include "base/file.h"
#include "service/work/toolchains/toolchains.h"
#include "testing/common/scoped_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace brindell::service::work::testutil {

// Writes an sh script at path (parents made) that its owner may run.
inline void WriteProgram(const std::filesystem::path& path, const std::string& body) {
  (void)base::MakeDirs(path.parent_path(), 0755);
  (void)base::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755);
}

// A uv stand-in: "--version" prints "uv <version>", anything else writes
// UV_PYTHON and the arguments, one a line, to record.
inline void WriteFakeUv(const std::filesystem::path& path, const std::filesystem::path& record,
                        const std::string& version = "0.8.13") {
  WriteProgram(path, "if [ \"$1\" = --version ]; then echo \"uv " + version + " (0000000 2025-08-21)\"; exit 0; fi\n"
                     "printf '%s\\n' \"UV_PYTHON=$UV_PYTHON\" \"$@\" > '" + record.string() + "'");
}

class FakeSelector : public workDownloadSourceSelector {
 public:
  explicit FakeSelector(std::string selected) : selected_(std::move(selected)) {}
  std::string Select(const base::Context&) override { return selected_; }

 private:
  std::string selected_;
};

class FakeCachedSelector : public FakeSelector, public cachedWorkDownloadSourceSelector {
 public:
  FakeCachedSelector(std::string selected, std::string cached) : FakeSelector(std::move(selected)), cached_(std::move(cached)) {}
  std::string CachedSource() const override { return cached_; }

 private:
  std::string cached_;
};

// The real pnpm of the "pnpm" Node suite (at suite) linked into bin, which
// comes first on PATH before the system's folders, with pnpm's store and
// state under home, for as long as the object lives.
class RealPnpmOnPath {
 public:
  RealPnpmOnPath(const std::filesystem::path& suite, const std::filesystem::path& bin,
                 const std::filesystem::path& home)
      : linked_(Link(suite, bin)),
        path_("PATH", bin.string() + ":/usr/bin:/bin"),
        home_("HOME", home.string()),
        data_("XDG_DATA_HOME", (home / "xdg-data").string()),
        state_("XDG_STATE_HOME", (home / "xdg-state").string()),
        cache_("XDG_CACHE_HOME", (home / "xdg-cache").string()) {
    EXPECT_TRUE(linked_);
  }

 private:
  static bool Link(const std::filesystem::path& suite, const std::filesystem::path& bin) {
    std::error_code ec;
    std::filesystem::create_symlink(suite / "node_modules" / ".bin" / "pnpm", bin / "pnpm", ec);
    return !ec;
  }

  bool linked_;
  testkit::ScopedEnv path_, home_, data_, state_, cache_;
};

}  // namespace brindell::service::work::testutil
