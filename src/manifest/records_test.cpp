/*
 * Checks the lookup, merge and normalization rules of model, runtime and app manifests against
 * small hand-written records. Most tests turn JSON text into a record through the decoders and
 * then query it; a few set the fields directly, so those cases do not depend on decoding. Expected
 * results mostly sit in tables that one loop walks, with the inputs put in the trace or message so
 * that a failing row can be identified. The tests share no mutable state: the common two-system
 * JSON is a constant that each user decodes afresh.
 */
#include "manifest/records.h"

#include <gtest/gtest.h>

#include "manifest/codec.h"
#include "manifest/platform.h"

namespace brindell::manifest {
namespace {

// A failed decode is recorded without stopping the test: EXPECT_TRUE is non-fatal, and the caller
// gets an empty manifest, so later failures in the same test may just follow from this one. The
// streamed message is evaluated only on failure, so error() is not called on a successful result.
ModelManifest Model(std::string_view json) {
  auto m = DecodeModelManifest(json);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : ModelManifest{};
}

RuntimeManifest Runtime(std::string_view json) {
  auto m = DecodeRuntimeManifest(json);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : RuntimeManifest{};
}

AppManifest App(std::string_view json) {
  auto m = DecodeAppManifest(json);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : AppManifest{};
}

// One model for both systems: windows lists "all" before "nvidia", a second
// windows entry serves amd; linux has its own CPU entry.
constexpr char kTwoSystems[] = R"({
  "name": "m",
  "architectures": [
    {"arch": "amd64", "os": "windows", "inference_engines": ["arch-level"], "xpus": [
      {"vendor": "all", "type": "gpu", "model_id": "win-all", "inference_engines": ["llama.cpp"]},
      {"vendor": "nvidia", "type": "gpu", "model_id": "win-nvidia", "inference_engines": []}
    ]},
    {"arch": "amd64", "os": "windows", "xpus": [
      {"vendor": "intel", "type": "gpu", "model_id": "win-intel"}
    ]},
    {"arch": "AMD64", "os": "Linux", "xpus": [
      {"vendor": "cpu", "type": "cpu", "model_id": "linux-cpu", "inference_engines": ["llama.cpp"]},
      {"vendor": "all", "type": "gpu", "model_id": "linux-all", "inference_engines": ["llama.cpp", "other"]}
    ]}
  ]
})";

// Entries are tried in list order. Within an entry for the asked system, an exact vendor is
// preferred to "all", and the first entry offering either one ends the search. For
// windows/amd64/intel the first entry has no intel but has "all", so the result is win-all and the
// win-intel entry is never reached. System, architecture and vendor are compared without regard to
// case.
TEST(MatchPlatformTest, PicksTheEntryOfTheAskedSystem) {
  ModelManifest m = Model(kTwoSystems);
  struct Case {
    const char* os;
    const char* arch;
    const char* vendor;
    const char* want;  // model_id of the XPU, "" for no match
  };
  const Case cases[] = {
      {"linux", "amd64", "cpu", "linux-cpu"},
      {"linux", "amd64", "nvidia", "linux-all"},
      {"LINUX", "amd64", "CPU", "linux-cpu"},
      {"windows", "amd64", "NVIDIA", "win-nvidia"},  // exact vendor beats an earlier "all"
      {"windows", "amd64", "amd", "win-all"},
      {"windows", "amd64", "intel", "win-all"},  // "all" of the first entry wins over a later exact one
      {"windows", "arm64", "nvidia", ""},
      {"darwin", "amd64", "cpu", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}/{}/{}", c.os, c.arch, c.vendor));
    auto match = m.MatchPlatform(c.os, c.arch, c.vendor);
    // An unmatched row must leave the loop body here, because there is no XPU to read further
    // down. The architecture pointer is null as well, so a caller never sees a half-filled match.
    if (*c.want == '\0') {
      EXPECT_FALSE(match);
      EXPECT_EQ(match.architecture, nullptr);
      continue;
    }
    // Fatal on purpose: the next lines dereference the match, so the test has to end if it is
    // empty.
    ASSERT_TRUE(match);
    EXPECT_EQ(match.xpu->model_id, c.want);
    // The linux entry is spelled "Linux" in the JSON and the match exposes that spelling, so a
    // plain string comparison with "linux" would fail.
    EXPECT_TRUE(EqualFold(match.architecture->os, c.os));
  }
}

