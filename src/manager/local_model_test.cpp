// Imports over the real llama.cpp and openai-compatible runtimes: the llama.cpp
// package installed from fake-llama-server (or, in the engine tier, the real
// llama-server build), GGUF files outside every model folder, and the
// credential store in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "agent/models/models.h"
#include "base/error/invalid_request.h"
#include "base/file.h"
#include "manager/contract/options.h"
#include "manager/contract/shared_config.h"
#include "manager/local_model.h"
#include "manager/localmodel/bridge.h"
#include "manager/localmodel/gguf_writer.h"
#include "manager/localmodel/registry.h"
#include "manager/lookup.h"
#include "manager/test_util.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "platform/keyring.h"
#include "runtime/llama_cpp/runtime.h"
#include "runtime/openai_compatible/runtime.h"
#include "runtime/test_util.h"
#include "testing/common/scoped_env.h"
#include "testing/engine_tier.h"
#include "testing/llama_package.h"

namespace brindell::manager {
namespace {

using base::Json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kLocalFakeLlama = fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string Slurp(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string();
}

class LocalModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_ = root() / "outside";
    fs::create_directories(outside_);
    main_ = (outside_ / "tiny-q4.gguf").string();
    localmodel::testutil::GGUFWriter()
        .String("general.name", "Tiny From File")
        .String("general.architecture", "llama")
        .U32("llama.context_length", 1024)
        .WriteTo(main_);
  }
  void TearDown() override {
    if (h_.mgr) (void)h_.mgr->StopAllRunningModels(base::Context());
  }
  fs::path root() const { return h_.dir.path(); }
  fs::path data() const { return root() / "data"; }

  // A manager over the llama.cpp runtime (its package installed from exe)
  // and the openai-compatible runtime, with its data in data().
  std::shared_ptr<InferenceManager> Make(const fs::path& exe, std::optional<manifest::Loader> loader = std::nullopt) {
    const auto p = manifest::CurrentPlatform();
    if (!fs::exists(root() / "runtimes" / "llama.cpp")) {
      if (exe == kLocalFakeLlama) {
        testkit::InstallLlamaPackage(root() / "runtimes", kLocalFakeLlama, p.os, p.arch, "cpu");
      } else {
        // The real build: the launcher and its shared libraries, links kept.
        const fs::path stage = root() / "stage";
        fs::create_directories(stage);
        for (const auto& e : fs::directory_iterator(exe.parent_path())) {
          const std::string name = e.path().filename().string();
          if (name == "llama-server" || (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)) {
            fs::copy(e.path(), stage / name, fs::copy_options::copy_symlinks);
          }
        }
        testkit::InstallLlamaPackage(root() / "runtimes", stage, p.os, p.arch, "cpu");
      }
    }
    config::Config cfg;
    cfg.General.DataDir = data().string();
    cfg.General.CacheDir = (root() / "cache").string();
    cfg.Storage.ModelsDir = (root() / "models").string();
    cfg.Storage.RuntimesDir = (root() / "runtimes").string();
    ManagerOptions options;
    const fs::path runtimes = root() / "runtimes";
    options.create_runtime = [this, runtimes](const runtime::Name& kind,
                                              const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      if (kind == runtime::kNameOpenAICompatible) {
        auto args = runtime::testutil::Args(runtimes.string(), runtime::testutil::HostManifest("openai-compatible", {}),
                                            "openai-compatible", runtime::testutil::FakeHost("cpu"));
        return runtime::CreateInitializedRuntime(std::move(args),
                                                 runtime::openai_compatible::OpenAICompatibleRuntimeBuilder());
      }
      if (kind != runtime::kNameLlamaCpp) return base::Err("runtime builder not registered for {}", kind);
      auto version = runtime::testutil::Version("b100", "http://127.0.0.1:1/llama.tar.gz", "AA", "standard");
      auto args = runtime::testutil::Args(runtimes.string(), runtime::testutil::HostManifest("llama.cpp", {version}),
                                          "llama.cpp", runtime::testutil::FakeHost("cpu"));
      args.model_manifests = catalogue_;
      args.storage.ModelsDir = (root() / "models").string();
      args.storage.RuntimesDir = runtimes.string();
      auto rt = runtime::CreateInitializedRuntime(std::move(args), runtime::llama_cpp::LlamaCppRuntimeBuilder());
      if (!rt) return rt;
      auto llama = std::dynamic_pointer_cast<runtime::llama_cpp::LlamaCppRuntime>(*rt);
      runtime::llama_cpp::LlamaCppTimings t;
      t.ready_step = 100ms;
      t.graceful_wait = 5s;
      t.forced_wait = 5s;
      llama->SetTimings(t);
      return rt;
    };
    options.manifest_loader = loader ? std::move(*loader) : manifest::NewManifestLoader({(data() / "manifest").string()});
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    options.keyring = session_keyring_ ? session_keyring_.get() : &keyring_;
    options.agent_models = h_.agent_models;
    return NewInferenceManager(NewSharedConfig(cfg), std::make_shared<logger::Logger>(h_.logs), std::move(options));
  }
  void Start(const fs::path& exe = kLocalFakeLlama) {
    h_.mgr = Make(exe);
    h_.mgr->SetEventManager(h_.events.bus());
    ASSERT_TRUE(h_.mgr->Start(base::Context()));
  }

