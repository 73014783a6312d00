// The catalogue's refresh rules and events, the lookup by alias and engine,
// and the category table.
#include "manager/catalog.h"

#include <gtest/gtest.h>

#include "manager/contract/categories.h"
#include "manager/contract/options.h"
#include "manager/contract/shared_config.h"
#include "manager/lookup.h"
#include "manager/test_util.h"
#include "score/tps_cache.h"
#include "testing/common/wait.h"

namespace brindell::manager {
namespace {

using testutil::Fake;
using testutil::Harness;
using testutil::ManifestJSON;
using testutil::Model;

// Filters by runtime and keeps the order of publication, so a test can compare the whole course of
// one runtime.
std::vector<std::string> Reasons(Harness& h, const std::string& runtime) {
  std::vector<std::string> out;
  for (const auto& e : h.events.Of("model_catalog_changed")) {
    if (e.Data["runtime"] == runtime) out.push_back(e.Data["reason"]);
  }
  return out;
}

std::vector<std::string> Names(const std::vector<runtime::ModelInfo>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.Name);
  return out;
}

// Three refreshes, three reasons: a listing that worked, a name that was never registered, and a
// runtime that has been disabled since.
TEST(CatalogTest, EventsCarryTheirReasons) {
  Harness h;
  auto rt = Fake("llama.cpp");
  rt->SetModels({Model(ManifestJSON("q", {"llama.cpp"}), "llama.cpp")});
  h.Register({rt});

  h.mgr->Lookup().RefreshRuntimeModelCatalog(base::Context(), "llama.cpp");
  h.mgr->Lookup().RefreshRuntimeModelCatalog(base::Context(), "gone");
  rt->SetEnabled(false);
  h.mgr->Lookup().RefreshRuntimeModelCatalog(base::Context(), "llama.cpp");
  EXPECT_EQ(Reasons(h, "llama.cpp"), (std::vector<std::string>{"catalog_refreshed", "runtime_disabled"}));
  EXPECT_EQ(Reasons(h, "gone"), (std::vector<std::string>{"catalog_unavailable"}));
  // Disabling took away the list that the first refresh had delivered.
  EXPECT_TRUE(h.mgr->Catalog().cachedModels("llama.cpp").empty());
  // Loading on demand announces nothing.
  h.mgr->Catalog().ensureLoaded(base::Context(), "other", nullptr);
  // A null runtime is treated like a missing one and gets its empty entry, but on this path
  // without an event.
  EXPECT_TRUE(Reasons(h, "other").empty());

  // A runtime's own invalidation refreshes it in the background, with notice.
  rt->SetEnabled(true);
  rt->InvalidateCatalog();
  // The refresh runs as a background task, so the test waits for the third reason after
  // catalog_refreshed and runtime_disabled.
  ASSERT_TRUE(testkit::Eventually([&] { return Reasons(h, "llama.cpp").size() == 3; }));
  EXPECT_EQ(Reasons(h, "llama.cpp").back(), "catalog_refreshed");
}

// A runtime's listing may write or remove manifests, so the catalogue drops
// the lookup's index of them: a manifest written after the index was read
// steers the next lookup once a runtime was listed again.
TEST(CatalogTest, ARuntimeListingMakesTheLookupReadTheManifestsAgain) {
  Harness h;
  h.Register({Fake("llama.cpp"), Fake("sd-cpp")});
  // second is the number of runtimes at the front of the order that the manifest prefers. This
  // call also makes the lookup read its index while "late" does not exist yet.
  EXPECT_EQ(h.mgr->Lookup().runtimeNamesForModelLookup("late").second, 0u);
  h.WriteManifest(ManifestJSON("late", {"sd-cpp"}));
  // Still 0 although the file is there now: the index read before is still in use.
  EXPECT_EQ(h.mgr->Lookup().runtimeNamesForModelLookup("late").second, 0u);

  // Lists the other runtime, not the one the manifest names: the index is dropped as a whole,
  // whichever runtime was listed.
  h.mgr->Lookup().RefreshRuntimeModelCatalog(base::Context(), "llama.cpp");
  auto [order, preferred] = h.mgr->Lookup().runtimeNamesForModelLookup("late");
  EXPECT_EQ(preferred, 1u);
  // The engine of the manifest moves to the front; the other runtime follows and is not left out.
  EXPECT_EQ(order, (std::vector<runtime::Name>{"sd-cpp", "llama.cpp"}));
}

TEST(CatalogTest, FailedListingsRetryUntilDeliveredThenKeepTheLastList) {
  Harness h;
  auto rt = Fake("llama.cpp");
  h.Register({rt});
  rt->SetListError(base::Error("scan failed"));
  // The failed listing is no error for the caller: the answer is an empty list, and no entry is
  // kept that would stop the next read from trying again.
  auto listed = h.mgr->Lookup().ListModels({});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  const int calls = rt->ListCalls();
  rt->SetListError(std::nullopt);
  rt->SetModels({Model(ManifestJSON("q", {"llama.cpp"}), "llama.cpp")});
  EXPECT_EQ(Names(*h.mgr->Lookup().ListModels({})), std::vector<std::string>{"q"});
  // Exactly one more call: the read after the failure asked the runtime again, and its answer went
  // into the cache.
  EXPECT_EQ(rt->ListCalls(), calls + 1);
  rt->SetListError(base::Error("scan failed again"));
  // This time a delivered list exists, so the failure leaves it in place and q is still listed.
  h.mgr->Lookup().RefreshRuntimeModelCatalog(base::Context(), "llama.cpp");
  EXPECT_EQ(Names(*h.mgr->Lookup().ListModels({})), std::vector<std::string>{"q"});
  // The zero covers the successful load as well, since it happened on demand and without notice.
  EXPECT_EQ(Reasons(h, "llama.cpp").size(), 0u);  // failures are not announced
}

// Two runtimes list the same manifest name with different versions, so Version tells which record
// won the merge.
TEST(CatalogTest, MergeUnitesEnginesAndPrefersTheRunningRecord) {
  Harness h;
  auto llama = Fake("llama.cpp");
  auto endpoint = Fake("openai-compatible");
  const auto j = ManifestJSON("shared", {"llama.cpp", "openai-compatible"});
  auto a = Model(j, "llama.cpp");
  a.InferenceEngines = {"llama.cpp"};
  a.Version = "from-llama";
  auto b = Model(j, "openai-compatible");
  b.InferenceEngines = {"openai-compatible"};
  b.Version = "from-endpoint";
  llama->SetModels({a});
  endpoint->SetModels({b});
  h.Register({llama, endpoint});
  auto list = h.mgr->Lookup().ListModels({});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Version, "from-endpoint");  // merged last
  // The engines are united whichever record wins, with those of the record merged first in front.
  EXPECT_EQ((*list)[0].InferenceEngines, (std::vector<std::string>{"llama.cpp", "openai-compatible"}));
  // Now the record merged first runs and the later one does not, so the later one no longer
  // replaces it.
  a.RuntimeInfo.RunStatus = "running";
  llama->SetModels({a});
  // Needed because the listing reads the cached entry; without the refresh the changed record
  // would not show.
  h.mgr->Lookup().RefreshRuntimeModelCatalog(base::Context(), "llama.cpp");
  EXPECT_EQ((*h.mgr->Lookup().ListModels({}))[0].Version, "from-llama");
}

