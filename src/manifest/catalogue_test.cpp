// Checks the manifest tree that ships inside the executable.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/text/text.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/platform.h"

namespace brindell::manifest {
namespace {

using Ids = std::vector<std::string>;

// The loader is built on first use and then shared by the tests in this file. It gets no manifest
// folder, so nothing on the machine running the tests is named as a source.
const Loader& Shipped() {
  static const Loader loader = NewManifestLoader({});
  return loader;
}

// An empty address passes because a manifest may list a build without a download. The prefix test
// is on the exact lower-case scheme.
bool IsHTTPSOrEmpty(std::string_view url) { return url.empty() || base::HasPrefix(url, "https://"); }

// These are exact lists, so shipping, renaming or dropping a manifest means editing them. Order
// counts too, since the vectors are compared element by element.
TEST(CatalogueTest, ShipsTheNamedRuntimesAppsAndModels) {
  // The order is by byte value: "brindell-npu-runtime" stands before "brindell_free" because '-'
  // sorts below '_'.
  EXPECT_EQ(Shipped().ListRuntimes().value(),
            (Ids{"audio.cpp", "brindell-npu-runtime", "brindell_free", "comfyui", "edge-tts", "funasr-native",
                 "llama.cpp", "mineru", "openai-compatible", "paddleocr", "qwen-voice-ov", "sd-cpp", "sherpa-onnx",
                 "whisper-cpp", "zimage-ov"}));
  EXPECT_EQ(Shipped().ListApps(), (Ids{"dornicbox", "sillytavern"}));
  // The same byte order holds here, with digits before capitals and capitals before '_'. So
  // "gemma-4-31B-it" comes before "gemma-4-E2B-it", and "phi-4-mini-instruct-oga-npu",
  // "phi3.5-mini-instruct-oga-npu" and "phi_4" follow one another in that order. A new id has to
  // be inserted at its sorted place, not appended.
  EXPECT_EQ(Shipped().ListEmbeddedModels().value(), (Ids{"ace-step-1.5-turbo",
                                                         "bge_m3",
                                                         "bge_reranker_v2_m3",
                                                         "deepseek-r1-distill-llama-8b-oga-npu",
                                                         "deepseek-r1-distill-qwen-1.5b-int4-cw-ov-npu",
                                                         "deepseek-r1-distill-qwen-1.5b-int4-gq-ov-npu",
                                                         "deepseek-r1-distill-qwen-7b-int4-cw-ov-npu",
                                                         "deepseek-r1-distill-qwen-7b-nf4-ov-npu",
                                                         "deepseek-r1-distill-qwen-7b-oga-npu",
                                                         "deepseek_llm_7b_chat",
                                                         "deepseek_r1_0528",
                                                         "deepseek_r1_distill_llama_70b",
                                                         "deepseek_r1_distill_llama_8b",
                                                         "deepseek_r1_distill_qwen_1.5b",
                                                         "deepseek_r1_distill_qwen_14b",
                                                         "deepseek_r1_distill_qwen_32b",
                                                         "deepseek_r1_distill_qwen_7b",
                                                         "edge-tts",
                                                         "funasr-nano-native",
                                                         "gemma-4-12B-it",
                                                         "gemma-4-26B-A4B-it",
                                                         "gemma-4-31B-it",
                                                         "gemma-4-E2B-it",
                                                         "gemma-4-E4B-it",
                                                         "gemma_3_12b_it",
                                                         "gemma_3_1b_it",
                                                         "gemma_3_270m_it",
                                                         "gemma_3_27b_it",
                                                         "gemma_3_4b_it",
                                                         "glm4.7-flash",
                                                         "gptoss-120b",
                                                         "gptoss-20b",
                                                         "hunyuan_mt_7b",
                                                         "hy_mt1.5_1.8b",
                                                         "hy_mt2_7b",
                                                         "internvl2.5_1b",
                                                         "internvl2.5_4b",
                                                         "llama3-8b-instruct-oga-npu",
                                                         "llama_3.1_8b_instruct",
                                                         "llama_3.2_1b_instruct",
                                                         "llama_3.2_3b_instruct",
                                                         "mimo-v2-flash",
                                                         "mineru_pipeline_hybrid",
                                                         "mistral-7b-instruct-v0.2-oga-npu",
                                                         "mistral-7b-instruct-v0.3-oga-npu",
                                                         "mistral_small_3.1_24b_instruct_2503",
                                                         "paddleocr_ppocrv5_server",
                                                         "phi-3-mini-128k-instruct-oga-npu",
                                                         "phi-3-mini-4k-instruct-int4-cw-ov-npu",
                                                         "phi-3-mini-4k-instruct-int4-gq-ov-npu",
                                                         "phi-3-mini-4k-instruct-oga-npu",
                                                         "phi-3.5-mini-instruct-int4-cw-ov-npu",
                                                         "phi-3.5-mini-instruct-int4-gq-ov-npu",
                                                         "phi-4-mini-instruct-oga-hybrid",
                                                         "phi-4-mini-instruct-oga-npu",
                                                         "phi3.5-mini-instruct-oga-npu",
                                                         "phi_4",
                                                         "phi_4_mini_instruct",
                                                         "phi_4_multimodal_instruct",
                                                         "qwen1.5-7b-chat-oga-npu",
                                                         "qwen2.5-7b-instruct-oga-npu",
                                                         "qwen2.5-coder-7b-instruct-oga-npu",
                                                         "qwen2.5-coder-oga-npu",
                                                         "qwen2.5-omni-7b",
                                                         "qwen2.5_0.5b_instruct",
                                                         "qwen2.5_1.5b_instruct",
                                                         "qwen2.5_14b_instruct",
                                                         "qwen2.5_32b_instruct",
                                                         "qwen2.5_3b_instruct",
                                                         "qwen2.5_3b_instruct-oga-npu",
                                                         "qwen2.5_72b_instruct",
                                                         "qwen2.5_7b_instruct",
                                                         "qwen2.5_vl_32b_instruct",
                                                         "qwen2.5_vl_3b_instruct",
                                                         "qwen2.5_vl_72b_instruct",
                                                         "qwen2.5_vl_7b_instruct",
                                                         "qwen3-8b-int4-cw-ov-npu",
                                                         "qwen3-asr",
                                                         "qwen3-asr-0.6b",
                                                         "qwen3-asr-1.7b",
                                                         "qwen3-tts-customvoice",
                                                         "qwen3-tts-voiceclone",
                                                         "qwen3-tts-voicedesign",
                                                         "qwen3.5_122b_a10b",
                                                         "qwen3.5_27b_heretic_v2",
                                                         "qwen3.5_35b_a3b",
                                                         "qwen3.5_35b_a3b_mtp",
                                                         "qwen3.5_4b",
                                                         "qwen3.5_9b",
                                                         "qwen3.6_27b",
                                                         "qwen3.6_35b_a3b",
                                                         "qwen3.6_35b_a3b_mtp",
                                                         "qwen3.8_27b_mtp",
                                                         "qwen3_0.6b",
                                                         "qwen3_1.7b",
                                                         "qwen3_14b",
                                                         "qwen3_235b_a22b",
                                                         "qwen3_30b_a3b",
                                                         "qwen3_30b_a3b-instruct-2507",
                                                         "qwen3_32b",
                                                         "qwen3_4b",
                                                         "qwen3_8b",
                                                         "qwen3_coder_next",
                                                         "qwen3_embedding_4b",
                                                         "qwen3_next_80b_a3b_instruct",
                                                         "qwen3_reranker_4b",
                                                         "qwq_32b",
                                                         "sensevoice-small",
                                                         "sherpa-onnx-kokoro-int8-multi-lang-v1_1",
                                                         "sherpa-onnx-paraformer-zh-small",
                                                         "sherpa-onnx-streaming-zipformer-zh-14m",
                                                         "sherpa-onnx-vits-melo-tts-zh-en",
                                                         "sherpa-onnx-vits-piper-en-us-glados",
                                                         "sherpa-onnx-vits-piper-en-us-libritts-r-medium",
                                                         "voxcpm2",
                                                         "voxtral-realtime",
                                                         "whisper_base",
                                                         "zimage-turbo"}));
}

// Lookups go by name and alias as well as by id, some of them ignoring case,
// so no two manifests may answer to the same one.
TEST(CatalogueTest, ModelNamesAndAliasesAreUnique) {
  // Maps each normalised name or alias to the id of the first manifest that claimed it.
  std::map<std::string, std::string> owner;
  // The list is held in a named variable because looping directly over value() of a temporary
  // result could leave the loop reading a destroyed object.
  const Ids ids = Shipped().ListEmbeddedModels().value();
  for (const auto& id : ids) {
    auto m = Shipped().LoadEmbeddedModelManifest(id);
    ASSERT_TRUE(m) << id;
    // The name joins the aliases in one list, so a manifest that repeats its own name as an alias,
    // or lists an alias twice, fails as well.
    std::vector<std::string> names = m->aliases;
    names.push_back(m->name);
    for (const auto& n : names) {
      // Trimming and lower-casing make "Qwen3:8B" and " qwen3:8b" the same key. When the key is
      // taken, emplace leaves the old entry alone, so it->second still names the first owner for
      // the message.
      auto [it, fresh] = owner.emplace(base::ToLowerASCII(base::TrimSpace(n)), id);
      EXPECT_TRUE(fresh) << n << " of " << id << " is also " << it->second;
    }
  }
}

// What other parts of the system rely on in particular manifests.
TEST(CatalogueTest, ModelsOtherPartsRelyOn) {
  // One row per manifest. A null name means that the name is not checked for that row.
  struct Case {
    const char* id;
    const char* name;
    const char* type;
    const char* engine;  // on windows/amd64, for the vendor below
    const char* vendor;
  };
  // The vendor matters because engines are resolved per vendor: the funasr-native rows ask as
  // nvidia and the qwen-voice-ov rows as intel. The ids are manifest ids, which can differ from
  // the model's name, as "qwen3_8b" and "Qwen3:8B" show.
  const Case cases[] = {
      {"qwen3_8b", "Qwen3:8B", "text-generation", "llama.cpp", "cpu"},
      {"bge_m3", "bge-m3", "embedding", "llama.cpp", "cpu"},
      {"funasr-nano-native", "funasr-nano", "asr", "funasr-native", "nvidia"},
      {"sensevoice-small", "sensevoice-small", "asr", "funasr-native", "nvidia"},
      {"qwen3-asr", "qwen3-asr", "asr", "qwen-voice-ov", "intel"},
      {"qwen3-tts-customvoice", "qwen3-tts-customvoice", "tts", "qwen-voice-ov", "intel"},
      {"zimage-turbo", "zimage-turbo", "image-generation", "zimage-ov", "intel"},
      {"edge-tts", "edge-tts", "tts", "edge-tts", "cpu"},
      {"qwen3-8b-int4-cw-ov-npu", nullptr, "text-generation", "brindell-npu-runtime", "intel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto m = Shipped().LoadEmbeddedModelManifest(c.id);
    ASSERT_TRUE(m) << m.error().message();
    // Comparing the name with a null pointer would not be valid, so the row without a name skips
    // this step.
    if (c.name) {
      EXPECT_EQ(m->name, c.name);
    }
    EXPECT_EQ(m->type, c.type);
    auto engines = m->ResolveInferenceEngine("windows", "amd64", c.vendor);
    ASSERT_TRUE(engines) << engines.error().message();
    // The engine only has to be among those resolved. Its position and the other entries are left
    // free, so adding an alternative engine does not break a row.
    EXPECT_NE(std::find(engines->begin(), engines->end(), c.engine), engines->end());
  }
  // The default is an empty string, so a missing model_type fails the comparison in the same way
  // as a wrong one.
  EXPECT_EQ(Shipped().LoadEmbeddedModelManifest("qwen3-asr").value().parameters.value("model_type", ""), "asr_1.7b");

  // The speech engine's models: the task fits the type, the files are named.
  const Ids ids = Shipped().ListEmbeddedModels().value();
  for (const auto& id : ids) {
    // The id prefix selects the models, so a new one with this prefix is checked without being
    // listed here.
    if (!base::HasPrefix(id, "sherpa-onnx-")) continue;
    SCOPED_TRACE(id);
    auto m = Shipped().LoadEmbeddedModelManifest(id).value();
    const std::string task = m.parameters.value("sherpa_task", "");
    // Every task other than "tts" is expected to have type "asr". That alone would accept a
    // missing task on an asr model, so the next check limits the task to the three known values.
    EXPECT_EQ(m.type, task == "tts" ? "tts" : "asr") << task;
    EXPECT_TRUE(task == "tts" || task == "asr_offline" || task == "asr_streaming") << task;
    // A missing sample rate reads as 0 and a missing audio format below reads as empty, so both
    // absence and a useless value fail.
    EXPECT_GT(m.parameters.value("sample_rate", 0), 0);
    EXPECT_FALSE(m.parameters.value("audio_format", "").empty());
    // The key's presence is tested first, so the indexing on the right runs only when there is
    // something to read.
    EXPECT_TRUE(m.parameters.contains("sherpa_files") && !m.parameters["sherpa_files"].empty());
  }
}

// A Linux build with a download address is offered only with its digest:
// one without is left a placeholder, which the runtime never installs.
TEST(CatalogueTest, LinuxBuildsWithAnAddressCarryTheirDigest) {
  const Ids ids = Shipped().ListRuntimes().value();
  for (const auto& id : ids) {
    auto r = Shipped().LoadRuntimeManifest(id).value();
    for (const auto& a : r.architectures) {
      // Only Linux builds are held to this rule; the round-trip test checks addresses and digest
      // lengths for every system.
      if (a.os != "linux") continue;
      for (const auto& x : a.xpus) {
        for (const auto& v : x.versions) {
          // The trace sits in the innermost loop and names runtime, architecture, vendor and
          // version, because a bare address would not say which entry to correct.
          SCOPED_TRACE(id + " " + a.arch + "/" + x.vendor + " " + v.version);
          std::string url(base::TrimSpace(v.downloads.model_scope));
          // An address that is blank after trimming, or that contains "placeholder" in any mix of
          // cases, marks an entry with nothing to download, so no digest is asked of it.
          if (url.empty() || base::ToLowerASCII(url).find("placeholder") != std::string::npos) continue;
          EXPECT_TRUE(base::HasPrefix(url, "https://")) << url;
          // A SHA-256 digest is 32 bytes, hence 64 hex digits. A wrong length ends the whole test
          // here, so later entries are not reported until this one is corrected.
          ASSERT_EQ(v.sha_256.size(), 64u) << url;
          // The search finds the first character outside the set, and npos means there is none.
          // Capitals A to F are outside it, so a digest has to be written in lower case.
          EXPECT_EQ(v.sha_256.find_first_not_of("0123456789abcdef"), std::string::npos) << v.sha_256;
        }
      }
    }
  }
}

// Each runtime is loaded, encoded, decoded again and compared with the first result. The
// comparison is between decoded values, so a field that the encoder leaves out or writes in
// another form shows up, while layout and key order do not matter.
TEST(CatalogueTest, EveryRuntimeDecodesAndKeepsItsFormThroughARoundTrip) {
  const Ids ids = Shipped().ListRuntimes().value();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto r = Shipped().LoadRuntimeManifest(id);
    ASSERT_TRUE(r) << r.error().message();
    // A runtime's name has to equal its id, which is stricter than the rule for models, where the
    // two may differ.
    EXPECT_EQ(r->name, id);
    auto again = DecodeRuntimeManifest(EncodeRuntimeManifest(*r));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
    for (const auto& a : r->architectures) {
      for (const auto& x : a.xpus) {
        // An empty version list would make the loop below pass without checking anything.
        EXPECT_FALSE(x.versions.empty()) << a.os << "/" << x.vendor;
        for (const auto& v : x.versions) {
          EXPECT_TRUE(IsHTTPSOrEmpty(v.downloads.model_scope)) << v.downloads.model_scope;
          // The digest may be absent here, since this loop covers every system; if present, only
          // its length is checked.
          EXPECT_TRUE(v.sha_256.empty() || v.sha_256.size() == 64) << v.sha_256;
        }
      }
    }
  }
}

// Apps follow the runtimes' rules, with name equal to id and an unchanged value after encoding and
// decoding. Each must also name an executable for windows/amd64; other platforms are not asked
// for.
TEST(CatalogueTest, EveryAppDecodes) {
  for (const auto& id : Shipped().ListApps()) {
    SCOPED_TRACE(id);
    auto a = Shipped().LoadAppManifest(id);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->name, id);
    EXPECT_EQ(*DecodeAppManifest(EncodeAppManifest(*a)), *a);
    EXPECT_FALSE(a->GetExecutable("windows", "amd64").empty());
  }
  // The two apps differ in their channels: "dornicbox" offers "tolv" and must refuse "stable",
  // while "sillytavern" offers "stable". The refusal shows that SupportsChannel does not simply
  // accept any name.
  auto dornicbox = Shipped().LoadAppManifest("dornicbox").value();
  EXPECT_TRUE(dornicbox.SupportsChannel("tolv"));
  EXPECT_FALSE(dornicbox.SupportsChannel("stable"));
  EXPECT_TRUE(Shipped().LoadAppManifest("sillytavern").value().SupportsChannel("stable"));
}

// This links the two halves of the catalogue: every engine a model names must be the id of a
// shipped runtime. Removing or renaming a runtime therefore fails here for each model that still
// refers to it.
TEST(CatalogueTest, EveryModelDecodesAndNamesShippedEngines) {
  auto runtimes = Shipped().ListRuntimes().value();
  // A set is used because membership is looked up for every engine of every model entry.
  std::set<std::string> known(runtimes.begin(), runtimes.end());
  const Ids ids = Shipped().ListEmbeddedModels().value();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto m = Shipped().LoadEmbeddedModelManifest(id);
    ASSERT_TRUE(m) << m.error().message();
    // The name only has to be present; unlike a runtime's, it is not compared with the id.
    EXPECT_FALSE(m->name.empty());
    EXPECT_TRUE(CheckSafeFileNames(*m));
    EXPECT_EQ(*DecodeModelManifest(EncodeModelManifest(*m)), *m);
    // Without this check, and the one on engines below, a manifest with empty lists would skip the
    // loops and pass.
    EXPECT_FALSE(m->architectures.empty());
    for (const auto& a : m->architectures) {
      for (const auto& x : a.xpus) {
        EXPECT_FALSE(x.inference_engines.empty()) << a.os << "/" << x.vendor;
        for (const auto& e : x.inference_engines) EXPECT_TRUE(known.count(e)) << e;
        // Downloads are grouped by source. An entry without downloads passes here, but each file
        // that is listed needs an address and a file name.
        for (const auto& [source, files] : x.downloads) {
          for (const auto& f : files) {
            // An empty address fails, unlike in the runtime manifests, because a listed file with
            // nowhere to fetch it from is of no use.
            EXPECT_TRUE(base::HasPrefix(f.url, "https://")) << f.url;
            EXPECT_FALSE(f.file_name.empty()) << f.url;
            // A digest is optional for model files; one that is given must have the full 64
            // characters.
            EXPECT_TRUE(f.sha_256.empty() || f.sha_256.size() == 64) << f.url;
          }
        }
      }
    }
  }
}

