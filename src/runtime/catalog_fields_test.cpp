/*
 * Checks how manifest fields reach a model record and how the source type is chosen. Manifests are
 * decoded from JSON text, so the tests cover the decoder's result together with the copying.
 * Platform and vendor are passed in explicitly, which keeps the outcome independent of the machine
 * running the tests.
 */
#include "runtime/catalog_fields.h"

#include "base/text/json.h"
#include "manifest/codec.h"

#include <gtest/gtest.h>

namespace brindell::runtime {
namespace {

const manifest::Platform kLinux{"linux", "amd64"};
const manifest::Platform kWindows{"windows", "amd64"};

// A decoding error is recorded as a test failure and an empty manifest is returned, so the test
// goes on without dereferencing a failed result.
manifest::ModelManifest Decode(std::string_view text) {
  auto m = manifest::DecodeModelManifest(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : manifest::ModelManifest{};
}

// Built so that each rule shows: blanks and capitals in the scope and tier, a KV recommendation
// that differs for one vendor, and a Linux amd64 entry that names no quantization while its
// neighbours do.
constexpr std::string_view kQwen = R"({
  "name": "qwen3_8b", "type": "text-generation", "selection_scope": " Specialized ",
  "agent_tool_tier": " HIGH ", "parameter_count": 8.2, "is_moe": true, "num_experts": 128,
  "active_experts": 8, "active_parameters": 3.3, "recommended_kv_quant": "q8_0",
  "recommended_kv_quant_by_vendor": {"nvidia": "q4_0"}, "tags": ["chat"], "scenarios": ["writing"],
  "created_at": "2025-04-29", "playground": {"modality": "chat", "streaming": true},
  "architectures": [
    {"arch": "amd64", "os": "windows", "quantization": "Q4_K_M",
     "xpus": [{"vendor": "nvidia", "type": "gpu", "llama_cpp_variants": ["standard", "zezadi-zevevev"]},
              {"vendor": "all", "type": "cpu"}]},
    {"arch": "amd64", "os": "linux",
     "xpus": [{"vendor": "all", "type": "cpu", "llama_cpp_variants": ["standard"]}]},
    {"arch": "arm64", "os": "linux", "quantization": "Q8_0", "xpus": [{"vendor": "all", "type": "cpu"}]}
  ]
})";

TEST(ManifestCatalogFields, CopiesEveryFieldForThePlatformAndVendor) {
  manifest::ModelManifest m = Decode(kQwen);
  ModelInfo info;
  ApplyManifestCatalogFieldsForVendor(&info, &m, "nvidia", kWindows);
  EXPECT_DOUBLE_EQ(info.ParameterCount, 8.2);
  EXPECT_TRUE(info.IsMoE);
  EXPECT_EQ(info.NumExperts, 128);
  EXPECT_EQ(info.ActiveExperts, 8);
  EXPECT_DOUBLE_EQ(info.ActiveParameters, 3.3);
  EXPECT_EQ(info.AgentToolTier, "high");
  // The value for the vendor beats the general one: "q4_0" for nvidia instead of "q8_0".
  EXPECT_EQ(info.RecommendedKvQuant, "q4_0");
  EXPECT_EQ(info.LlamaCppVariants, (std::vector<std::string>{"standard", "zezadi-zevevev"}));
  // Follows from the second variant in the list; the Linux entry, with "standard" alone, gives
  // false below.
  EXPECT_TRUE(info.SupportsPhisonKV);
  EXPECT_EQ(info.CreatedAt, "2025-04-29");
  EXPECT_EQ(info.SelectionScope, "specialized");
  EXPECT_EQ(info.Tags, std::vector<std::string>{"chat"});
  EXPECT_EQ(info.Scenarios, std::vector<std::string>{"writing"});
  ASSERT_TRUE(info.Playground);
  EXPECT_EQ((*info.Playground)["modality"], "chat");
  EXPECT_EQ(info.SourceType, "local");
  EXPECT_EQ(info.Quantization, "Q4_K_M");

  // On Linux the "all" entry matches: its own variant list, no quantization of
  // its own, so the first one any entry names.
  ModelInfo linux_info;
  ApplyManifestCatalogFieldsForVendor(&linux_info, &m, "cpu", kLinux);
  EXPECT_EQ(linux_info.LlamaCppVariants, std::vector<std::string>{"standard"});
  EXPECT_FALSE(linux_info.SupportsPhisonKV);
  // The vendor table has no "cpu" key, so the general value applies.
  EXPECT_EQ(linux_info.RecommendedKvQuant, "q8_0");
  // Borrowed from the Windows entry because it comes first in the manifest; the "Q8_0" of the
  // arm64 entry is never reached.
  EXPECT_EQ(linux_info.Quantization, "Q4_K_M");
}

TEST(ManifestCatalogFields, NoVariantListMeansNoVariantKeys) {
  manifest::ModelManifest m = Decode(R"({"name": "m", "architectures": [
      {"arch": "amd64", "os": "linux", "xpus": [{"vendor": "intel", "type": "gpu"}]},
      {"arch": "amd64", "os": "windows", "xpus": [{"vendor": "intel", "type": "gpu"}]}]})");
  ModelInfo info;
  // A leftover value must be cleared even though no entry offers a replacement.
  info.Quantization = "stale";
  ApplyManifestCatalogFieldsForVendor(&info, &m, "intel", kLinux);
  EXPECT_TRUE(info.LlamaCppVariants.empty());
  EXPECT_FALSE(info.SupportsPhisonKV);
  EXPECT_EQ(info.Quantization, "");
  // The manifest gives neither a scope nor a KV recommendation, so this line and the next pin the
  // defaults.
  EXPECT_EQ(info.SelectionScope, "general");
  EXPECT_EQ(info.RecommendedKvQuant, "f16");
  EXPECT_FALSE(info.Playground);
  base::OrderedJson j = info;
  // Both keys disappear from the JSON, rather than showing an empty list and false.
  EXPECT_FALSE(j.contains("llama_cpp_variants"));
  EXPECT_FALSE(j.contains("supports_phison_kv"));

  ApplyManifestCatalogFieldsForVendor(nullptr, &m, "intel", kLinux);  // no effect, no crash
  ModelInfo untouched;
  ApplyManifestCatalogFieldsForVendor(&untouched, nullptr, "intel", kLinux);
  // Still empty, where a fill would have written "general" as above; this shows that a null
  // manifest changes nothing.
  EXPECT_EQ(untouched.SelectionScope, "");
}