  std::optional<runtime::ModelInfo> Listed(const std::string& name) {
    auto all = h_.mgr->Lookup().ListModels({});
    if (!all) return std::nullopt;
    for (const auto& m : *all) {
      if (m.Name == name) return m;
    }
    return std::nullopt;
  }

  Json Props(int port) {
    net::Client client(net::ClientOptions{.connect_timeout = 500ms});
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
    auto r = client.Get(ctx, fmt::format("http://127.0.0.1:{}/props", port));
    if (!r || r->status != 200) return Json();
    return Json::parse(r->body, nullptr, false);
  }

  ImportLocalModelRequest GGUF(const std::string& name, const std::string& source = "") {
    ImportLocalModelRequest req;
    req.Source = source;
    req.Name = name;
    req.Type = "text-generation";
    req.MainGGUFPath = main_;
    return req;
  }

  testutil::Harness h_;
  platform::MemoryKeyring keyring_;
  std::shared_ptr<platform::Keyring> session_keyring_;  // the program's own keyring, when a test sets it
  std::vector<manifest::ModelManifest> catalogue_;  // the llama.cpp runtime's own models
  fs::path outside_;
  std::string main_;
};

TEST_F(LocalModelTest, AnImportedGGUFIsListedLaunchesInPlaceAndIsForgottenInAnyCase) {
  Start();
  const std::string before = Slurp(main_);
  auto imported = h_.mgr->Imported().ImportLocalModel(GGUF("My-Tiny", " Local-GGUF "));
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->Name, "My-Tiny");
  EXPECT_EQ(imported->Origin, "imported");
  EXPECT_EQ(imported->DisplayName.at("en"), "My-Tiny");  // the name typed, not the file's "Tiny From File"
  EXPECT_EQ(imported->Parameters["context_size"], 1024);

  auto listed = Listed("My-Tiny");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Status, "installed");
  // The list the Models and Home pages show knows it by the same name.
  EXPECT_EQ(listed->DisplayName, (localmodel::LocalizedText{{"en", "My-Tiny"}, {"zh", "My-Tiny"}}));
  EXPECT_EQ(listed->InstallPath, outside_.string());
  // Rated by what its file needs, not by a 7B model's estimate.
  EXPECT_GT(listed->RequiredMemGB, 0);
  EXPECT_LT(listed->RequiredMemGB, 0.5);
  EXPECT_EQ(listed->FitLevel, "perfect");
  EXPECT_TRUE(h_.mgr->Imported().IsImportedModel("my-tiny"));
  EXPECT_THAT(Slurp(data() / "registry" / "local_models.json"), HasSubstr("\"main_gguf_path\": \"" + main_ + "\""));
  EXPECT_TRUE(fs::exists(data() / "manifest" / "models" / "My-Tiny.json"));

  // A manager that has not started yet lists it from its construction on.
  auto fresh = Make(kLocalFakeLlama);
  auto early = fresh->Catalog().cachedModels("llama.cpp");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].Name, "My-Tiny");
  fresh.reset();

  auto run = h_.mgr->LaunchModel(base::Context(), "My-Tiny");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(h_.mgr->GetRunningModelStatus("My-Tiny"), "running");
  // The server loads the file where it lies: nothing was copied anywhere.
  const std::string loaded = Props(run->Port).value("model_path", "");
  EXPECT_EQ(fs::path(loaded).filename(), "tiny-q4.gguf");
  EXPECT_EQ(fs::canonical(loaded), fs::canonical(main_));
  EXPECT_FALSE(fs::exists(root() / "models"));

  // Removal by another letter case stops it, forgets it and leaves the file.
  ASSERT_TRUE(h_.mgr->Imported().RemoveImportedLocalModel("MY-TINY"));
  EXPECT_EQ(h_.mgr->GetRunningModelStatus("My-Tiny"), "stopped");
  EXPECT_FALSE(Listed("My-Tiny"));
  EXPECT_FALSE(h_.mgr->Imported().IsImportedModel("My-Tiny"));
  EXPECT_FALSE(fs::exists(data() / "manifest" / "models" / "My-Tiny.json"));
  EXPECT_TRUE(h_.mgr->Imported().LocalModels()->List().empty());
  EXPECT_EQ(Slurp(main_), before);
  EXPECT_EQ(h_.mgr->Imported().RemoveImportedLocalModel("MY-TINY").error().message(),
            "imported local model not found: MY-TINY");

  // Uninstall of an imported model only forgets it, and with it its agent
  // list entry: the file stays.
  ASSERT_TRUE(h_.mgr->Imported().ImportLocalModel(GGUF("Agent-Tiny")));
  auto agent_names = [this] {
    std::vector<std::string> out;
    for (const auto& e : h_.agent_models->GetModels()) out.push_back(e.Name);
    return out;
  };
  EXPECT_THAT(agent_names(), ::testing::Contains("Agent-Tiny"));
  ASSERT_TRUE(h_.mgr->UninstallModel("agent-tiny"));
  EXPECT_FALSE(h_.mgr->Imported().IsImportedModel("Agent-Tiny"));
  EXPECT_THAT(agent_names(), ::testing::Not(::testing::Contains("Agent-Tiny")));
  EXPECT_EQ(Slurp(main_), before);

  // A model whose file was deleted is listed broken and still removes.
  ASSERT_TRUE(h_.mgr->Imported().ImportLocalModel(GGUF("gone")));
  fs::copy_file(main_, main_ + ".keep");
  fs::remove(main_);
  h_.mgr->Imported().refreshImportedRuntimeModels();
  ASSERT_TRUE(Listed("gone"));
  EXPECT_EQ(Listed("gone")->Status, "error");
  EXPECT_TRUE(h_.mgr->Imported().RemoveImportedLocalModel("gone"));
  EXPECT_FALSE(Listed("gone"));
}

