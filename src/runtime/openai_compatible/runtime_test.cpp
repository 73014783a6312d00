#include "runtime/openai_compatible/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "manifest/loader.h"
#include "manifest/platform.h"
#include "platform/keyring.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"

namespace brindell::runtime::openai_compatible {
namespace {

namespace fs = std::filesystem;
using base::Json;

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "brindell-endpoint-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every file under dir, read whole and joined.
std::string AllFileBytes(const std::string& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out += ss.str();
  }
  return out;
}

TEST(EndpointParametersTest, ReadsTextAndIntegers) {
  Json p = {{"s", "  hi "}, {"n", 2048}, {"f", 2048.0}, {"b", true}, {"z", nullptr}};
  EXPECT_EQ(parameterString(p, "s"), "hi");
  EXPECT_EQ(parameterString(p, "n"), "2048");
  EXPECT_EQ(parameterString(p, "f"), "2048");
  EXPECT_EQ(parameterString(p, "b"), "true");
  EXPECT_EQ(parameterString(p, "z"), "");
  EXPECT_EQ(parameterString(p, "missing"), "");
  EXPECT_EQ(parameterString(Json(), "s"), "");
  EXPECT_EQ(firstNonEmptyString({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmptyString({" ", ""}), "");

  struct Case {
    Json value;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {Json(7), 7},
      {Json(9.9), 9},
      {Json("128k"), 128000},
      {Json(" 1.5M "), 1500000},
      {Json("32768"), 32768},
      {Json("200K"), 200000},
      {Json("abc"), std::nullopt},
      {Json("0"), std::nullopt},
      {Json("-4k"), std::nullopt},
      {Json("k"), std::nullopt},
      {Json(true), std::nullopt},
      {Json("inf"), std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parameterInt(Json{{"v", c.value}}, "v"), c.want) << c.value.dump();
  }
  EXPECT_EQ(parameterInt(Json::object(), "v"), std::nullopt);
}

TEST(EndpointParametersTest, ContextSizeTriesKeysInOrder) {
  EXPECT_EQ(openAICompatibleContextSize(Json{{"context_window", "200K"}}), 200000);
  EXPECT_EQ(openAICompatibleContextSize(Json{{"context_size", 0}, {"context_length", 4096}}), 4096);
  EXPECT_EQ(openAICompatibleContextSize(Json{{"context_size", "lots"}, {"max_context", 8192}}), 8192);
  EXPECT_EQ(openAICompatibleContextSize(Json{{"context_size", 1000}, {"context_window", 2000}}), 1000);
  EXPECT_EQ(openAICompatibleContextSize(Json{{"max_prompt_tokens", "1m"}}), 1000000);
  EXPECT_EQ(openAICompatibleContextSize(Json::object()), 0);
}

class MaskingTest : public ::testing::Test {
 protected:
  Json Sanitized(const Json& parameters) { return sanitizedOpenAICompatibleParameters(parameters, openrouter_); }

  OpenRouterSettingsSource openrouter_ = [this](config::OpenRouterSettings* out) -> base::Status {
    ++reads_;
    if (!settings_) return base::Err("keyring locked");
    *out = *settings_;
    return base::Ok();
  };
  std::optional<config::OpenRouterSettings> settings_;
  int reads_ = 0;
};

TEST_F(MaskingTest, KeysNeverLeaveAndCredentialsAreMasked) {
  Json p = {{"API_Key", "sk-live-1234567890abcdef"},
            {"base_url", "https://x.example"},
            {"authorization", "Bearer abcdefghijklmnopqrstuvwxyz"},
            {"access_token", "tok"},
            {"client_secret", "shhhhhhhhhhhhhhhhhhh"},
            {"max_tokens", 4096},
            {"max_input_tokens", "128k"}};
  Json out = Sanitized(p);
  EXPECT_FALSE(out.contains("API_Key"));
  EXPECT_FALSE(out.contains("api_key"));
  EXPECT_EQ(out["api_key_configured"], true);
  EXPECT_EQ(out["base_url"], "https://x.example");
  EXPECT_EQ(out["access_token"], "***");
  EXPECT_EQ(out["client_secret"], config::MaskSecret("shhhhhhhhhhhhhhhhhhh"));
  EXPECT_EQ(out["authorization"].get<std::string>().find("qrstuv"), std::string::npos);
  EXPECT_EQ(out["max_tokens"], 4096);
  EXPECT_EQ(out["max_input_tokens"], "128k");
  EXPECT_EQ(out.dump().find("1234567890"), std::string::npos);
  EXPECT_EQ(reads_, 0);

  EXPECT_EQ(Sanitized(Json{{"api_key", "  "}})["api_key_configured"], false);
}

TEST(IsSecretParameterKey, OnlyCredentialKeys) {
  for (const char* key : {"authorization", "Authorization", "token", "access_token", "HF_TOKEN", "x-auth-token",
                          "github_access_token", "client_secret", "password", "openai_api_key", "apikey"}) {
    EXPECT_TRUE(IsSecretParameterKey(key)) << key;
  }
  for (const char* key : {"tokenizer", "eos_token", "bos_token", "pad_token", "chat_template_token", "max_tokens",
                          "max_output_tokens", "base_url", "model_id", "api_key_configured"}) {
    EXPECT_FALSE(IsSecretParameterKey(key)) << key;
  }
}

TEST_F(MaskingTest, VocabularyTokensStayReadable) {
  Json p = {{"tokenizer", "Qwen/Qwen3-8B"}, {"eos_token", "<|im_end|>"}, {"bos_token", "<s>"}};
  EXPECT_EQ(Sanitized(p), p);
}

TEST_F(MaskingTest, KeyRefsAndAbsentMaps) {
  EXPECT_EQ(Sanitized(Json{{"api_key_ref", "openai_compatible_api_key:m"}}), (Json{{"api_key_configured", true}}));
  EXPECT_EQ(Sanitized(Json()), Json::object());
  EXPECT_EQ(Sanitized(Json{{"model_id", "m"}}), (Json{{"model_id", "m"}}));
}

TEST_F(MaskingTest, OpenRouterEntriesReadTheSettings) {
  settings_ = config::OpenRouterSettings{.APIKeyConfigured = true, .UsingDefaultAPIKey = true};
  Json out = Sanitized(Json{{"provider", "OpenRouter"}});
  EXPECT_EQ(out["api_key_configured"], true);
  EXPECT_EQ(out["api_key_source"], "default");

  settings_->UsingDefaultAPIKey = false;
  EXPECT_EQ(Sanitized(Json{{"provider", "openrouter"}})["api_key_source"], "user");

  // An entry's own key wins and the settings are not read.
  reads_ = 0;
  out = Sanitized(Json{{"provider", "openrouter"}, {"api_key", ""}});
  EXPECT_EQ(out["api_key_configured"], false);
  EXPECT_FALSE(out.contains("api_key_source"));
  EXPECT_EQ(reads_, 0);

  settings_.reset();
  out = Sanitized(Json{{"provider", "openrouter"}});
  EXPECT_FALSE(out.contains("api_key_configured"));
  EXPECT_FALSE(out.contains("api_key_source"));
}

ModelInfo Entry(const std::string& name, Json params) {
  auto m = std::make_shared<manifest::ModelManifest>();
  m->name = name;
  m->parameters = std::move(params);
  ModelInfo info;
  info.Name = name;
  info.Manifest = m;
  return info;
}

TEST(EndpointValidationTest, RefusesIncompleteAndUnsafeEndpoints) {
  struct Case {
    Json params;
    std::string want;  // "" for ok
  };
  const std::string missing = "openai-compatible model m missing base_url or model_id";
  const std::string invalid = "openai-compatible model m has invalid base_url";
  const std::string scheme = "openai-compatible model m base_url must use http or https";
  const std::string plain = "openai-compatible model m would send its api_key over plain http to a non-loopback host";
  const Case cases[] = {
      {{{"base_url", "https://api.example.com/v1"}, {"model_id", "gpt"}}, ""},
      {{{"base_url", "https://api.example.com"}, {"model_id", "gpt"}, {"api_key", "k"}}, ""},
      {{{"base_url", "http://api.example.com"}, {"model_id", "gpt"}}, ""},
      {{{"base_url", "http://127.0.0.1:8080"}, {"model_id", "gpt"}, {"api_key", "k"}}, ""},
      {{{"base_url", "http://localhost:8080"}, {"model_id", "gpt"}, {"api_key_ref", "r"}}, ""},
      {{{"base_url", "http://[::1]:8080"}, {"model_id", "gpt"}, {"api_key", "k"}}, ""},
      {{{"base_url", "http://api.example.com"}, {"model_id", "gpt"}, {"api_key", "k"}}, plain},
      {{{"base_url", "http://127.0.0.1.example.com"}, {"model_id", "gpt"}, {"api_key", "k"}}, plain},
      {{{"base_url", "http://api.example.com"}, {"model_id", "gpt"}, {"api_key_ref", "r"}}, plain},
      {{{"base_url", "http://openrouter.example"}, {"model_id", "gpt"}, {"provider", "OpenRouter"}}, plain},
      {{{"base_url", "https://openrouter.ai/api/v1"}, {"model_id", "gpt"}, {"provider", "openrouter"}}, ""},
      {{{"base_url", "localhost:8080"}, {"model_id", "gpt"}}, invalid},
      {{{"base_url", "127.0.0.1:8080"}, {"model_id", "gpt"}}, invalid},
      {{{"base_url", "https://"}, {"model_id", "gpt"}}, invalid},
      {{{"base_url", "file:///etc/passwd"}, {"model_id", "gpt"}}, invalid},
      {{{"base_url", "file://host/etc/passwd"}, {"model_id", "gpt"}}, scheme},
      {{{"base_url", "ftp://files.example.com"}, {"model_id", "gpt"}}, scheme},
      {{{"base_url", "https://api.example.com"}}, missing},
      {{{"base_url", "  "}, {"model_id", "gpt"}}, missing},
      {Json::object(), missing},
  };
  for (const auto& c : cases) {
    auto st = validateOpenAICompatibleModelInfo(Entry("m", c.params));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.params.dump() << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.params.dump();
      EXPECT_EQ(st.error().message(), c.want) << c.params.dump();
    }
  }
  // Without manifest parameters the record's own are read.
  ModelInfo bare;
  bare.Name = "m";
  bare.Parameters = {{"base_url", "https://a.example"}, {"model_id", "x"}};
  EXPECT_TRUE(validateOpenAICompatibleModelInfo(bare));
}

TEST(EndpointKeyTest, KeyGoesToTheKeyringAndNeverIntoTheManifestFile) {
  TempRoot root;
  platform::MemoryKeyring keyring;
  const std::string secret = "sk-very-secret-0123456789";
  Json params = {{"import_source", "openai-compatible"},
                 {"base_url", "https://api.example.com"},
                 {"model_id", "gpt-x"},
                 {"Api_Key", secret}};
  auto stored = StoreEndpointAPIKey(keyring, "cloud/gpt-x", params);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_FALSE(stored->contains("Api_Key"));
  EXPECT_EQ((*stored)["api_key_ref"], EndpointAPIKeyAccount("cloud/gpt-x"));
  EXPECT_EQ(keyring.Get(kEndpointKeyringService, EndpointAPIKeyAccount("cloud/gpt-x")).value(), secret);

  manifest::ModelManifest m;
  m.name = "cloud/gpt-x";
  m.parameters = *stored;
  auto loader = manifest::NewManifestLoader({root.path()});
  ASSERT_TRUE(loader.SaveExternalModelManifest("cloud-gpt-x", m));
  const std::string files = AllFileBytes(root.path());
  EXPECT_NE(files.find("api_key_ref"), std::string::npos);
  EXPECT_EQ(files.find(secret), std::string::npos);

  EXPECT_EQ(ResolveEndpointAPIKey(&keyring, "cloud/gpt-x", *stored).value(), secret);
  // A manifest cannot point at another secret of the store.
  Json foreign = {{"api_key_ref", "openrouter_api_key"}};
  EXPECT_FALSE(ResolveEndpointAPIKey(&keyring, "cloud/gpt-x", foreign));
  EXPECT_FALSE(ResolveEndpointAPIKey(&keyring, "other", *stored));
  // A plain key of an in-process record is used as it is; none gives empty.
  EXPECT_EQ(ResolveEndpointAPIKey(nullptr, "m", Json{{"api_key", " k "}}).value(), "k");
  EXPECT_EQ(ResolveEndpointAPIKey(&keyring, "m", Json::object()).value(), "");
  ASSERT_TRUE(keyring.Delete(kEndpointKeyringService, EndpointAPIKeyAccount("cloud/gpt-x")));
  EXPECT_EQ(ResolveEndpointAPIKey(&keyring, "cloud/gpt-x", *stored).value(), "");

  // A blank key is dropped without touching the store.
  auto blank = StoreEndpointAPIKey(keyring, "b", Json{{"api_key", " "}, {"model_id", "x"}});
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, (Json{{"model_id", "x"}}));
}

manifest::ModelManifest EndpointManifest(const std::string& name, Json params) {
  const auto p = manifest::CurrentPlatform();
  manifest::ModelManifest m;
  m.name = name;
  m.type = "text-generation";
  m.author = "someone";
  manifest::ModelXPU xpu;
  xpu.vendor = "all";
  xpu.type = "cloud";
  xpu.inference_engines = {"openai-compatible"};
  manifest::ModelArchitecture arch;
  arch.arch = p.arch;
  arch.os = p.os;
  arch.format = "openai-compatible";
  arch.inference_engines = {"openai-compatible"};
  arch.xpus = std::vector<manifest::ModelXPU>{xpu};
  m.architectures = std::vector<manifest::ModelArchitecture>{arch};
  m.parameters = std::move(params);
  return m;
}

manifest::RuntimeManifest CloudManifest() {
  manifest::RuntimeManifest m;
  m.name = "openai-compatible";
  manifest::XPU x;
  x.vendor = "all";
  x.type = "cloud";
  manifest::XPUVersion v;
  v.version = "builtin";
  x.versions = std::vector<manifest::XPUVersion>{v};
  std::vector<manifest::Architecture> archs;
  for (const char* os : {"windows", "linux", "darwin"}) {
    for (const char* a : {"amd64", "arm64"}) {
      manifest::Architecture arch;
      arch.os = os;
      arch.arch = a;
      arch.xpus = std::vector<manifest::XPU>{x};
      archs.push_back(arch);
    }
  }
  m.architectures = archs;
  return m;
}

class EndpointRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = CreateInitializedRuntime(Args(), OpenAICompatibleRuntimeBuilder());
    ASSERT_TRUE(made) << made.error().message();
    rt_ = std::dynamic_pointer_cast<OpenAICompatibleRuntime>(*made);
    ASSERT_NE(rt_, nullptr);
  }
  BaseRuntimeArgs Args() {
    auto args = testutil::Args(root_.path(), CloudManifest(), "openai-compatible");
    args.deps.openrouter_settings = [](config::OpenRouterSettings*) { return base::Status(base::Err("none")); };
    args.model_manifests = {
        EndpointManifest("cloud/a", {{"base_url", "https://a.example/v1"},
                                     {"model_id", "a-1"},
                                     {"api_key", "sk-aaaaaaaaaaaaaaaaaaaa"},
                                     {"context_window", "200K"}}),
        EndpointManifest("cloud/b", {{"base_url", "https://b.example"}, {"model_id", "b-1"}, {"origin", "catalog"}}),
    };
    return args;
  }

  TempRoot root_;
  std::shared_ptr<OpenAICompatibleRuntime> rt_;
};