TEST(CatalogTest, ListingFiltersAndSorts) {
  Harness h;
  auto llama = Fake("llama.cpp");
  auto sd = Fake("sd-cpp");
  auto qwen = Model(ManifestJSON("qwen", {"llama.cpp"}), "llama.cpp");
  qwen.CreatedAt = "2025-01-01";
  // The false marks the record as not installed, which is why the Installed filter below leaves it
  // out.
  auto old = Model(ManifestJSON("old", {"llama.cpp"}), "llama.cpp", false);
  old.CreatedAt = "2024-01-01";
  auto img = Model(ManifestJSON("a-image", {"sd-cpp"}, "image-generation"), "sd-cpp");
  auto windows_only = ManifestJSON("win", {"llama.cpp"});
  // Without its first architecture entry the manifest drops out of the default listing and appears
  // only when "windows" is asked for.
  windows_only["architectures"].erase(0);
  llama->SetModels({qwen, old, Model(windows_only, "llama.cpp")});
  sd->SetModels({img});
  h.Register({llama, sd});

  EXPECT_EQ(Names(*h.mgr->Lookup().ListModels({})), (std::vector<std::string>{"a-image", "old", "qwen"}));
  // Here the date counts and not the name: qwen of 2025 comes before old of 2024, the reverse of
  // the order above.
  EXPECT_EQ(Names(*h.mgr->Lookup().ListModels({.SortMode = "hub_default"})),
            (std::vector<std::string>{"qwen", "old", "a-image"}));
  EXPECT_EQ(Names(*h.mgr->Lookup().ListModels({.Installed = true})), (std::vector<std::string>{"a-image", "qwen"}));
  EXPECT_EQ(Names(*h.mgr->Lookup().ListModels({.Runtime = "sd-cpp"})), std::vector<std::string>{"a-image"});
  // The category is trimmed and compared without regard to case before it is looked up.
  EXPECT_EQ(Names(*h.mgr->Lookup().ListModels({.Category = " Image-Processing "})),
            std::vector<std::string>{"a-image"});
  EXPECT_EQ(Names(*h.mgr->Lookup().ListModels({.OS = "windows"})),
            (std::vector<std::string>{"a-image", "old", "qwen", "win"}));

  // Bad filters are refused with an error and not answered with an empty list. "text" is refused
  // for "rag" and "npu-winml" although other categories know it, and a subcategory cannot stand
  // without its category.
  struct Bad {
    runtime::ModelFilter f;
    const char* error;
  } bad[] = {
      {{.Category = "video"}, "unsupported model category: video"},
      {{.Category = "rag", .Subcategory = "text"}, "unsupported model subcategory \"text\" for category \"rag\""},
      {{.Category = "npu-winml", .Subcategory = "text"},
       "unsupported model subcategory \"text\" for category \"npu-winml\""},
      {{.Subcategory = "text"}, "model category is required when subcategory is set"},
  };
  for (const auto& c : bad) {
    auto r = h.mgr->Lookup().ListModels(c.f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Records handed out are copies.
  auto first = h.mgr->Lookup().ListModels({});
  (*first)[0].Parameters["supports_image_input"] = true;
  // The merged snapshot is shared between calls, so a write that got through to it would show up
  // in this second listing.
  EXPECT_TRUE((*h.mgr->Lookup().ListModels({}))[0].Parameters.is_null());
}

TEST(LookupTest, AliasResolvesToTheCanonicalNameAndPreferredInstalledWins) {
  Harness h;
  const auto j = ManifestJSON("Canon:1B", {"llama.cpp"}, "text-generation", {"canon"});
  h.WriteManifest(j);
  auto llama = Fake("llama.cpp");
  auto other = Fake("openai-compatible");
  auto rec = Model(j, "llama.cpp");
  // The runtime lists the model under another name than its manifest, so the checks below can tell
  // which of the two is returned.
  rec.Name = "listed-name";
  llama->SetModels({rec});
  other->SetModels({Model(j, "openai-compatible")});
  h.Register({llama, other});

  // Asked by alias: the written manifest leads from "canon" to "Canon:1B" and to llama.cpp as the
  // preferred runtime.
  auto got = h.mgr->GetModelInfo("canon");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "Canon:1B");
  EXPECT_EQ(got->RuntimeInfo.Name, "Canon:1B");
  EXPECT_EQ(got->RuntimeInfo.InferenceEngine, "llama.cpp");
  // The preferred runtime has the model installed, which settles the lookup before the other
  // runtime is asked.
  EXPECT_EQ(other->ModelInfoCalls(), 0);

  auto [order, preferred] = h.mgr->Lookup().runtimeNamesForModelLookup("  canon ");
  // Blanks around the name are ignored. One runtime is preferred by the manifest, and the
  // remaining one follows it.
  EXPECT_EQ(preferred, 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"llama.cpp", "openai-compatible"}));
  auto missing = h.mgr->GetModelInfo("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "can't find model [nothing]");
}

