#include "runtime/contract/types.h"

#include "base/text/json.h"

#include <gtest/gtest.h>

namespace brindell::runtime {
namespace {

using base::Json;
using base::OrderedJson;

std::string EncodeRecord(const auto& record) {
  OrderedJson j = record;
  return base::EncodeJSON(j);
}

TEST(RecordsJSON, ZeroModelInfoKeepsOrderTimesAndOmissions) {
  ModelInfo m;
  EXPECT_EQ(EncodeRecord(m),
            R"({"name":"","version":"","inference_engines":null,"type":"","display_name":null,)"
            R"("description":null,"status":"","arch":"","os":"","vendor":"","install_path":"",)"
            R"("file_size":0,"sha_256":"","install_time":"0001-01-01T00:00:00Z",)"
            R"("last_used":"0001-01-01T00:00:00Z","parameters":null,"icon":"","author":"",)"
            R"("runtime_info":{"name":"","inference_engine":"","run_status":"","install_status":"",)"
            R"("start_time":"0001-01-01T00:00:00Z","last_health_check":"0001-01-01T00:00:00Z",)"
            R"("options":null,"port":0,"context_size":0},)"
            R"("estimated_tps":0,"parameter_count":0,"is_moe":false,"num_experts":0,)"
            R"("active_experts":0,"active_parameters":0})");
}

TEST(RecordsJSON, FilledModelInfoWritesEveryOptionalKeyInFieldOrder) {
  ModelInfo m;
  m.Name = "qwen3_8b";
  m.Version = "1.0";
  m.InferenceEngines = {"llama.cpp"};
  m.LlamaCppVariants = {"standard", "zezadi-zevevev"};
  m.Type = "text-generation";
  m.SelectionScope = "general";
  m.SourceType = "local";
  m.Origin = "import";
  m.ImportMode = "link";
  m.SourceMainPath = "/m/a.gguf";
  m.SourceMMProjPath = "/m/mm.gguf";
  m.Capabilities = {"agent-work"};
  m.Playground = std::make_shared<const OrderedJson>(OrderedJson{{"modality", "chat"}, {"streaming", true}});
  m.Tags = {"chat"};
  m.Scenarios = {"writing"};
  m.DisplayName = {{"zh", "千问"}, {"en", "Qwen"}};
  m.Status = "installed";
  m.FileSize = 5000000000;
  m.InstallTime = base::Time::FromUnix(1700000000, 500000000, 8 * 3600);
  m.Parameters = Json{{"temperature", 0.7}, {"ctx", 4096}};
  m.RuntimeInfo.Name = "qwen3_8b";
  m.RuntimeInfo.HealthError = "boom <x>";
  m.RuntimeInfo.Options = Json::object();
  m.RuntimeInfo.LlamaCppVariant = "standard";
  m.RuntimeInfo.SupportsVIZarizoCacheSubfolder = true;
  m.RuntimeInfo.SupportsVIZarizoCachePrefixBoundary = true;
  m.RuntimeInfo.SupportsVIZarizoCachePromptPreflight = true;
  m.RuntimeInfo.RuntimeInstallPath = "/r";
  m.EstimatedTPS = 12.5;
  m.FitScore = 0.8;
  m.FitLevel = "good";
  m.RunMode = "gpu";
  m.RequiredMemGB = 6;
  m.AvailableMemGB = 16.5;
  m.ParameterCount = 8;
  m.AgentToolTier = "mid";
  m.RecommendedKvQuant = "q8_0";
  m.SupportsPhisonKV = true;
  m.Quantization = "Q4_K_M";
  m.CreatedAt = "2025-01-01";

  OrderedJson j = m;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "name", "version", "inference_engines", "llama_cpp_variants", "type", "selection_scope", "source_type",
      "origin", "import_mode", "source_main_path", "source_mmproj_path", "capabilities", "playground", "tags",
      "scenarios", "display_name", "description", "status", "arch", "os", "vendor", "install_path", "file_size",
      "sha_256", "install_time", "last_used", "parameters", "icon", "author", "runtime_info", "estimated_tps",
      "fit_score", "fit_level", "run_mode", "required_mem_gb", "available_mem_gb", "parameter_count", "is_moe",
      "num_experts", "active_experts", "active_parameters", "agent_tool_tier", "recommended_kv_quant",
      "supports_phison_kv", "quantization", "created_at"};
  EXPECT_EQ(keys, want);

