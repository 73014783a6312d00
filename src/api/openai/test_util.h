// Test set-up of the OpenAI-compatible API: a recording usage Recorder, the
// API served on loopback by the API server manager, an inference manager
// whose llama.cpp runtime is the real kind over an installed package (the
// fake engine, or in the engine tier the real llama-server) serving one
// model; and, for the media endpoints, an inference manager over fake
// runtimes that offer the speech, document and OCR capabilities and a small
// multipart form builder that can leave a part's Content-Type out.
#pragma once

#include "api/openai/api.h"
#include "api/openai/shared/usage.h"
#include "api/server_manager.h"
#include "base/file.h"
#include "manager/contract/options.h"
#include "manager/contract/shared_config.h"
#include "manager/manager.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "net/http/middleware.h"
#include "platform/hardware/perf.h"
#include "runtime/test_util.h"
#include "runtime/llama_cpp/runtime.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/llama/llama_models.h"
#include "testing/llama_package.h"
#include "testing/runtime/fake_media_runtime.h"
#include "testing/runtime/fake_runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::api::openai::testutil {

// The OpenAI error body the API writes.
inline nlohmann::json ErrorJSON(const std::string& message, const std::string& type, const std::string& code) {
  return {{"error", {{"message", message}, {"type", type}, {"code", code}}}};
}

// A stand-in model file under dir: the fake engine only needs it to exist.
inline std::filesystem::path FakeModelFile(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path p = dir / "tiny.gguf";
  std::ofstream(p) << "GGUF";
  return p;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kFakeLlama = fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

using TempDir = ::brindell::testkit::TempDir;

// {"a":{"a":…1…}} nested levels deep: far past any nesting cap it is the
// body that would run a recursive walk out of stack.
inline std::string NestedObjects(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += R"({"a":)";
  return out + "1" + std::string(static_cast<std::size_t>(levels), '}');
}

// Keeps every usage event it is given.
class RecordingRecorder : public Recorder {
 public:
  base::Status Record(const base::Context&, const Event& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    return base::Ok();
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<Event> events_;
};

// The API object mounted with the Host check and the cross-site guard, as
// start-up mounts it, and served on a loopback port.
class ServedAPI {
 public:
  ServedAPI(std::shared_ptr<manager::InferenceManager> mgr, APIOptions options = {})
      : stats_(std::make_shared<RecordingRecorder>()),
        api_(NewOpenAICompatibleAPI(std::move(mgr), stats_, std::move(options))) {
    router_.Use(net::HostCheckMiddleware([this] { return server_->LoopbackOnly(); }));
    api_->SetupRoutes(router_, net::CrossSiteRouteGuard({}));
    const int wanted = testkit::FreeLoopbackPort();
    server_ = std::make_unique<api::Manager>([wanted] { return std::pair<std::string, int>{"127.0.0.1", wanted}; },
                                             router_.AsHandler(), nullptr, nullptr);
    server_->Start();
  }
  ~ServedAPI() { (void)server_->Stop(base::Context()); }

  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_->Addr().second) + path;
  }
  OpenAICompatibleAPI& api() { return *api_; }
  RecordingRecorder& stats() { return *stats_; }

  net::FullResponse Post(const std::string& path, const base::Json& body) {
    net::Client client;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::Deadline(testkit::Slow::kModelStart));
    auto r = client.Post(ctx, URL(path), "application/json", body.dump());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::FullResponse{};
  }

 private:
  std::shared_ptr<RecordingRecorder> stats_;
  std::shared_ptr<OpenAICompatibleAPI> api_;
  net::Router router_;
  std::unique_ptr<api::Manager> server_;
};

// A manager whose runtimes are the fakes given.
inline std::shared_ptr<manager::InferenceManager> FakeRuntimesManager(
    std::vector<std::shared_ptr<testkit::FakeRuntime>> rts, const fs::path& dir) {
  manager::ManagerOptions options;
  options.create_runtime = [rts](const runtime::Name& kind,
                                 const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
    for (const auto& rt : rts) {
      if (rt->GetInfo().Type == kind) return std::shared_ptr<runtime::Runtime>(rt);
    }
    return base::Err("runtime builder not registered for {}", kind);
  };
  options.manifest_loader = manifest::NewManifestLoader({(dir / "manifest").string()});
  options.detect_vendor = [] { return std::string("cpu"); };
  options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
  auto mgr = manager::NewInferenceManager(nullptr, nullptr, std::move(options));
  EXPECT_TRUE(mgr->registerDefaultRuntimes());
  return mgr;
}