TEST_F(EndpointRuntimeTest, ListsEveryEntryInstalledRunningAndMasked) {
  ASSERT_TRUE(rt_->Start(base::Context()));
  ModelFilter installed;
  installed.Installed = true;
  auto list = rt_->ListModels(base::Context(), installed);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const ModelInfo& a = (*list)[0];
  EXPECT_EQ(a.Name, "cloud/a");
  EXPECT_EQ(a.Status, "installed");
  EXPECT_EQ(a.SourceType, "cloud");
  EXPECT_EQ(a.Origin, "imported");
  EXPECT_EQ(a.ImportMode, "external_ref");
  EXPECT_EQ(a.InferenceEngines, std::vector<std::string>{"openai-compatible"});
  EXPECT_EQ(a.RuntimeInfo.RunStatus, "running");
  EXPECT_EQ(a.RuntimeInfo.InferenceEngine, "openai-compatible");
  EXPECT_EQ(a.RuntimeInfo.ContextSize, 200000);
  EXPECT_FALSE(a.RuntimeInfo.StartTime.IsZero());
  EXPECT_FALSE(a.Parameters.contains("api_key"));
  EXPECT_EQ(a.Parameters["api_key_configured"], true);
  // The manifest keeps the key for the forwarding code.
  EXPECT_EQ(a.Manifest->parameters["api_key"], "sk-aaaaaaaaaaaaaaaaaaaa");
  base::OrderedJson j = a;
  EXPECT_EQ(j.dump().find("sk-aaaa"), std::string::npos);
  EXPECT_EQ((*list)[1].Origin, "catalog");
  EXPECT_EQ((*list)[1].RuntimeInfo.ContextSize, 0);

  auto one = rt_->GetModelInfo("cloud/a");
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->Parameters.contains("api_key"));
  EXPECT_EQ(one->RuntimeInfo.RunStatus, "running");
  EXPECT_FALSE(rt_->GetModelInfo("cloud/zzz"));
}