TEST(LookupTest, EqualRanksGoToTheRuntimeSortingFirstAndDisabledRuntimesAreNeverAsked) {
  Harness h;
  // The engine it names is not registered here, and both records are marked as not installed, so
  // neither runtime has an advantage.
  const auto j = ManifestJSON("m", {"sd-cpp"});
  auto b = Fake("whisper-cpp");
  auto a = Fake("comfyui");
  auto off = Fake("audio.cpp");
  off->SetEnabled(false);
  auto rb = Model(j, "whisper-cpp", false);
  rb.Version = "b";
  auto ra = Model(j, "comfyui", false);
  ra.Version = "a";
  b->SetModels({rb});
  a->SetModels({ra});
  off->SetModels({Model(ManifestJSON("only-off", {"audio.cpp"}), "audio.cpp")});
  // Registered with whisper-cpp first, so the answer "a" can come only from comfyui sorting before
  // it, not from the order of registration.
  h.Register({b, a, off});
  EXPECT_EQ(h.mgr->GetModelInfo("m")->Version, "a");
  // The fake does hold this model, but a disabled runtime does not take part in the lookup.
  EXPECT_FALSE(h.mgr->GetModelInfo("only-off"));
}

TEST(LookupTest, EngineResolution) {
  Harness h;
  auto llama = Fake("llama.cpp");
  llama->SetEnabled(false);
  h.Register({llama, Fake("openai-compatible"), Fake("sd-cpp"), Fake("zimage-ov")});
  runtime::ModelInfo chat;
  chat.Name = "c";
  chat.Type = "text-generation";
  // The record puts openai-compatible first, yet the order for text generation holds llama.cpp
  // alone.
  chat.InferenceEngines = {"openai-compatible", "llama.cpp"};
  EXPECT_EQ(h.mgr->Lookup().inferenceEngineResolutionOrderForCapability("", chat),
            std::vector<std::string>{"llama.cpp"});
  // The order takes no notice of whether an engine is enabled; this step does. Its only candidate
  // is disabled, so it fails even though openai-compatible is registered and enabled.
  auto pick = h.mgr->Lookup().pickFirstEnabledInferenceEngine(chat);
  ASSERT_FALSE(pick);
  // The message names the engines as the record lists them, not the shorter resolution order.
  EXPECT_EQ(pick.error().message(),
            "no enabled inference engine available for model c (engines=[openai-compatible llama.cpp], vendor=cpu)");

  runtime::ModelInfo image;
  image.Name = "i";
  image.Type = "image-generation";
  // Listed in the opposite order to the expected one, which shows that the record's own order does
  // not decide.
  image.InferenceEngines = {"zimage-ov", "sd-cpp"};
  EXPECT_EQ(h.mgr->Lookup().inferenceEngineResolutionOrderForCapability("", image),
            (std::vector<std::string>{"sd-cpp", "zimage-ov"}));
  // A capability can narrow the order: for image-to-image, zimage-ov drops out.
  EXPECT_EQ(h.mgr->Lookup().inferenceEngineResolutionOrderForCapability("image-to-image", image),
            std::vector<std::string>{"sd-cpp"});
}