TEST_F(LocalModelTest, RefusedImportsAreTheCallersFaultAndLeaveNothingBehind) {
  catalogue_ = {*testutil::Manifest(testutil::ManifestJSON("Qwen3-8B", {"llama.cpp"}))};
  Start();
  ASSERT_TRUE(Listed("Qwen3-8B"));
  ASSERT_TRUE(h_.mgr->Imported().ImportLocalModel(GGUF("a b")));
  const std::string junk = (outside_ / "junk.gguf").string();
  std::ofstream(junk) << "not a model file at all";
  const std::string missing = (outside_ / "missing.gguf").string();

  auto with = [this](std::function<void(ImportLocalModelRequest&)> edit) {
    ImportLocalModelRequest req = GGUF("fresh");
    edit(req);
    return req;
  };
  ImportLocalModelRequest ep;
  ep.Source = "openai";
  ep.Name = "remote";
  ep.ModelID = "m";
  ep.BaseURL = "http://api.example.test/v1";
  ep.APIKey = "sk-plain";
  struct Case {
    ImportLocalModelRequest req;
    std::string message;  // the start of it
    int status;           // as the panel and the API answer it
  } cases[] = {
      {GGUF("x", "zip"), "unsupported model import source: zip", 400},
      {GGUF("  "), "name is required", 400},
      {GGUF("qwen3-8b"), "model name already exists: qwen3-8b", 409},
      // Two names that share a manifest file name: the second is refused.
      {GGUF("a_b"), "model name a_b clashes with the saved manifest of model a b", 409},
      {with([](auto& r) { r.Type = "embedding"; }), "unsupported local model type: embedding", 400},
      {with([](auto& r) { r.Type = "multimodal"; }), "mmproj path is required", 400},
      {with([&](auto& r) { r.MainGGUFPath = missing; }), "stat " + missing + ": ", 404},
      {with([&](auto& r) { r.MainGGUFPath = junk; }), "invalid gguf magic: " + junk, 400},
      {with([&](auto& r) { r.DFlashPath = (outside_ / "gone-dflash.gguf").string(); }), "stat ", 404},
      {ep, "base_url must use https when an api_key is given", 400},
  };
  for (const auto& c : cases) {
    auto got = h_.mgr->Imported().ImportLocalModel(c.req);
    ASSERT_FALSE(got) << c.message;
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
    EXPECT_EQ(base::ClientFaultStatus(got.error()), c.status) << c.message;
  }
  EXPECT_FALSE(h_.mgr->Imported().IsImportedModel("a_b"));
  EXPECT_FALSE(h_.mgr->Imported().IsImportedModel("fresh"));
  EXPECT_TRUE(h_.mgr->Imported().IsImportedModel("a b"));
  EXPECT_FALSE(keyring_.Get("Brindell", runtime::openai_compatible::EndpointAPIKeyAccount("remote")));

  auto unknown = h_.mgr->Imported().RemoveImportedLocalModel("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(base::ClientFaultStatus(unknown.error()), 404);
}

// A manifest that cannot be saved undoes the registry entry: the name is
// free again and no later start lists the model.
TEST_F(LocalModelTest, AFailedManifestSaveRollsTheImportBack) {
  h_.mgr = Make(kLocalFakeLlama, manifest::NewManifestLoader({}));
  ASSERT_TRUE(h_.mgr->Start(base::Context()));
  auto st = h_.mgr->Imported().ImportLocalModel(GGUF("tiny"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "external manifest directory is not configured");
  EXPECT_FALSE(h_.mgr->Imported().LocalModels()->GetByName("tiny", nullptr));
  auto reopened = localmodel::NewRegistry(data().string());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->List().empty());
}

TEST_F(LocalModelTest, AnEndpointKeepsItsKeyInTheCredentialStore) {
  Start();
  ImportLocalModelRequest req;
  req.Source = "openai-compatible";
  req.Name = "Remote";
  req.ModelID = "gpt-4o";
  req.BaseURL = "https://api.example.test/v1/";
  req.APIKey = "sk-import-secret";
  auto imported = h_.mgr->Imported().ImportLocalModel(req);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->RuntimeInfo.RunStatus, "running");
  EXPECT_EQ(imported->Parameters["api_key_configured"], true);
  const std::string account = runtime::openai_compatible::EndpointAPIKeyAccount("Remote");
  EXPECT_EQ(*keyring_.Get("Brindell", account), "sk-import-secret");

  const std::string file = Slurp(data() / "manifest" / "models" / "Remote.json");
  EXPECT_THAT(file, HasSubstr("\"api_key_configured\": true"));
  EXPECT_EQ(file.find("sk-import-secret"), std::string::npos);
  // The forwarding code finds the key; no JSON form of the model shows it.
  auto found = h_.mgr->GetModelInfo("Remote");
  ASSERT_TRUE(found && found->Manifest);
  EXPECT_EQ(*runtime::openai_compatible::ResolveEndpointAPIKey(&keyring_, "Remote", found->Manifest->parameters),
            "sk-import-secret");
  base::OrderedJson listing = *h_.mgr->Lookup().ListModels({});
  EXPECT_EQ(listing.dump().find("sk-import-secret"), std::string::npos);
  EXPECT_TRUE(Listed("Remote"));

  ASSERT_TRUE(h_.mgr->Imported().RemoveImportedLocalModel("remote"));
  EXPECT_FALSE(keyring_.Get("Brindell", account));
  EXPECT_FALSE(Listed("Remote"));
}