  std::string text = base::EncodeJSON(j);
  EXPECT_NE(text.find(R"("install_time":"2023-11-15T06:13:20.5+08:00")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("display_name":{"en":"Qwen","zh":"千问"})"), std::string::npos);
  EXPECT_NE(text.find(R"("parameters":{"ctx":4096,"temperature":0.7})"), std::string::npos);
  EXPECT_NE(text.find(R"("health_error":"boom \u003cx\u003e","options":{},"port":0,"context_size":0,)"
                      R"("llama_cpp_variant":"standard","supports_vizarizo_cache_subfolder":true,)"
                      R"("supports_vizarizo_cache_prefix_boundary":true,)"
                      R"("supports_vizarizo_cache_prompt_preflight":true,"runtime_install_path":"/r"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("estimated_tps":12.5,"fit_score":0.8,"fit_level":"good","run_mode":"gpu",)"
                      R"("required_mem_gb":6,"available_mem_gb":16.5,"parameter_count":8,)"),
            std::string::npos);

  // Reading it back gives the same bytes.
  ModelInfo back = base::ParseJSON(text)->get<ModelInfo>();
  EXPECT_EQ(EncodeRecord(back), text);
  EXPECT_EQ(back.InstallTime, m.InstallTime);
}

TEST(RecordsJSON, RuntimeInfoGolden) {
  RuntimeInfo r;
  r.Name = "llama.cpp";
  r.Desc = {{"en", "engine"}};
  r.Type = "llama.cpp";
  r.PIDs = {41, 42};
  r.InstallStatus = "installed";
  r.Os = "linux";
  r.Arch = "amd64";
  r.Vendor = "cpu";
  r.InstalledVersions = {"b9204"};
  r.Installable = true;
  r.Meta = Json{{"variants", Json::array()}};
  EXPECT_EQ(EncodeRecord(r),
            R"({"name":"llama.cpp","version":"","desc":{"en":"engine"},"path":"","install_path":"",)"
            R"("root_path":"","type":"llama.cpp","pids":[41,42],"start_time":"0001-01-01T00:00:00Z",)"
            R"("last_health_check":"0001-01-01T00:00:00Z","install_status":"installed",)"
            R"("install_time":"0001-01-01T00:00:00Z","os":"linux","arch":"amd64","vendor":"cpu",)"
            R"("installed_versions":["b9204"],"latest_version":"","current_version":"",)"
            R"("installable":true,"meta":{"variants":[]}})");
  EXPECT_EQ(EncodeRecord(RuntimeInfo{}).find(R"("pids":null)") != std::string::npos, true);

  // Reading it back gives the same bytes; a PID written as a float is still a PID.
  EXPECT_EQ(EncodeRecord(base::ParseJSON(EncodeRecord(r))->get<RuntimeInfo>()), EncodeRecord(r));
  RuntimeInfo floats = base::ParseJSON(R"({"pids":[41.0,"x",42],"desc":{"en":"e","zh":1},"meta":[1]})")
                           ->get<RuntimeInfo>();
  EXPECT_EQ(floats.PIDs, (std::vector<int>{41, 42}));
  EXPECT_EQ(floats.Desc, (LocalizedText{{"en", "e"}}));
  EXPECT_TRUE(floats.Meta.is_null());

  InstallState s;
  s.DownloadedBytes = 5;
  s.Status = "installing";
  s.Progress = 50;
  EXPECT_EQ(EncodeRecord(base::ParseJSON(EncodeRecord(s))->get<InstallState>()), EncodeRecord(s));
}

TEST(RecordsJSON, InstallStateOmitsZeroByteCounts) {
  InstallState s;
  s.Status = "installing";
  s.Progress = 40;
  s.Message = "正在下载";
  s.Stage = "downloading";
  s.Speed = 1024;
  s.Remaining = "1m30s";
  EXPECT_EQ(EncodeRecord(s), R"({"status":"installing","progress":40,"message":"正在下载","stage":"downloading",)"
                       R"("speed":1024,"remaining":"1m30s"})");
  s.DownloadedBytes = 10;
  s.TotalBytes = 100;
  EXPECT_EQ(EncodeRecord(s).substr(0, 41), R"({"downloaded_bytes":10,"total_bytes":100,)");
}

TEST(RecordsJSON, ModelFilterJSONAndForm) {
  ModelFilter f;
  EXPECT_EQ(EncodeRecord(f), R"({"type":"","inference_engine":"","installed":false,"arch":"","os":"","vendor":"",)"
                       R"("author":""})");
  f = base::ParseJSON(R"({"type":"asr","runtime":"whisper-cpp","installed":true,"sort_mode":"size"})")
          ->get<ModelFilter>();
  EXPECT_EQ(f.Type, "asr");
  EXPECT_TRUE(f.Installed);
  EXPECT_EQ(EncodeRecord(f), R"({"type":"asr","inference_engine":"","runtime":"whisper-cpp","installed":true,)"
                       R"("arch":"","os":"","vendor":"","author":"","sort_mode":"size"})");

  auto form = ModelFilterFromForm({{"type", "embedding"}, {"installed", "1"}, {"category", "c"}});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->Type, "embedding");
  EXPECT_EQ(form->Category, "c");
  EXPECT_TRUE(form->Installed);
  EXPECT_FALSE(ModelFilterFromForm({{"installed", ""}})->Installed);
  EXPECT_FALSE(ModelFilterFromForm({{"installed", "yes"}}));
}

