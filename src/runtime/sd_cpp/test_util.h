// Test helpers of the image server kinds: their package manifest, start
// errors and a folder per test; the fake engine installed under the server's
// own name is testkit::FakeEngineInstall.
#pragma once

#include "runtime/base_test_util.h"
#include "runtime/start_error.h"
#include "testing/fake_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace brindell::runtime::sd_cpp::testutil {

namespace fs = std::filesystem;
using nlohmann::json;

inline manifest::RuntimeManifest Manifest(const std::string& kind) {
  return runtime::testutil::HostManifest(kind,
                                         {runtime::testutil::Version("1.0.0", "https://example.invalid/p.zip", "ab")});
}

inline const StartModelError& StartErr(const base::Status& st) {
  static const StartModelError none{"", ""};
  if (st) return none;
  const StartModelError* e = AsStartModelError(st.error());
  return e ? *e : none;
}

// A folder of its own for each test.
inline fs::path TestDir(const std::string& prefix) {
  fs::path dir = fs::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace brindell::runtime::sd_cpp::testutil