// Each case isolates one rule, in roughly the order in which the function tries them, all for
// Linux amd64 and vendor "cpu".
TEST(InferModelSourceType, RuleTable) {
  manifest::ModelManifest online = Decode(R"({"name": "o", "architectures": [
      {"arch": "amd64", "os": "linux", "format": " Online ", "xpus": [{"vendor": "all", "type": "cpu"}]}]})");
  // The matching Linux entry is plain and only the Windows one is cloud, so "cloud" can come only
  // from the search through all entries.
  manifest::ModelManifest cloud_xpu_elsewhere = Decode(R"({"name": "c", "architectures": [
      {"arch": "amd64", "os": "linux", "xpus": [{"vendor": "all", "type": "cpu"}]},
      {"arch": "amd64", "os": "windows", "xpus": [{"vendor": "all", "type": "Cloud"}]}]})");
  // Carries cloud markers in both format and XPU type, and is paired below with a cloud record, to
  // show that the explicit type outranks them all.
  manifest::ModelManifest explicit_local = Decode(R"({"name": "l", "source_type": "local", "architectures": [
      {"arch": "amd64", "os": "linux", "format": "online", "xpus": [{"vendor": "all", "type": "cloud"}]}]})");
  manifest::ModelManifest plain = Decode(R"({"name": "p", "architectures": [
      {"arch": "amd64", "os": "linux", "format": "gguf", "xpus": [{"vendor": "all", "type": "cpu"}]}]})");

  ModelInfo blank;
  ModelInfo cloud_vendor;
  cloud_vendor.Vendor = " Cloud ";
  ModelInfo param_cloud;
  // Upper case on purpose: the parameter has to be recognized regardless of case.
  param_cloud.Parameters = base::Json{{"source_type", "CLOUD"}};
  ModelInfo imported;
  imported.Parameters = base::Json{{"import_source", "openai-compatible"}};
  ModelInfo preset;
  preset.SourceType = "cloud";

  // Holds plain pointers to the locals above, which have to outlive the table; a null manifest is
  // itself a valid input.
  struct Case {
    const char* name;
    const manifest::ModelManifest* manifest;
    const ModelInfo* info;
    const char* want;
  };
  const Case cases[] = {
      {"manifest says local despite online entries", &explicit_local, &cloud_vendor, "local"},
      {"record already typed", &plain, &preset, "cloud"},
      {"vendor cloud with blanks", nullptr, &cloud_vendor, "cloud"},
      {"parameter source_type", nullptr, &param_cloud, "cloud"},
      {"imported endpoint", nullptr, &imported, "cloud"},
      {"no manifest", nullptr, &blank, "local"},
      {"matched format online", &online, &blank, "cloud"},
      {"cloud XPU on another platform", &cloud_xpu_elsewhere, &blank, "cloud"},
      {"plain local", &plain, &blank, "local"},
  };
  // The case name is printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(InferModelSourceType(c.manifest, "cpu", *c.info, kLinux), c.want) << c.name;
}

}  // namespace
}  // namespace brindell::runtime