TEST_F(EndpointRuntimeTest, CatalogueReadsDoNotRebuildTheRuntimeInfo) {
  // Built by hand: no background catalogue refresh asks the vendor beside the counts.
  std::atomic<int> detections{0};
  auto args = Args();
  args.deps.detect_vendor = [&] {
    detections++;
    return std::string("cpu");
  };
  OpenAICompatibleRuntime rt(std::move(args));
  ASSERT_TRUE(InitializeRuntime(rt));
  ASSERT_TRUE(rt.Start(base::Context()));
  // The kind's reads ask no more of the machine than the base's own catalogue does.
  auto count = [&](auto read) {
    detections = 0;
    read();
    return detections.load();
  };
  int base_list = count([&] { ASSERT_TRUE(rt.BaseRuntime::ListModels(base::Context(), ModelFilter{})); });
  int kind_list = count([&] { ASSERT_TRUE(rt.ListModels(base::Context(), ModelFilter{})); });
  EXPECT_EQ(kind_list, base_list);
  int base_one = count([&] { ASSERT_TRUE(rt.BaseRuntime::GetModelInfo("cloud/a")); });
  int kind_one = count([&] { ASSERT_TRUE(rt.GetModelInfo("cloud/a")); });
  EXPECT_EQ(kind_one, base_one);
}

