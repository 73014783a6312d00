// Checks the manifest tree that ships inside the executable.
#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/platform.h"

namespace brindell::manifest {
namespace {

using Ids = std::vector<std::string>;

const Loader& Shipped() {
  static const Loader loader = NewManifestLoader({});
  return loader;
}

bool IsHTTPSOrEmpty(std::string_view url) { return url.empty() || base::HasPrefix(url, "https://"); }

TEST(CatalogueTest, ShipsTheNamedRuntimesAndApps) {
  EXPECT_EQ(Shipped().ListRuntimes().value(),
            (Ids{"audio.cpp", "brindell-npu-runtime", "brindell_free", "comfyui", "edge-tts", "funasr-native",
                 "llama.cpp", "mineru", "openai-compatible", "paddleocr", "qwen-voice-ov", "sd-cpp", "sherpa-onnx",
                 "whisper-cpp", "zimage-ov"}));
  EXPECT_EQ(Shipped().ListApps(), (Ids{"dornicbox", "sillytavern"}));
  auto models = Shipped().ListEmbeddedModels().value();
  for (const char* id : {"qwen3_0.6b", "qwen3_4b", "qwen3_8b", "gemma_3_1b_it", "llama_3.2_1b_instruct",
                         "qwen2.5_vl_3b_instruct", "bge_m3", "bge_reranker_v2_m3", "whisper_base", "edge-tts"}) {
    EXPECT_NE(std::find(models.begin(), models.end(), id), models.end()) << id;
  }
}

TEST(CatalogueTest, EveryRuntimeDecodesAndKeepsItsFormThroughARoundTrip) {
  const Ids ids = Shipped().ListRuntimes().value();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto r = Shipped().LoadRuntimeManifest(id);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, id);
    auto again = DecodeRuntimeManifest(EncodeRuntimeManifest(*r));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
    for (const auto& a : r->architectures) {
      for (const auto& x : a.xpus) {
        EXPECT_FALSE(x.versions.empty()) << a.os << "/" << x.vendor;
        for (const auto& v : x.versions) {
          EXPECT_TRUE(IsHTTPSOrEmpty(v.downloads.model_scope)) << v.downloads.model_scope;
          EXPECT_TRUE(v.sha_256.empty() || v.sha_256.size() == 64) << v.sha_256;
        }
      }
    }
  }
}

TEST(CatalogueTest, EveryAppDecodes) {
  for (const auto& id : Shipped().ListApps()) {
    SCOPED_TRACE(id);
    auto a = Shipped().LoadAppManifest(id);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->name, id);
    EXPECT_EQ(*DecodeAppManifest(EncodeAppManifest(*a)), *a);
    EXPECT_FALSE(a->GetExecutable("windows", "amd64").empty());
  }
  auto dornicbox = Shipped().LoadAppManifest("dornicbox").value();
  EXPECT_TRUE(dornicbox.SupportsChannel("tolv"));
  EXPECT_FALSE(dornicbox.SupportsChannel("stable"));
  EXPECT_TRUE(Shipped().LoadAppManifest("sillytavern").value().SupportsChannel("stable"));
}

TEST(CatalogueTest, EveryModelDecodesAndNamesShippedEngines) {
  auto runtimes = Shipped().ListRuntimes().value();
  std::set<std::string> known(runtimes.begin(), runtimes.end());
  const Ids ids = Shipped().ListEmbeddedModels().value();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto m = Shipped().LoadEmbeddedModelManifest(id);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_FALSE(m->name.empty());
    EXPECT_TRUE(CheckSafeFileNames(*m));
    EXPECT_EQ(*DecodeModelManifest(EncodeModelManifest(*m)), *m);
    EXPECT_FALSE(m->architectures.empty());
    for (const auto& a : m->architectures) {
      for (const auto& x : a.xpus) {
        EXPECT_FALSE(x.inference_engines.empty()) << a.os << "/" << x.vendor;
        for (const auto& e : x.inference_engines) EXPECT_TRUE(known.count(e)) << e;
        for (const auto& [source, files] : x.downloads) {
          for (const auto& f : files) {
            EXPECT_TRUE(base::HasPrefix(f.url, "https://")) << f.url;
            EXPECT_FALSE(f.file_name.empty()) << f.url;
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
      EXPECT_EQ(*engines, Ids{"llama.cpp"});
      auto match = m.MatchPlatform(os, "amd64", "cpu");
      EXPECT_FALSE(match.xpu->downloads.at(kDownloadKeyHuggingFace).empty());
      EXPECT_FALSE(match.xpu->downloads.at(kDownloadKeyModelScope).empty());
    }
  }
}

TEST(CatalogueTest, CloudRuntimesServeEveryPlatform) {
  auto cloud = Shipped().LoadRuntimeManifest("openai-compatible").value();
  for (const char* os : {"windows", "linux", "darwin"}) {
    for (const char* arch : {"amd64", "arm64"}) EXPECT_TRUE(cloud.MatchPlatformVendor(os, arch, "nvidia"));
  }
}

}  // namespace
}  // namespace brindell::manifest