TEST(RecordsJSON, ReaderAcceptsFloatNumbersAndIgnoresWrongTypes) {
  auto m = base::ParseJSON(R"({"name":"x","file_size":2048.0,"num_experts":8.9,"is_moe":"yes",)"
                           R"("install_time":"not a time","runtime_info":{"port":8080.0}})")
               ->get<ModelInfo>();
  EXPECT_EQ(m.FileSize, 2048);
  EXPECT_EQ(m.NumExperts, 8);
  EXPECT_FALSE(m.IsMoE);
  EXPECT_TRUE(m.InstallTime.IsZero());
  EXPECT_EQ(m.RuntimeInfo.Port, 8080);
}

TEST(ModelFilter, InferenceEngineName) {
  ModelFilter f;
  f.Runtime = "llama.cpp";
  EXPECT_EQ(f.InferenceEngineName(), "llama.cpp");
  f.InferenceEngine = "whisper-cpp";
  EXPECT_EQ(f.InferenceEngineName(), "whisper-cpp");
}

TEST(ModelInfoHelpers, HasCapability) {
  ModelInfo image;
  image.Type = "image-generation";
  EXPECT_TRUE(image.HasCapability("text-to-image"));
  EXPECT_FALSE(image.HasCapability("image-to-image"));
  image.Capabilities = {"speech-to-text"};
  EXPECT_FALSE(image.HasCapability("text-to-image"));
  ModelInfo listed;
  listed.Capabilities = {"text-to-image"};
  EXPECT_TRUE(listed.HasCapability("text-to-image"));
  EXPECT_FALSE(listed.HasCapability("TEXT-TO-IMAGE"));
}

TEST(ModelInfoHelpers, SupportsMTPNeedsBooleanTrue) {
  ModelInfo m;
  EXPECT_FALSE(m.SupportsMTP());
  m.Parameters = Json{{"supports_mtp", "true"}};
  EXPECT_FALSE(m.SupportsMTP());
  m.Parameters = Json{{"supports_mtp", 1}};
  EXPECT_FALSE(m.SupportsMTP());
  m.Parameters = Json{{"supports_mtp", true}};
  EXPECT_TRUE(m.SupportsMTP());
}

TEST(ModelInfoHelpers, LlamaCppVariantAllowTest) {
  struct Case {
    std::vector<std::string> allowed;
    std::string id;
    bool want;
  };
  const Case cases[] = {
      {{}, "", true},
      {{}, "mtp", true},
      {{}, " standard ", true},
      {{}, "zezadi-zevevev", false},
      {{"zezadi-zevevev"}, "zezadi-zevevev", true},
      {{"zezadi-zevevev"}, "", false},
      {{" standard", "zezadi-zevevev "}, "mtp", true},
      {{"zezadi-zevevev"}, "Zezadi-Zevevev", false},
  };
  for (const auto& c : cases) {
    ModelInfo m;
    m.LlamaCppVariants = c.allowed;
    EXPECT_EQ(m.AllowsLlamaCppVariant(c.id), c.want) << "id=" << c.id;
  }
}

TEST(ModelInfoHelpers, SourceTextHelpers) {
  EXPECT_TRUE(StringsEqualFoldAny(" Cloud ", {"local", "cloud"}));
  EXPECT_FALSE(StringsEqualFoldAny("cloud", {" cloud"}));
  Json p{{"source_type", " CLOUD "}, {"n", 1.5}, {"b", true}, {"empty", ""}, {"nil", nullptr}};
  EXPECT_EQ(ParameterStringForModelSource(p, "source_type"), "cloud");
  EXPECT_EQ(ParameterStringForModelSource(p, "n"), "1.5");
  EXPECT_EQ(ParameterStringForModelSource(p, "b"), "true");
  EXPECT_EQ(ParameterStringForModelSource(p, "empty"), "");
  EXPECT_EQ(ParameterStringForModelSource(p, "nil"), "");
  EXPECT_EQ(ParameterStringForModelSource(p, "missing"), "");
  EXPECT_EQ(ParameterStringForModelSource(Json(), "source_type"), "");
}

}  // namespace
}  // namespace brindell::runtime