TEST_F(EndpointRuntimeTest, StatusAndVersionAreBuiltin) {
  RuntimeInfo info = rt_->GetInfo();
  EXPECT_EQ(info.InstallStatus, "installed");
  EXPECT_EQ(info.Version, "builtin");
  EXPECT_EQ(info.CurrentVersion, "builtin");
  EXPECT_EQ(info.LatestVersion, "builtin");
  EXPECT_EQ(info.InstalledVersions, std::vector<std::string>{"builtin"});
  EXPECT_TRUE(rt_->IsEnabled());

  ASSERT_TRUE(rt_->Start(base::Context()));
  EXPECT_EQ(rt_->Status(), "running");
  ASSERT_TRUE(rt_->StopModel(base::Context(), "cloud/a"));
  EXPECT_EQ(rt_->Status(), "running");
  ASSERT_TRUE(rt_->Stop(base::Context()));
  EXPECT_EQ(rt_->Status(), "stopped");
  ASSERT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(rt_->Status(), "running");
}

TEST_F(EndpointRuntimeTest, StartModelValidatesAndHonoursCancellation) {
  ASSERT_TRUE(rt_->Stop(base::Context()));
  auto bad = rt_->GetModelInfo("cloud/a").value();
  auto m = std::make_shared<manifest::ModelManifest>(*bad.Manifest);
  m->parameters["base_url"] = "ftp://a.example";
  bad.Manifest = m;
  auto st = rt_->StartModel(base::Context(), bad, 9000, Json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "openai-compatible model cloud/a base_url must use http or https");
  EXPECT_EQ(rt_->Status(), "stopped");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto good = rt_->GetModelInfo("cloud/b").value();
  st = rt_->StartModel(ctx, good, 0, Json::object());
  ASSERT_FALSE(st);
  ASSERT_NE(AsStartModelError(st.error()), nullptr);
  EXPECT_EQ(AsStartModelError(st.error())->Code, "CONTEXT_CANCELED");
  EXPECT_FALSE(rt_->Start(ctx));
  EXPECT_FALSE(rt_->Stop(ctx));
  EXPECT_FALSE(rt_->StopModel(ctx, ""));
  EXPECT_EQ(rt_->Status(), "stopped");

  ASSERT_TRUE(rt_->StartModel(base::Context(), good, 0, Json::object()));
  EXPECT_EQ(rt_->Status(), "running");
}

}  // namespace
}  // namespace brindell::runtime::openai_compatible
