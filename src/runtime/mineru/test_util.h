// Test helpers of the document service kinds: their package manifests, start
// errors and folders; the fake engine installed as the service under a chosen
// package version is testkit::FakeEngineInstall.
#pragma once

#include "manifest/platform.h"
#include "manifest/records.h"
#include "runtime/contract/health.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "testing/fake_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brindell::runtime::mineru::testutil {

namespace fs = std::filesystem;
using nlohmann::json;

inline manifest::RuntimeManifest Manifest(const std::string& kind, const std::string& version) {
  return runtime::testutil::HostManifest(
      kind, {runtime::testutil::Version(version, "https://example.invalid/p.zip", "ab")});
}

// A model manifest whose entry for this host asks for runtime_version.
inline std::shared_ptr<const manifest::ModelManifest> ModelManifestNeeding(const std::string& name,
                                                                           const std::string& runtime_version) {
  auto p = manifest::CurrentPlatform();
  manifest::ModelManifest m;
  m.name = name;
  manifest::ModelXPU xpu;
  xpu.vendor = "all";
  xpu.runtime_version = runtime_version;
  manifest::ModelArchitecture a;
  a.arch = p.arch;
  a.os = p.os;
  a.xpus = std::vector<manifest::ModelXPU>{xpu};
  m.architectures = std::vector<manifest::ModelArchitecture>{a};
  return std::make_shared<const manifest::ModelManifest>(std::move(m));
}

inline const StartModelError& StartErr(const base::Status& st) {
  static const StartModelError none{"", ""};
  if (st) return none;
  const StartModelError* e = AsStartModelError(st.error());
  return e ? *e : none;
}

// One detail of a start error; null when absent.
inline nlohmann::json Detail(const base::Status& st, const std::string& key) {
  const json& d = StartErr(st).Detail;
  return d.is_object() && d.contains(key) ? d[key] : json();
}

inline fs::path TestDir(const std::string& prefix) {
  fs::path dir = fs::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

}  // namespace brindell::runtime::mineru::testutil