TEST(CatalogueTest, LlamaCppServesThisMachineAndWindows) {
  auto llama = Shipped().LoadRuntimeManifest("llama.cpp").value();
  EXPECT_TRUE(llama.MatchPlatformVendor("linux", "amd64", "cpu"));
  EXPECT_TRUE(llama.MatchPlatformVendor("windows", "amd64", "nvidia"));
  Platform here = CurrentPlatform();
  // The extra check runs only on a linux/amd64 machine. It uses the strings CurrentPlatform
  // returns, so it also shows that they match the spelling in the manifest. On other machines it
  // is skipped, not failed.
  if (here == Platform{"linux", "amd64"}) {
    EXPECT_TRUE(llama.MatchPlatformVendor(here.os, here.arch, "cpu"));
  }

  // Chat models of the main road run through llama.cpp on both systems, each
  // with downloads from both hubs.
  for (const char* id : {"qwen3_0.6b", "qwen3_4b", "qwen3_8b", "gemma_3_1b_it", "llama_3.2_1b_instruct",
                         "qwen2.5_vl_3b_instruct", "bge_m3", "bge_reranker_v2_m3"}) {
    SCOPED_TRACE(id);
    auto m = Shipped().LoadEmbeddedModelManifest(id).value();
    for (const char* os : {"linux", "windows"}) {
      auto engines = m.ResolveInferenceEngine(os, "amd64", "cpu");
      ASSERT_TRUE(engines) << os;
      // This is an exact match, unlike the table of models above: for a cpu on these systems
      // llama.cpp must be the only engine, so adding a second one to any of these manifests fails.
      EXPECT_EQ(*engines, Ids{"llama.cpp"});
      auto match = m.MatchPlatform(os, "amd64", "cpu");
      // Lookup with at throws on a missing key, so a hub that is absent fails the test just as one
      // with an empty file list does.
      EXPECT_FALSE(match.xpu->downloads.at(kDownloadKeyHuggingFace).empty());
      EXPECT_FALSE(match.xpu->downloads.at(kDownloadKeyModelScope).empty());
    }
  }
}

// A cloud runtime should not depend on the local machine, so all six pairs of system and
// architecture are tried. They include darwin and arm64 with an nvidia vendor, a mix that a
// runtime listing only its own builds would be unlikely to match.
TEST(CatalogueTest, CloudRuntimesServeEveryPlatform) {
  auto cloud = Shipped().LoadRuntimeManifest("openai-compatible").value();
  for (const char* os : {"windows", "linux", "darwin"}) {
    for (const char* arch : {"amd64", "arm64"}) EXPECT_TRUE(cloud.MatchPlatformVendor(os, arch, "nvidia"));
  }
}

}  // namespace
}  // namespace brindell::manifest
