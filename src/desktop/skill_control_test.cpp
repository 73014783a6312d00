// Skill control in the product: the skill socket of a headless program with
// fake-llama-server as its llama.cpp runtime, and the panel's operation
// service as the shell calls it.
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "desktop/test_util.h"
#include "desktop/wiring/panel_services.h"
#include "manager/localmodel/gguf_writer.h"
#include "manifest/platform.h"
#include "runtime/contract/vendor.h"
#include "shell/bridge/services.h"
#include "skillcontrol/server.h"
#include "skillcontrol/service/panel.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/skillcontrol/fakes.h"
#include "testing/llama_package.h"
#include "utils/gpu/hardware.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>

namespace brindell::desktop {
namespace {

using namespace std::chrono_literals;

// The panel's operation service, registered and called by name with JSON
// arguments as the shell calls it.
class SkillOperationsPanelTest : public testkit::SkillServiceFixture {
 protected:
  void SetUp() override {
    SkillServiceFixture::SetUp();
    Svc();
    ASSERT_TRUE(registry_.Register(SkillOperationsPanel(std::make_shared<skillcontrol::PanelService>(service_))));
  }
  base::Result<nlohmann::json> PanelCall(const std::string& method, const nlohmann::json& args) {
    return registry_.Call(base::Context(), "PanelService", method, args);
  }
  std::string RunningMedia(std::string_view kind, std::string_view model) {
    auto started = Svc().operations()->startMedia(kind, model);
    Svc().operations()->updateMediaStage(started.op.ID, "generating");
    return started.op.ID;
  }
  shell::ServiceRegistry registry_;
};

TEST_F(SkillOperationsPanelTest, ListsCancelsAndReadsArtifactsThroughTheShell) {
  const std::filesystem::path file = dir_.path() / "skill-artifacts" / "speech-1.wav";
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(file, "RIFF"));
  auto done = Svc().operations()->startMedia(skillcontrol::kOperationAudioSpeech, "kokoro");
  Svc().operations()->completeMediaWithResult(
      done.op.ID, {skillcontrol::SkillMediaArtifact{.Path = file.string(), .MIMEType = "audio/wav", .Bytes = 4}},
      std::nullopt);
  const std::string speech = RunningMedia(skillcontrol::kOperationAudioSpeech, "kokoro");
  const std::string synth = RunningMedia(skillcontrol::kOperationSpeechSynthesize, "edge-tts");

  for (const nlohmann::json& args : {nlohmann::json::array(), nlohmann::json::array({nullptr}),
                                     nlohmann::json::array({nlohmann::json::array()})}) {
    auto all = PanelCall("ListSkillOperations", args);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 3u) << args.dump();
    EXPECT_EQ((*all)[0]["id"], synth);
  }
  auto some = PanelCall("ListSkillOperations", nlohmann::json::array({nlohmann::json::array({speech, "ghost"})}));
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0]["kind"], "audio_speech");

  auto cancelled = PanelCall("CancelSkillOperation", nlohmann::json::array({speech}));
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ((*cancelled)["status"], "cancelling");
  EXPECT_EQ(models_->Get(models_->stopped), std::vector<std::string>{"kokoro"});
  auto quiet = PanelCall("CancelSkillOperation", nlohmann::json::array({synth}));
  ASSERT_TRUE(quiet);
  EXPECT_EQ((*quiet)["status"], "cancelling");
  EXPECT_EQ(models_->Get(models_->stopped).size(), 1u);
  auto unchanged = PanelCall("CancelSkillOperation", nlohmann::json::array({done.op.ID}));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ((*unchanged)["status"], "completed");
  EXPECT_EQ(models_->Get(models_->stopped).size(), 1u);

  auto content = PanelCall("ReadSkillOperationArtifact", nlohmann::json::array({done.op.ID, 0}));
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, (nlohmann::json{{"name", "speech-1.wav"},
                                      {"mime_type", "audio/wav"},
                                      {"bytes", 4},
                                      {"sha256", ""},
                                      {"data_base64", "UklGRg=="}}));
  auto past = PanelCall("ReadSkillOperationArtifact", nlohmann::json::array({done.op.ID, 1}));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "file does not exist");
}

class SkillSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("brindell-skill-home-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / ".brindell");
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    port_ = testkit::FreeLoopbackPort();
    std::ofstream(home_ / ".brindell" / "config.yaml") << "api:\n  port: " << port_ << "\n";
    const auto p = manifest::CurrentPlatform();
    llama_ = testkit::InstallLlamaPackage(home_ / ".brindell" / "runtimes",
                                          std::filesystem::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os,
                                          p.arch, runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                          testutil::kShippedLlamaVersion);
    gguf_ = home_ / "models" / "tiny-llama.gguf";
    testutil::WriteTinyLlamaGGUF(gguf_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // One request over the socket, as the skill command sends it.
  skillcontrol::Response Skill(const std::string& operation, std::optional<base::OrderedJson> input) {
    skillcontrol::Request req{.Version = 1,
                              .RequestID = "req-" + std::to_string(++requests_),
                              .Operation = operation,
                              .TimeoutSeconds = 900,
                              .Input = std::move(input)};
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
    auto resp = skillcontrol::Call(ctx, home_ / ".brindell", req);
    EXPECT_TRUE(resp) << operation << ": " << resp.error().message();
    if (!resp) return skillcontrol::Response{};
    EXPECT_EQ(resp->RequestID, req.RequestID);
    return *resp;
  }
  // The result of a request that must succeed.
  base::OrderedJson Ok(const std::string& operation, std::optional<base::OrderedJson> input) {
    skillcontrol::Response r = Skill(operation, std::move(input));
    EXPECT_TRUE(r.OK) << operation << ": " << (r.Error ? r.Error->Code + " " + r.Error->Message : "");
    return r.Result.value_or(base::OrderedJson());
  }
  // The code and message of a request that must fail.
  std::pair<std::string, std::string> Refused(const std::string& operation, std::optional<base::OrderedJson> input) {
    skillcontrol::Response r = Skill(operation, std::move(input));
    EXPECT_FALSE(r.OK) << operation;
    if (!r.Error) return {};
    return {r.Error->Code, r.Error->Message};
  }

  std::filesystem::path home_;
  int port_ = 0;
  testkit::InstalledLlamaPackage llama_;
  std::filesystem::path gguf_;
  int requests_ = 0;
};

TEST_F(SkillSocketTest, TheModelOperationsAnswerOverTheSocketOfTheRunningProgram) {
  testutil::BrindellProcess b(home_);
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(testkit::Eventually([&] {
    auto snapshot = testutil::PanelCall(panel, "BootService", "GetBootSnapshot", nlohmann::json::array(), 10s);
    return snapshot && snapshot->value("done", false);
  }, 60s));
  const nlohmann::json import = {{"source", "gguf"},
                                 {"name", "tiny-llama"},
                                 {"type", "text-generation"},
                                 {"main_gguf_path", gguf_.string()},
                                 {"context_size", 512}};
  auto imported =
      testutil::PanelCall(panel, "ModelService", "ImportLocalModel", nlohmann::json::array({import.dump()}), 60s);
  ASSERT_TRUE(imported) << imported.error().message();
  const std::filesystem::path socket = skillcontrol::SkillSocketPath(home_ / ".brindell");
  ASSERT_TRUE(std::filesystem::exists(socket));

  // The environment report of the running program names no missing collaborator.
  base::OrderedJson env = Ok("env.check", base::OrderedJson::object());
  std::set<std::string> ids;
  for (const auto& c : env["report"]["checks"]) {
    ids.insert(c["id"].get<std::string>());
    if (c["id"] == "api.local") {
      EXPECT_TRUE(c["device"].contains("port")) << c.dump();
    }
  }
  EXPECT_EQ(ids.count("api.local"), 1u) << env.dump();
  EXPECT_EQ(ids.count("models.summary"), 1u) << env.dump();
  for (const char* placeholder : {"system.diagnoser", "runtime.service", "models.service"}) {
    EXPECT_EQ(ids.count(placeholder), 0u) << placeholder;
  }
  EXPECT_TRUE(Ok("env.runtime_list", std::nullopt).is_array());

  // The brief list, sorted by lower-cased name, with the imported model in it.
  base::OrderedJson brief = Ok("models.list", std::nullopt);
  ASSERT_TRUE(brief.is_array());
  ASSERT_GT(brief.size(), 1u);
  bool listed = false;
  for (std::size_t i = 0; i < brief.size(); ++i) {
    EXPECT_FALSE(brief[i].contains("install_path")) << brief[i].dump();
    if (i > 0) {
      EXPECT_LE(base::ToLower(brief[i - 1]["name"].get<std::string>()), base::ToLower(brief[i]["name"].get<std::string>()));
    }
    listed = listed || brief[i]["name"] == "tiny-llama";
  }
  EXPECT_TRUE(listed);
  base::OrderedJson full = Ok("models.list", base::OrderedJson{{"detail", "FULL "}});
  ASSERT_EQ(full.size(), brief.size());
  EXPECT_TRUE(full[0].contains("runtime_info")) << full[0].dump();
  EXPECT_EQ(Refused("models.list", base::OrderedJson{{"detail", "short"}}),
            std::make_pair(std::string("invalid_request"), std::string("models list detail must be brief or full")));
  EXPECT_EQ(Refused("models.status", base::OrderedJson{{"model", "no-such-model"}}),
            std::make_pair(std::string("operation_failed"), std::string("model not found: no-such-model")));

  // Any value names the model to start; the start of "42" then fails on its own.
  base::OrderedJson numbered = Ok("models.start", base::OrderedJson{{"model", 42}});
  EXPECT_EQ(numbered["operation"]["model"], "42");

  // A number the engine cannot take (more threads than the program may use,
  // a count past the engine's int, a weight out of its range): refused at
  // once, naming the field, with no operation and no engine.
  const std::pair<base::OrderedJson, std::string> out_of_range[] = {
      {{{"threads", 100000}}, "threads must be between 1 and "},
      {{{"top_k", 10000000000}}, "top_k must be between 0 and 2147483647"},
      {{{"cache_ram", 10000000000}}, "cache_ram must be between -1 and 2147483647"},
      {{{"ssd_kv_offload_gb", 1000000}}, "ssd_kv_offload_gb must be between -1 and 65536"},
      {{{"ngram_speculative_decoding", true}, {"draft_max", 100000}}, "draft_max must be between 0 and 1024"},
      {{{"top_p", 7.5}}, "top_p must be between 0 and 1"},
  };
  for (const auto& [options, field] : out_of_range) {
    auto greedy = Refused("models.start", base::OrderedJson{{"model", "tiny-llama"}, {"llamacpp", options}});
    EXPECT_EQ(greedy.first, "invalid_request") << options.dump();
    EXPECT_NE(greedy.second.find(field), std::string::npos) << greedy.second;
  }

  // A start that does not wait answers at once; a second start joins it; a
  // waiting one answers once it has ended.
  base::OrderedJson first = Ok("models.start", base::OrderedJson{{"model", "tiny-llama"}, {"wait", "true"}});
  const std::string id = first["operation"]["id"];
  EXPECT_EQ(first["operation"]["status"], "queued");
  base::OrderedJson second = Ok("models.start", base::OrderedJson{{"model", "tiny-llama"}});
  EXPECT_EQ(second["operation"]["id"], id);
  base::OrderedJson waited = Ok("models.start", base::OrderedJson{{"model", "tiny-llama"}, {"wait", true}});
  EXPECT_EQ(waited["operation"]["id"], id);
  EXPECT_EQ(waited["operation"]["status"], "completed") << waited.dump();
  EXPECT_EQ(Ok("models.status", base::OrderedJson{{"model", "tiny-llama"}})["run_status"], "running");
  EXPECT_EQ(Ok("operations.status", base::OrderedJson{{"id", " " + id + " "}})["status"], "completed");

  EXPECT_EQ(Refused("models.stop", base::OrderedJson{{"model", "tiny-llama"}}),
            std::make_pair(std::string("force_required"), std::string("stopping a model requires force=true")));
  EXPECT_EQ(Refused("models.stop", base::OrderedJson{{"force", true}}),
            std::make_pair(std::string("operation_failed"), std::string("model is required")));
  EXPECT_EQ(Refused("ModelS.list", base::OrderedJson::object()),
            std::make_pair(std::string("unknown_operation"), std::string("unknown operation: ModelS.list")));

  // The panel sees the same operations.
  auto ops = testutil::PanelCall(panel, "PanelService", "ListSkillOperations", nlohmann::json::array({nullptr}), 30s);
  ASSERT_TRUE(ops) << ops.error().message();
  EXPECT_EQ(ops->size(), 2u) << ops->dump();

  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, llama_.exe, "llama-server"));
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the skill socket outlived the program";
}

}  // namespace
}  // namespace brindell::desktop