// A manager whose llama.cpp runtime runs exe (fake-llama-server, or the
// real llama-server with its libraries) for the installed model "tiny".
class LlamaChat {
 public:
  // sidecar: the fake engine's behaviour (fake-llama-server.json beside it).
  void Build(const fs::path& exe, const fs::path& model_file, const base::Json& sidecar = base::Json::object()) {
    auto st = models_.Build(exe, model_file, {{"tiny"}}, sidecar);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The fake engine's behaviour from now on (it reads the file at its start).
  void Behave(const base::Json& sidecar) { models_.Behave(sidecar); }
  // Launches "tiny" with a small context and two threads (one where the
  // test holds a single processor: more is refused), which keeps the tiny
  // model quick on a shared machine.
  void LaunchSmall(int context_size = 512) {
    runtime::ModelStartOptions opts;
    auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
    chat->ContextSize = context_size;
    chat->Threads = platform::ProcessorLimit() == 1 ? 1 : 2;
    opts.Options = chat;
    auto info = mgr()->LaunchModel(base::Context(), "tiny", &opts);
    ASSERT_TRUE(info) << info.error().message();
  }

  const std::shared_ptr<manager::InferenceManager>& mgr() const { return models_.mgr(); }
  const fs::path& root() const { return models_.root(); }

 private:
  testkit::LlamaModels models_;
};



// A model of that type on engine; running on port when port is above 0.
inline runtime::ModelInfo MediaModel(const std::string& name, const std::string& engine, const std::string& type,
                                     int port = 0) {
  runtime::ModelInfo m = testkit::FakeModel(name, engine);
  m.Type = type;
  // A launch wants the model's folder to exist; the fakes read nothing in it.
  m.InstallPath = fs::temp_directory_path().string();
  if (port > 0) {
    m.RuntimeInfo.RunStatus = "running";
    m.RuntimeInfo.Port = port;
  }
  return m;
}

// A multipart/form-data body built by hand, so that a part may go without
// a Content-Type header at all.
class Form {
 public:
  Form& Field(const std::string& name, const std::string& value) {
    body_ += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  Form& File(const std::string& name, const std::string& filename, std::optional<std::string> type,
             const std::string& data) {
    body_ += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
             "\"\r\n";
    if (type) body_ += "Content-Type: " + *type + "\r\n";
    body_ += "\r\n" + data + "\r\n";
    return *this;
  }
  std::string Body() const { return body_ + "--" + kBoundary + "--\r\n"; }
  static std::string ContentType() { return "multipart/form-data; boundary=" + kBoundary; }

 private:
  inline static const std::string kBoundary = "brindell-test-boundary-7d1";
  std::string body_;
};

// POSTs body with that content type to the served API.
inline net::FullResponse PostRaw(ServedAPI& served, const std::string& path, const std::string& content_type,
                                 const std::string& body) {
  net::Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::Deadline(testkit::Slow::kEngineAnswer));
  auto r = client.Post(ctx, served.URL(path), content_type, body);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : net::FullResponse{};
}

// The "error" member of an answer, or null.
inline base::Json ErrorOf(const net::FullResponse& r) {
  auto j = base::ParseJSON(r.body);
  if (!j || !j->is_object() || !j->contains("error")) return nullptr;
  return (*j)["error"];
}

// A short silent mono 16 kHz WAV file.
inline std::string TinyWAV() {
  std::string wav = "RIFF";
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto put16 = [&](std::uint16_t v) {
    for (int i = 0; i < 2; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const std::uint32_t samples = 1600;
  put32(36 + samples * 2);
  wav += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  wav += "data";
  put32(samples * 2);
  wav.append(samples * 2, '\0');
  return wav;
}

}  // namespace brindell::api::openai::testutil
