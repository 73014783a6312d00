// Helpers shared by the platform tests.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

namespace brindell::platform::testkit {

// A fresh folder (mode 0700) removed with its content afterwards.
using TempDir = ::brindell::testkit::TempDir;

// Sets an environment variable for the life of the object.
using ScopedEnv = ::brindell::testkit::ScopedEnv;

// The shared waits, so testkit:: finds them from the platform tests too.
using ::brindell::testkit::Eventually;

// A private runtime folder for the test (XDG_RUNTIME_DIR points at it).
class ScopedRuntimeDir {
 public:
  ScopedRuntimeDir() : env_("XDG_RUNTIME_DIR", dir_.path().string()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

inline const std::filesystem::path& ChildTool() {
  static const std::filesystem::path p = std::filesystem::path(BRINDELL_TOOLS_DIR) / "platform_child";
  return p;
}

}  // namespace brindell::platform::testkit