// Each model differs from a neighbour in one or a few fields, so that a row in the table pins down
// what those fields change.
TEST(CategoryTest, Rules) {
  auto model = [](std::string type) {
    runtime::ModelInfo m;
    m.Type = std::move(type);
    return m;
  };
  auto translate = model("text-generation");
  // The tag sends the model to "translation" and away from text, conversation and work; only "all"
  // still takes it in. The capital letter does not matter.
  translate.Tags = {"Translate"};
  auto specialised = model("multimodal");
  // This scope keeps the model out of dialog altogether, even out of "all", in spite of the blanks
  // and the capital letter.
  specialised.SelectionScope = " Specialized ";
  auto work = model("text-generation");
  work.ParameterCount = 7;
  work.RuntimeInfo.ContextSize = 16384;
  work.AgentToolTier = "mid";
  work.Scenarios = {"work"};
  auto no_signal = work;
  // Differs from work only in the missing scenario, and that alone loses the match.
  no_signal.Scenarios.clear();
  auto imported = no_signal;
  imported.ParameterCount = 8;
  imported.Origin = "imported";
  imported.RuntimeInfo.ContextSize = 8192;
  // An imported model gets into "work" without a scenario. Its parameters state tool support and
  // give a context of 32768 as a floating-point number, while RuntimeInfo says 8192.
  imported.Parameters = {{"supports_tools", true}, {"n_ctx", 32768.0}};
  auto imported_text = imported;
  // Tool support has to be a JSON boolean: the text "true" does not count and the match is lost.
  imported_text.Parameters["supports_tools"] = "true";
  auto ocr = model("ocr");
  // With this capability the model counts as document processing and no longer as plain OCR.
  ocr.Capabilities = {"document-parse"};
  auto tts = model("tts");
  auto realtime_tts = tts;
  // The tag alone makes the difference: the same model without it is offline-tts and not
  // realtime-tts.
  realtime_tts.Tags = {"realtime"};
  struct Case {
    const char* name;
    const runtime::ModelInfo* m;
    const char* category;
    const char* sub;
    bool match;
  } cases[] = {
      {"translate/all", &translate, "dialog", "all", true},
      {"translate/translation", &translate, "dialog", "translation", true},
      {"translate/text", &translate, "dialog", "text", false},
      {"translate/conversation", &translate, "dialog", "conversation", false},
      {"translate/work", &translate, "dialog", "work", false},
      {"specialised/multimodal", &specialised, "dialog", "multimodal", false},
      {"specialised/all", &specialised, "dialog", "all", false},
      {"work/work", &work, "dialog", "work", true},
      {"catalogue without signal", &no_signal, "dialog", "work", false},
      {"imported with tools", &imported, "dialog", "work", true},
      {"imported tools as text", &imported_text, "dialog", "work", false},
      {"ocr parser/doc", &ocr, "rag", "document-processing", true},
      {"ocr parser/all", &ocr, "rag", "all", true},
      {"ocr parser/ocr", &ocr, "rag", "ocr", false},
      {"tts offline", &tts, "voice-processing", "offline-tts", true},
      {"tts realtime", &tts, "voice-processing", "realtime-tts", false},
      {"tts tagged realtime", &realtime_tts, "voice-processing", "realtime-tts", true},
      {"empty subcategory", &translate, "dialog", "", false},
  };
  // An empty subcategory matches nothing here; it is normalizeModelCategoryFilter that turns it
  // into "all". The row's name is printed with a failure.
  for (const auto& c : cases) EXPECT_EQ(ModelMatchesCategory(c.category, c.sub, *c.m), c.match) << c.name;

  runtime::ModelFilter f{.Category = " Dialog "};
  ASSERT_TRUE(normalizeModelCategoryFilter(f));
  EXPECT_EQ(f.Category, "dialog");
  EXPECT_EQ(f.Subcategory, "all");
  // Without a category "all" is accepted and cleared, whereas "text" in its place is refused, as
  // the listing test shows.
  runtime::ModelFilter none{.Subcategory = "all"};
  ASSERT_TRUE(normalizeModelCategoryFilter(none));
  EXPECT_EQ(none.Subcategory, "");
}

}  // namespace
}  // namespace brindell::manager