// An entry for the right system does not end the search by itself. The first one lists only intel,
// so a request for amd finds neither its vendor nor "all" there and moves on to the second.
TEST(MatchPlatformTest, LaterEntryServesWhenTheFirstHasNeitherVendorNorAll) {
  ModelManifest m = Model(R"({"name": "m", "architectures": [
    {"arch": "amd64", "os": "windows", "xpus": [{"vendor": "intel", "type": "gpu", "model_id": "a"}]},
    {"arch": "amd64", "os": "windows", "xpus": [{"vendor": "all", "type": "gpu", "model_id": "b"}]}]})");
  auto match = m.MatchPlatform("windows", "amd64", "amd");
  ASSERT_TRUE(match);
  EXPECT_EQ(match.xpu->model_id, "b");
  // Comparing addresses shows that the match points into the manifest's own vector and is not a
  // copy. The manifest must therefore outlive the match, and its architectures must not be
  // reallocated meanwhile.
  EXPECT_EQ(match.architecture, &m.architectures[1]);
}

TEST(MatchPlatformTest, CurrentPlatformIsTheHost) {
  Platform p = CurrentPlatform();
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(p, (Platform{"linux", "amd64"}));
#endif
  ModelManifest m = Model(kTwoSystems);
  // The lookup runs on every host, but its result is checked just for linux/amd64, where the
  // expected entry is known.
  auto match = m.MatchPlatform(p.os, p.arch, "cpu");
  if (p.os == "linux" && p.arch == "amd64") {
    ASSERT_TRUE(match);
    EXPECT_EQ(match.xpu->model_id, "linux-cpu");
  }
}

TEST(ResolveInferenceEngineTest, CopiesTheXPUListOrFails) {
  ModelManifest m = Model(kTwoSystems);
  // No linux XPU names amd, so the "all" entry supplies the list, with its order kept.
  auto engines = m.ResolveInferenceEngine("linux", "amd64", "amd");
  ASSERT_TRUE(engines);
  EXPECT_EQ(*engines, (std::vector<std::string>{"llama.cpp", "other"}));

  // The matched XPU lists no engines: the architecture-level list is not consulted.
  auto empty = m.ResolveInferenceEngine("windows", "amd64", "nvidia");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "runtime not specified for model: m");

  // A platform without any entry gives the same message as a matched XPU with an empty list, so
  // the text does not tell the two cases apart.
  auto none = m.ResolveInferenceEngine("darwin", "arm64", "cpu");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "runtime not specified for model: m");
  // Success depends on which entry was picked: win-all lists an engine, while win-intel has no
  // list at all.
  auto missing_list = m.ResolveInferenceEngine("windows", "amd64", "intel");
  EXPECT_TRUE(missing_list);  // "all" of the first windows entry
}

// The merge starts from the manifest's parameters and lays the XPU's on top. Here temperature goes
// from 0.7 to 0.6, top_k stays 40 because the XPU does not mention it, and mmproj is added.
TEST(MergedParametersTest, XPUValuesWin) {
  ModelManifest m = Model(R"({"name": "m", "parameters": {"temperature": 0.7, "top_k": 40},
    "architectures": [{"arch": "amd64", "os": "linux", "xpus": [
      {"vendor": "all", "type": "cpu", "parameters": {"temperature": 0.6, "mmproj": "p.gguf"}},
      {"vendor": "cpu", "type": "cpu"}]}]})");
  // Both references point into m's vectors, so m.architectures must stay unchanged while they are
  // in use.
  const ModelXPU& over = m.architectures[0].xpus[0];
  const ModelXPU& plain = m.architectures[0].xpus[1];
  base::Json merged = m.MergedParameters(&over);
  EXPECT_EQ(merged, base::Json::parse(R"({"temperature": 0.6, "top_k": 40, "mmproj": "p.gguf"})"));
  // An XPU without parameters and a null XPU pointer both yield the manifest's parameters
  // unchanged.
  EXPECT_EQ(m.MergedParameters(&plain), m.parameters);
  EXPECT_EQ(m.MergedParameters(nullptr), m.parameters);
  // The manifest's own map is untouched by a merge.
  EXPECT_EQ(m.parameters["temperature"], 0.7);

  // Covers a null base. The XPU's parameters then stand alone, and if both sides are missing the
  // result is null, not an empty object.
  ModelManifest bare = m;
  bare.parameters = nullptr;
  EXPECT_EQ(bare.MergedParameters(&over), over.parameters);
  EXPECT_TRUE(bare.MergedParameters(&plain).is_null());
}