// Where no Secret Service answers, the program's keyring keeps the key in
// the data folder's secrets file: the import succeeds, the record the
// requests use holds the key after a restart too and says where it is kept,
// and no manifest holds it. A key that cannot be kept fails the import with
// the reason and leaves nothing behind; a key the file lost is not claimed.
TEST_F(LocalModelTest, WithoutASecretServiceAnEndpointKeyIsKeptInTheSecretsFileOrRefused) {
  testkit::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testkit::ScopedEnv no_bus_socket("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path secrets = data() / "secrets";
  auto program_keyring = [&] { return platform::NewFileFallbackKeyring(platform::NewSecretServiceKeyring(), secrets, {}); };
  session_keyring_ = program_keyring();
  Start();
  ImportLocalModelRequest req;
  req.Source = "openai-compatible";
  req.Name = "Remote";
  req.ModelID = "gpt-4o";
  req.BaseURL = "https://api.example.test/v1";
  req.APIKey = "sk-test-123";
  auto imported = h_.mgr->Imported().ImportLocalModel(req);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->Parameters["api_key_configured"], true);
  EXPECT_EQ(imported->Parameters["api_key_kept_in"], (secrets / "keys.json").string());
  const std::string file = Slurp(data() / "manifest" / "models" / "Remote.json");
  EXPECT_EQ(file.find("sk-test-123"), std::string::npos);
  EXPECT_NE(Slurp(secrets / "keys.json").find("sk-test-123"), std::string::npos);

  // The next start: a new keyring over the same folder.
  session_keyring_ = program_keyring();
  Start();
  auto found = h_.mgr->GetModelInfo("Remote");
  ASSERT_TRUE(found && found->Manifest);
  EXPECT_EQ(found->Manifest->parameters.value("api_key", ""), "sk-test-123");
  EXPECT_EQ(found->Parameters["api_key_configured"], true);

  req.Name = "Long";
  req.APIKey = std::string(platform::kMaxSecretBytes + 1, 'k');
  auto refused = h_.mgr->Imported().ImportLocalModel(req);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("store api_key of Long: secret too long for keyring"));
  EXPECT_FALSE(Listed("Long"));
  EXPECT_FALSE(fs::exists(data() / "manifest" / "models" / "Long.json"));

  // The file gone, and its folder taken by a file: no key is claimed, and a
  // new one is refused with the reason.
  fs::remove_all(secrets);
  std::ofstream(secrets) << "not a folder";
  session_keyring_ = program_keyring();
  Start();
  auto lost = Listed("Remote");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Parameters["api_key_configured"], false);
  req.Name = "Other";
  req.APIKey = "sk-other";
  auto unkept = h_.mgr->Imported().ImportLocalModel(req);
  ASSERT_FALSE(unkept);
  EXPECT_THAT(unkept.error().message(), HasSubstr("store api_key of Other: "));
  EXPECT_THAT(unkept.error().message(), HasSubstr(secrets.string()));
  EXPECT_FALSE(Listed("Other"));
}