namespace brindell::manager {
namespace {

TEST(ListingTest, ChatModelsCarryAFitScoreAndAStoredSpeedWins) {
  // Declared before the harness, so the folder is still there when the manager is destroyed.
  testutil::TempDir cache;
  const score::SystemSpecs specs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
  auto shared_specs = std::make_shared<const score::SystemSpecs>(specs);
  // A speed measured earlier on this machine.
  score::NewTPSCache(cache.path().string(), shared_specs)->Set("measured", 7, "Q4_K_M", 123.0);

  config::Config cfg;
  // The manager gets the same folder and the same specs as the cache written above, which is how
  // it comes across the stored speed.
  cfg.General.CacheDir = cache.path().string();
  Harness h;
  auto rt = Fake("llama.cpp");
  // Two chat models, one with a stored speed and one without, and an embedding model that is not
  // to be scored.
  rt->SetModels({Model(ManifestJSON("measured", {"llama.cpp"}), "llama.cpp"),
                 Model(ManifestJSON("estimated", {"llama.cpp"}), "llama.cpp"),
                 Model(ManifestJSON("vectors", {"llama.cpp"}, "embedding"), "llama.cpp")});
  h.Build({rt}, ManagerOptions{.system_specs = specs}, NewSharedConfig(cfg));
  ASSERT_TRUE(h.mgr->registerDefaultRuntimes());

  for (int pass = 0; pass < 2; ++pass) {  // scored, then from the memo
    auto list = h.mgr->Lookup().ListModels({});
    ASSERT_TRUE(list);
    std::map<std::string, runtime::ModelInfo> by_name;
    for (const auto& m : *list) by_name[m.Name] = m;
    // The stored 123 is used as it is; no estimate takes its place, in either pass.
    EXPECT_EQ(by_name["measured"].EstimatedTPS, 123.0) << pass;
    EXPECT_GT(by_name["measured"].FitScore, 0) << pass;
    EXPECT_GT(by_name["estimated"].EstimatedTPS, 0) << pass;
    // The stored speed belongs to one model name and does not spill over to another with the same
    // manifest shape.
    EXPECT_NE(by_name["estimated"].EstimatedTPS, 123.0) << pass;
    EXPECT_FALSE(by_name["estimated"].FitLevel.empty()) << pass;
    // Zero stands for "not scored": the embedding model stays without a score and a speed.
    EXPECT_EQ(by_name["vectors"].FitScore, 0) << pass;
    EXPECT_EQ(by_name["vectors"].EstimatedTPS, 0) << pass;
  }
  // The estimate is kept for the next start (written by the time the manager is gone).
  h.mgr.reset();
  // A new cache object over the same folder can know the estimate only from disk, so this proves
  // that it was written.
  auto stored = score::NewTPSCache(cache.path().string(), shared_specs)->Get("estimated");
  EXPECT_TRUE(stored.second);
  EXPECT_GT(stored.first, 0);
}

}  // namespace
}  // namespace brindell::manager