// The vendor's own value is tried first, then the default, then "f16"; a value that is not on the
// accepted list is passed over like a missing one. With amd mapped to "q6_0" and a default of
// "turbo3", the result is "turbo3"; with an empty default it is "f16". The asked vendor and the
// chosen value are trimmed and lower-cased.
TEST(KvQuantTest, VendorValueThenDefaultThenF16) {
  struct Case {
    const char* by_vendor;  // JSON object
    const char* def;
    const char* vendor;
    const char* want;
  };
  const Case cases[] = {
      {R"({"amd": "Q8_0"})", "", " AMD ", "q8_0"},
      {R"({"amd": "q6_0"})", "turbo3", "amd", "turbo3"},
      {R"({"amd": "q6_0"})", "", "amd", "f16"},
      {R"({})", " IQ4_NL ", "nvidia", "iq4_nl"},
      {R"({})", "q6_k", "nvidia", "f16"},
      {R"({})", "turbo1", "nvidia", "f16"},
      {R"({"AMD": "q4_0"})", "", "amd", "f16"},  // the map's keys are compared as written
      {R"({"nvidia": " bf16 "})", "q8_0", "NVIDIA", "bf16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.by_vendor, c.def, c.vendor));
    ModelManifest m;
    base::Json by_vendor = base::Json::parse(c.by_vendor);
    for (auto it = by_vendor.begin(); it != by_vendor.end(); ++it) {
      m.recommended_kv_quant_by_vendor[it.key()] = it.value().get<std::string>();
    }
    m.recommended_kv_quant = c.def;
    EXPECT_EQ(m.ResolveRecommendedKvQuant(c.vendor), c.want);
  }
  // Validation ignores case and surrounding blanks, as "F16" and " bf16" show.
  for (const char* v :
       {"f32", "F16", " bf16", "q8_0", "q4_0", "q4_1", "q5_0", "q5_1", "iq4_nl", "turbo2", "turbo3", "turbo4"}) {
    EXPECT_TRUE(isValidRecommendedKvQuant(v)) << v;
  }
  // Names must match as a whole: neither the shortened "q8" nor the extended "f16x" passes.
  for (const char* v : {"", "q6_k", "turbo1", "q8", "f16x"}) EXPECT_FALSE(isValidRecommendedKvQuant(v)) << v;
}

// Unlike platform and vendor lookups, these comparisons neither fold case nor trim, so a name has
// to be given as the manifest writes it.
TEST(NameTest, NamesAliasesAndCapabilitiesAreExact) {
  ModelManifest m = Model(R"({"name": "Qwen3:8B", "aliases": ["qwen3-8b"], "capabilities": ["agent-work"]})");
  EXPECT_TRUE(m.MatchesName("Qwen3:8B"));
  EXPECT_TRUE(m.MatchesName("qwen3-8b"));
  EXPECT_FALSE(m.MatchesName("qwen3:8b"));
  EXPECT_FALSE(m.MatchesName(" Qwen3:8B"));
  EXPECT_TRUE(m.HasCapability(kCapabilityAgentWork));
  EXPECT_FALSE(m.HasCapability("Agent-Work"));
}

// Both functions trim and lower-case, but they differ on unknown input: a scope falls back to
// "general", while a tier becomes empty.
TEST(NormalizeTest, ScopeAndTier) {
  EXPECT_EQ(NormalizeModelSelectionScope(""), "general");
  EXPECT_EQ(NormalizeModelSelectionScope(" Specialized "), "specialized");
  EXPECT_EQ(NormalizeModelSelectionScope("special"), "general");
  EXPECT_EQ(NormalizeAgentToolTier(" HIGH "), "high");
  EXPECT_EQ(NormalizeAgentToolTier("mid"), "mid");
  EXPECT_EQ(NormalizeAgentToolTier("medium"), "");
}

// "chat" is appended after the existing scenarios, and only if none of them already reads as chat
// once trimmed and lower-cased; "Chat " counts and keeps its spelling. The scope is normalized
// before it is tested, so " SPECIALIZED " blocks the addition, whereas the type must match
// exactly, so "Text-Generation" gains nothing.
TEST(NormalizeTest, ImportedScenariosGainChatOnlyForGeneralChatModels) {
  struct Case {
    const char* type;
    const char* scope;
    std::vector<std::string> scenarios;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"text-generation", "", {"work"}, {"work", "chat"}},
      {"multimodal", "general", {}, {"chat"}},
      {"visual-language", "", {}, {"chat"}},
      {"text-generation", "", {"Chat "}, {"Chat "}},
      {"embedding", "", {}, {}},
      {"text-generation", " SPECIALIZED ", {}, {}},
      {"Text-Generation", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.scope));
    // The function edits the manifest in place, so every row starts from a new one.
    ModelManifest m;
    m.type = c.type;
    m.selection_scope = c.scope;
    m.scenarios = c.scenarios;
    NormalizeImportedModelScenarios(&m);
    EXPECT_EQ(m.scenarios, c.want);
  }
  // A null pointer is accepted; the check is simply that the call returns.
  NormalizeImportedModelScenarios(nullptr);
}

