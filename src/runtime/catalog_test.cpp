/*
 * Checks how a runtime answers questions about its model catalogue: looking up one model, listing
 * with filters, and telling a listener that the catalogue changed. The tests build manifests, hand
 * them to a runtime, and write small files into a model's folder where it is to count as present
 * on disk. TriggerModelRefresh then runs before the reads, and records given to SetImportedModels
 * join the manifests from that call on. Expected lists are compared as names in order, so sorting
 * and repeated names are checked along with membership.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "runtime/test_util.h"

namespace brindell::runtime {
namespace {

namespace fs = std::filesystem;
using testutil::Downloads;
using testutil::File;
using testutil::HostModel;
using testutil::WriteBytes;

class CatalogTest : public testutil::ModelsFixture {
 protected:
  // The defaults describe an installed llama.cpp text model, so a test spells out just the fields
  // it varies. The vendor differs from the "nvidia" filter used below, which lets the list test
  // show that imports stay whatever vendor is asked for.
  static ModelInfo Imported(std::string name, std::string author = "", std::string type = "text-generation",
                            std::vector<std::string> engines = {"llama.cpp"}, std::string status = "installed") {
    ModelInfo info;
    info.Name = std::move(name);
    info.Author = std::move(author);
    info.Type = std::move(type);
    info.InferenceEngines = std::move(engines);
    info.Status = std::move(status);
    info.Vendor = "some-other-vendor";
    return info;
  }
  // Order and duplicates are kept: a model listed twice gives its name twice.
  static std::vector<std::string> Names(const std::vector<ModelInfo>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.Name);
    return out;
  }
};

TEST_F(CatalogTest, GetModelInfoForInstalledNotInstalledAliasAndImported) {
  auto installed = HostModel("inst", {{"model_scope", {File("a.gguf", 2)}}});
  installed.parameters = base::Json{{"ctx", 4096}, {"temp", 0.5}};
  // A reference, so the override lands in the manifest before Make gets its copy. The lookup must
  // merge both levels: temp is 0.5 for the model but 0.7 here, so 0.7 wins, while ctx is not
  // overridden and stays 4096.
  auto& host_xpu = installed.architectures[1].xpus.front();
  host_xpu.parameters = base::Json{{"temp", 0.7}};
  // The sizes tell the sources apart: the first list is empty and is passed over, the second adds
  // up to 100 + 20 = 120 with the unknown size adding nothing, and 999 would show that the third
  // had been used.
  auto fresh = HostModel("fresh", {{"model_scope", {}},
                                   {"hugging_face", {File("a", 100), File("b", std::nullopt), File("c", 20)}},
                                   {"github", {File("a", 999)}}});
  fresh.aliases = {"fresh-alias"};
  // This manifest is for another vendor, so its lookup must fail with the same message as a name
  // that nobody knows.
  auto elsewhere = HostModel("elsewhere", {{"model_scope", {File("a", 1)}}}, "nvidia");
  auto rt = Make({installed, fresh, elsewhere});
  // Two bytes, the size the manifest gives for a.gguf.
  WriteBytes(HostDir("inst") / "a.gguf", 2);
  rt->TriggerModelRefresh();

  auto inst = rt->GetModelInfo("inst");
  ASSERT_TRUE(inst) << inst.error().message();
  EXPECT_EQ(inst->Status, "installed");
  // The installed model reports no version, whereas the uninstalled one below reports "1.0".
  EXPECT_EQ(inst->Version, "");
  EXPECT_EQ(inst->InstallPath, HostDir("inst").string());
  EXPECT_EQ(inst->RuntimeInfo.InferenceEngine, "llama.cpp");
  EXPECT_EQ(inst->DisplayName.at("en"), "Display");
  EXPECT_EQ(inst->Parameters["ctx"], 4096);
  EXPECT_EQ(inst->Parameters["temp"], 0.7);

  auto by_alias = rt->GetModelInfo("fresh-alias");
  ASSERT_TRUE(by_alias);
  EXPECT_EQ(by_alias->Name, "fresh");
  EXPECT_EQ(by_alias->Status, "uninstalled");
  EXPECT_EQ(by_alias->Version, "1.0");
  EXPECT_EQ(by_alias->FileSize, 120);  // the first list with sizes, in the fixed order
  EXPECT_EQ(by_alias->InstallPath, "");

  auto missing = rt->GetModelInfo("elsewhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Model Not Exists");
  EXPECT_EQ(rt->GetModelInfo("nobody").error().message(), "Model Not Exists");

  // Both records share their name with an uninstalled manifest, so this also shows that the import
  // answers in place of that manifest.
  rt->SetImportedModels({Imported("fresh", "first"), Imported("fresh", "second")});
  auto imported = rt->GetModelInfo("fresh");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->Author, "second");  // the later record of a name wins
  EXPECT_EQ(imported->RuntimeInfo.InferenceEngine, "llama.cpp");
  EXPECT_EQ(imported->Vendor, "some-other-vendor");
}

// A catalogue model whose manifest names no file for this computer says so,
// so that the panel offers no install that can only fail.
TEST_F(CatalogTest, AnUninstalledModelWithoutAFileToDownloadSaysSo) {
  struct Case {
    std::string name;
    Downloads downloads;
    bool no_download;
  };
  // The second case proves that an empty first list does not settle the matter; one file in a
  // later source is enough. Having only empty lists and having no source at all must give the same
  // answer.
  const std::vector<Case> cases = {
      {"one-source", {{"model_scope", {File("a.gguf", 2)}}}, false},
      {"a-later-source", {{"model_scope", {}}, {"hugging_face", {File("a.gguf", 2)}}}, false},
      {"empty-lists", {{"model_scope", {}}, {"hugging_face", {}}}, true},
      {"no-sources", {}, true},
  };
  std::vector<manifest::ModelManifest> manifests;
  for (const auto& c : cases) manifests.push_back(HostModel(c.name, c.downloads));
  auto rt = Make(manifests);
  for (const auto& c : cases) {
    auto info = rt->GetModelInfo(c.name);
    ASSERT_TRUE(info) << c.name << ": " << info.error().message();
    EXPECT_EQ(info->NoDownload, c.no_download) << c.name;
    base::OrderedJson j;
    to_json(j, *info);
    // The key is written only when it is true, so its mere presence is compared here, not its
    // value.
    EXPECT_EQ(j.contains("no_download"), c.no_download) << c.name;
  }
}

TEST_F(CatalogTest, InstalledModelWithoutEnginesReportsTheResolverError) {
  // The last argument leaves the model without an engine, while its file is written below with the
  // declared size. The file alone must not make it installed.
  auto m = HostModel("noengine", {{"model_scope", {File("a", 1)}}}, "cpu", {});
  auto rt = Make({m});
  WriteBytes(HostDir("noengine") / "a", 1);
  EXPECT_TRUE(rt->scanInstalledModels().empty());  // the scan needs engines as well
  EXPECT_EQ(rt->GetModelInfo("noengine").error().message(), "Model Not Exists");
}

TEST_F(CatalogTest, ListModelsFiltersAndOrders) {
  auto b = HostModel("b-llama", {{"model_scope", {File("a", 1)}}});
  auto a = HostModel("a-whisper", {{"model_scope", {File("a", 1)}}}, "cpu", {"whisper-cpp"});
  a.type = "asr";
  auto c = HostModel("c-installed", {{"model_scope", {File("a", 1)}}});
  c.author = "Other";
  // Handed over out of order, so a sorted result can only come from ListModels.
  auto rt = Make({b, a, c});
  WriteBytes(HostDir("c-installed") / "a", 1);
  rt->TriggerModelRefresh();
  // The spaces around "acme" must not stop the author filter from matching. The import "b-llama"
  // shares a manifest's name but differs from it in author, type and engine.
  rt->SetImportedModels({Imported("z-imp", " acme "), Imported("b-llama", "x", "asr", {"whisper-cpp"}, "uninstalled"),
                         Imported("0-imp", "Other", "text-generation", {"sd-cpp"})});

  struct Case {
    std::string name;
    ModelFilter filter;
    std::vector<std::string> want;
  };
  ModelFilter all;
  ModelFilter installed;
  installed.Installed = true;
  ModelFilter by_runtime;
  by_runtime.Runtime = "llama.cpp";
  // Both fields are set to engines that disagree, so the result shows which one decides.
  ModelFilter engine_wins;
  engine_wins.Runtime = "llama.cpp";
  engine_wins.InferenceEngine = "whisper-cpp";
  ModelFilter author_case;
  author_case.Author = "acme";
  ModelFilter author_exact;
  author_exact.Author = "Acme";
  ModelFilter type;
  type.Type = "asr";
  ModelFilter windows;
  windows.OS = "windows";
  windows.Arch = "amd64";
  ModelFilter nvidia;
  nvidia.Vendor = "nvidia";
  // "b-llama" can come up twice, once through its manifest and once as the import itself. The
  // nvidia filter drops the manifests and leaves it once; the engine filter for whisper-cpp keeps
  // both.
  for (const auto& tc : std::vector<Case>{
           {"all, sorted, a name twice", all, {"0-imp", "a-whisper", "b-llama", "b-llama", "c-installed", "z-imp"}},
           {"installed", installed, {"0-imp", "c-installed", "z-imp"}},
           // The manifest "b-llama" lists under its imported record, whose engine is whisper-cpp.
           {"runtime", by_runtime, {"c-installed", "z-imp"}},
           {"engine before runtime", engine_wins, {"a-whisper", "b-llama", "b-llama"}},
           {"author ignoring case only for imports", author_case, {"z-imp"}},
           {"author exact for manifests", author_exact, {"a-whisper", "b-llama", "z-imp"}},
           {"type", type, {"a-whisper", "b-llama"}},
           {"another platform keeps imports", windows, {"0-imp", "a-whisper", "b-llama", "b-llama", "c-installed", "z-imp"}},
           {"another vendor keeps imports", nvidia, {"0-imp", "b-llama", "z-imp"}},
       }) {
    auto got = rt->ListModels(base::Context(), tc.filter);
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(Names(*got), tc.want) << tc.name;
  }

  auto list = *rt->ListModels(base::Context(), installed);
  // Index 1 is "c-installed", between "0-imp" and "z-imp" in the sorted result.
  const ModelInfo& inst = list[1];
  EXPECT_EQ(inst.RuntimeInfo.Name, "c-installed");
  EXPECT_EQ(inst.RuntimeInfo.InferenceEngine, "llama.cpp");
  EXPECT_EQ(inst.RuntimeInfo.RunStatus, "stopped");
  EXPECT_EQ(inst.RuntimeInfo.InstallStatus, "installed");
  // The manifest loop lists the imported record with its runtime info replaced.
  auto everything = *rt->ListModels(base::Context(), all);
  // Of the two "b-llama" entries only the one from the manifest loop reads "stopped"; the import's
  // own entry keeps the runtime info it came with.
  int replaced = 0;
  for (const auto& m : everything) {
    if (m.Name == "b-llama" && m.RuntimeInfo.RunStatus == "stopped") replaced++;
  }
  EXPECT_EQ(replaced, 1);
}

TEST_F(CatalogTest, InvalidationFollowsEveryRefreshAndImport) {
  auto m = HostModel("m", {{"model_scope", {File("a", 1)}}});
  auto rt = Make({m}, nullptr, "whisper-cpp");
  std::vector<std::string> kinds;
  std::vector<std::size_t> listed;
  // Listing from inside the handler would hang if the runtime called it while holding a lock that
  // the listing needs.
  rt->SetModelCatalogInvalidate([&](const Name& kind) {
    kinds.push_back(kind);
    // The handler may read the catalogue back at once.
    listed.push_back(rt->ListModels(base::Context(), ModelFilter{})->size());
  });
  rt->TriggerModelRefresh();
  rt->TriggerModelRefresh();  // told even when nothing changed
  rt->SetImportedModels({Imported("imp")});
  (void)rt->GetModelInfo("m");
  (void)rt->ListModels(base::Context(), ModelFilter{});
  // Two refreshes and one import make three notices; the lookup and the listing after them add
  // none.
  EXPECT_EQ(kinds, (std::vector<std::string>{"whisper-cpp", "whisper-cpp", "whisper-cpp"}));
  // The third count is already 2, so the import is stored before the handler is told.
  EXPECT_EQ(listed, (std::vector<std::size_t>{1, 1, 2}));

  // A null handler switches the notices off: the next refresh leaves the count at 3.
  rt->SetModelCatalogInvalidate(nullptr);
  rt->TriggerModelRefresh();
  EXPECT_EQ(kinds.size(), 3u);
  // Model "m" has no file on disk, hence 0 installed. The first two refreshes ran before the
  // import, so only the last one can log this text.
  auto refresh_lines = handler_->With(
      "触发模型刷新，当前已安装模型数量: 0,已安装模型列表:[], 导入模型数量:1,导入模型列表:[imp]");
  EXPECT_EQ(refresh_lines.size(), 1u);
}

}  // namespace
}  // namespace brindell::runtime