// A key written into a manifest by hand moves to the credential store at
// the next refresh, and the file is rewritten without it.
TEST_F(LocalModelTest, AKeyFoundInAManifestMovesToTheCredentialStore) {
  Start();
  localmodel::OpenAICompatibleImportRequest r{.Name = "Hand", .ModelID = "m", .BaseURL = "https://h.test/v1"};
  manifest::ModelManifest m = localmodel::BuildOpenAICompatibleManifest(r);
  m.parameters["API_KEY"] = "sk-hand-written";
  ASSERT_TRUE(h_.mgr->Lookup().ManifestLoader().SaveExternalModelManifest("Hand", m));
  h_.mgr->Imported().refreshImportedRuntimeModels();

  const std::string account = runtime::openai_compatible::EndpointAPIKeyAccount("Hand");
  EXPECT_EQ(*keyring_.Get("Brindell", account), "sk-hand-written");
  const std::string file = Slurp(data() / "manifest" / "models" / "Hand.json");
  EXPECT_EQ(file.find("sk-hand-written"), std::string::npos);
  EXPECT_THAT(file, HasSubstr("\"api_key_configured\": true"));
  auto listed = Listed("Hand");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Parameters["api_key_configured"], true);
  EXPECT_FALSE(listed->Parameters.contains("API_KEY"));
}

// The real llama-server runs an imported copy-free GGUF file: the tiny model
// where it lies.
TEST_F(LocalModelTest, EngineImportedGGUFRunsOnTheRealServer) {
  const fs::path exe = EnvOrEmpty("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = EnvOrEmpty("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  Start(exe);
  ImportLocalModelRequest req = GGUF("tiny-imported");
  req.MainGGUFPath = model.string();
  auto imported = h_.mgr->Imported().ImportLocalModel(req);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->Parameters["context_size"], 2048);
  // The name the person typed, not the file's own ("tiny-random-llama").
  EXPECT_EQ(imported->DisplayName.at("en"), "tiny-imported");

  runtime::ModelStartOptions opts;
  auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  chat->ContextSize = 512;
  chat->Threads = 1;
  opts.Options = chat;
  auto run = h_.mgr->LaunchModel(base::Context(), "tiny-imported", &opts);
  ASSERT_TRUE(run) << run.error().message();
  net::Client client(net::ClientOptions{.connect_timeout = 500ms});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto health = client.Get(ctx, fmt::format("http://127.0.0.1:{}/health", run->Port));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  ASSERT_TRUE(h_.mgr->Imported().RemoveImportedLocalModel("TINY-IMPORTED"));
  EXPECT_TRUE(fs::exists(model));
}

}  // namespace
}  // namespace brindell::manager
