// Helpers of the audio.cpp kind's tests: a runtimes folder holding the engine
// fake installed as the package's audiocpp_server with the audio.cpp script
// beside it (routes replaceable per test), the runtime built over it with
// short time limits, model folders, and the requests the fake recorded.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text/json.h"
#include "manifest/platform.h"
#include "platform/process/process.h"
#include "runtime/audio_cpp/runtime.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "testing/common/port.h"

#include <nlohmann/json.hpp>

namespace brindell::runtime::audio_cpp::testutil {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// The audio.cpp script the fake runs as, read from the source tree.
inline Json AudioCppScript() {
  std::ifstream in(fs::path(BRINDELL_FAKE_ENGINE_SCRIPTS) / "audiocpp_server.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

// script with the route method+path answered by replies instead.
inline Json WithRoute(Json script, const std::string& method, const std::string& path, Json replies) {
  for (auto& r : script["routes"]) {
    if (r["method"] == method && r["path"] == path) {
      r["replies"] = std::move(replies);
      return script;
    }
  }
  script["routes"].push_back({{"method", method}, {"path", path}, {"replies", std::move(replies)}});
  return script;
}

inline const StartModelError& StartErr(const base::Status& st) {
  static const StartModelError none{"", ""};
  if (st) return none;
  const StartModelError* e = AsStartModelError(st.error());
  return e ? *e : none;
}

class AudioCppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("audiocpp_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    root_ = dir_ / "runtimes";
    // Generated configuration files land in the test's own temporary folder.
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    rt_.reset();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path PackageDir(const std::string& vendor = "cpu") const {
    auto p = manifest::CurrentPlatform();
    return root_ / "audio.cpp" / p.os / p.arch / vendor / "1.0.0";
  }
  fs::path Record() const { return dir_ / "requests.jsonl"; }

  // The fake as <package>/bin/audiocpp_server with script beside it.
  fs::path InstallServer(Json script = AudioCppScript(), const std::string& vendor = "cpu") {
    fs::path exe = PackageDir(vendor) / "bin" / "audiocpp_server";
    fs::create_directories(exe.parent_path());
    std::error_code ec;
    fs::remove(exe, ec);
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe);
    script["record"] = Record().string();
    EXPECT_TRUE(base::WriteFileAtomic(exe.string() + ".fake-engine.json", script.dump()));
    exe_ = exe;
    return exe;
  }

  std::shared_ptr<AudioCppRuntime> MakeRuntime(const std::string& vendor = "cpu") {
    auto m = runtime::testutil::HostManifest(
        "audio.cpp", {runtime::testutil::Version("1.0.0", "https://example.invalid/audiocpp.zip", "ab")}, vendor);
    auto args = runtime::testutil::Args(root_.string(), m, "audio.cpp", runtime::testutil::FakeHost(vendor));
    args.storage.ModelsDir = (dir_ / "models").string();
    args.deps.log_dir = (dir_ / "logs").string();
    auto created = CreateInitializedRuntime(std::move(args), AudioCppRuntimeBuilder());
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    if (!created) return nullptr;
    rt_ = std::dynamic_pointer_cast<AudioCppRuntime>(*created);
    AudioCppTimings t;
    t.startup_limit = 20s;
    t.ready_step = 50ms;
    rt_->SetTimings(t);
    return rt_;
  }

  // A model folder under the models folder holding model.gguf.
  ModelInfo Model(const std::string& name, const std::string& type, Json parameters = Json::object()) {
    ModelInfo m;
    m.Name = name;
    m.Type = type;
    m.InferenceEngines = {"audio.cpp"};
    m.InstallPath = (dir_ / "models" / name).string();
    m.Parameters = std::move(parameters);
    fs::create_directories(m.InstallPath);
    std::ofstream(fs::path(m.InstallPath) / "model.gguf") << "GGUF";
    return m;
  }

  // The fake's records of one kind ("start" or "request"), in order.
  std::vector<Json> Records(const std::string& event) const {
    std::vector<Json> out;
    std::ifstream in(Record());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<Json> Requests(const std::string& path) const {
    std::vector<Json> out;
    for (auto& r : Records("request")) {
      if (r.value("path", "") == path) out.push_back(std::move(r));
    }
    return out;
  }

  // The generated configuration files still on disk.
  std::vector<fs::path> ConfigFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
      if (e.path().filename().string().rfind("brindell-audiocpp-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  fs::path dir_;
  fs::path root_;
  fs::path exe_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<AudioCppRuntime> rt_;
};

}  // namespace brindell::runtime::audio_cpp::testutil
