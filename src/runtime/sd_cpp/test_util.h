// Test helpers of the image server kinds: their package manifest, start
// errors and a folder per test (the fake engine installed under the server's
// own name is testkit::FakeEngineInstall); and the fixture of the
// SDCppRuntime tests: the fake engine installed as the package's sd-server, a
// three-file model folder, and the progress events the runtime delivered.
#pragma once

#include "runtime/sd_cpp/runtime.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "testing/fake_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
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

namespace brindell::runtime::sd_cpp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class SDCppRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::TestDir("sd_runtime");
    fake_ = testkit::InstallFakeEngine(dir_ / "runtimes", "sd-cpp", "sd-server");
    model_dir_ = dir_ / "models" / "zimage-turbo";
    fs::create_directories(model_dir_);
    for (const char* f : {"Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "ae.safetensors", "z_image_turbo-Q4_K.gguf"}) {
      std::ofstream(model_dir_ / f) << "weights";
    }
    auto args = runtime::testutil::Args(fake_.root.string(), testutil::Manifest("sd-cpp"), "sd-cpp");
    args.deps.log_dir = (dir_ / "logs").string();  // the runtime's own log keeps the recent lines
    auto created = CreateInitializedRuntime(std::move(args), SDCppRuntimeBuilder());
    ASSERT_TRUE(created) << created.error().message();
    rt_ = std::dynamic_pointer_cast<SDCppRuntime>(*created);
    SDCppTimings t;
    t.ready_step = 50ms;
    t.ready_limit = 20s;
    rt_->SetTimings(t);
    rt_->SetImageGenerationProgressCallback([this](const ImageGenerationProgressEvent& e) {
      std::lock_guard lock(events_mu_);
      events_.push_back(e.Phase + " " + e.ModelName + " " + std::to_string(e.Progress));
    });
  }
  void TearDown() override {
    if (rt_) (void)rt_->StopModel(base::Context(), "");
    rt_.reset();
    fs::remove_all(dir_);
  }

  ModelInfo Model(const std::string& name = "zimage-turbo") {
    ModelInfo m;
    m.Name = name;
    m.Type = "image-generation";
    m.InstallPath = model_dir_.string();
    return m;
  }
  json ServerScript(json extra = json::object()) {
    json s = {{"port", {{"arg", "--listen-port"}}}};
    s.update(extra);
    return s;
  }
  std::vector<std::string> Events() {
    EXPECT_TRUE(rt_->Progress()->Flush());
    std::lock_guard lock(events_mu_);
    return events_;
  }

  fs::path dir_;
  testkit::FakeEngineInstall fake_;
  fs::path model_dir_;
  std::shared_ptr<SDCppRuntime> rt_;
  std::mutex events_mu_;  // guards events_
  std::vector<std::string> events_;
};

}  // namespace brindell::runtime::sd_cpp