// A runtime without architectures matches any platform and vendor. Otherwise some entry for the
// system must hold a suitable XPU, and an empty first entry does not stop the search. Asking for
// "all" is satisfied by any listed XPU, so windows/amd64/all succeeds although only nvidia is
// listed.
TEST(RuntimeMatchTest, MatchPlatformVendor) {
  RuntimeManifest any = Runtime(R"({"name": "cloud"})");
  EXPECT_TRUE(any.MatchPlatformVendor("linux", "arm64", "whatever"));

  RuntimeManifest r = Runtime(R"({"name": "r", "architectures": [
    {"arch": "amd64", "os": "windows", "xpus": []},
    {"arch": "amd64", "os": "windows", "xpus": [{"vendor": "nvidia", "type": "gpu"}]},
    {"arch": "amd64", "os": "linux", "xpus": [{"vendor": "all", "type": "cpu"}]},
    {"arch": "arm64", "os": "linux", "xpus": []}]})");
  struct Case {
    const char* os;
    const char* arch;
    const char* vendor;
    bool want;
  };
  const Case cases[] = {
      {"windows", "amd64", "NVIDIA", true}, {"windows", "amd64", "amd", false},
      {"windows", "amd64", "all", true},    {"linux", "amd64", "intel", true},
      {"Linux", "AMD64", "cpu", true},      {"linux", "arm64", "all", false},  // empty XPU list never matches
      {"darwin", "arm64", "all", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.MatchPlatformVendor(c.os, c.arch, c.vendor), c.want) << c.os << "/" << c.arch << "/" << c.vendor;
  }
}

TEST(AppTest, LatestVersionAndExecutable) {
  AppManifest a = App(R"({"name": "a", "architectures": [
    {"arch": "amd64", "os": "linux", "versions": []},
    {"arch": "amd64", "os": "linux", "versions": [{"version": "2", "executable": "late"}]},
    {"arch": "amd64", "os": "windows", "versions": [
      {"version": "1.2", "executable": "App.exe"}, {"version": "1.1", "executable": "Old.exe"}]}]})");
  const AppVersion* v = a.GetLatestVersion("WINDOWS", "amd64");
  // Must be fatal, since the version is read through this pointer next.
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->version, "1.2");
  EXPECT_EQ(a.GetExecutable("windows", "amd64"), "App.exe");
  // The first matching entry decides even when it has no versions.
  EXPECT_EQ(a.GetLatestVersion("linux", "amd64"), nullptr);
  // Without a version the executable is an empty string; "late" in the second linux entry is not
  // used.
  EXPECT_EQ(a.GetExecutable("linux", "amd64"), "");
  EXPECT_EQ(a.GetLatestVersion("windows", "arm64"), nullptr);
}

// With no channel list every channel is accepted, even an empty one. Once a list exists, the asked
// name is trimmed and compared without case, and a blank name is refused.
TEST(AppTest, SupportsChannel) {
  AppManifest open = App(R"({"name": "a"})");
  EXPECT_TRUE(open.SupportsChannel(""));
  EXPECT_TRUE(open.SupportsChannel("anything"));

  AppManifest listed = App(R"({"name": "a", "channels": ["dornic", "tolv"]})");
  EXPECT_TRUE(listed.SupportsChannel("TOLV"));
  EXPECT_TRUE(listed.SupportsChannel(" dornic "));
  EXPECT_FALSE(listed.SupportsChannel(""));
  EXPECT_FALSE(listed.SupportsChannel("  "));
  EXPECT_FALSE(listed.SupportsChannel("stable"));

  // The listed "*" is trimmed before it is recognized. It admits any named channel but still not
  // an empty one.
  AppManifest star = App(R"({"name": "a", "channels": [" * "]})");
  EXPECT_TRUE(star.SupportsChannel("stable"));
  EXPECT_FALSE(star.SupportsChannel(""));
}

TEST(EqualFoldTest, FoldsCaseOnly) {
  EXPECT_TRUE(EqualFold("Windows", "wINDOWS"));
  // The Kelvin sign takes three bytes in UTF-8 and "k" takes one, so folding has to work on code
  // points; a shortcut that compares byte lengths first would break this case.
  EXPECT_TRUE(EqualFold("\u212Aelvin", "kelvin"));  // Kelvin sign folds to k
  EXPECT_TRUE(EqualFold("ÉCOLE", "école"));
  EXPECT_FALSE(EqualFold("amd", "amd64"));
  EXPECT_FALSE(EqualFold("amd", "and"));
  EXPECT_TRUE(EqualFold("", ""));
}

}  // namespace
}  // namespace brindell::manifest
