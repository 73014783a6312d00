/*
 * Runs Loader over a compiled-in fixture tree and two external roots inside a temporary folder
 * made anew for each test. Tests put manifest files down, call the loader and compare ids, decoded
 * records, file bytes or error texts. The loader caches nothing, so a file written after it was
 * built is seen by its next call, and several tests depend on that. The expected compiled-in ids
 * come from the fixture, so changing the fixture means changing these lists.
 */
#include "manifest/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/text/text.h"
#include "embedded/manifest_fixture.h"
#include "manifest/codec.h"

namespace brindell::manifest {
namespace {

namespace fs = std::filesystem;

using Ids = std::vector<std::string>;

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string and holds
    // the real folder name afterwards.
    std::string tmpl = (fs::path(::testing::TempDir()) / "manifest-loader-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The roots are only named here; Put or a save creates them, which lets tests see roots that
    // do not exist.
    root1_ = (dir_ / "root1").string();
    root2_ = (dir_ / "root2").string();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  Loader Make(std::vector<std::string> roots) const { return Loader(embedded::manifest_fixture(), std::move(roots)); }
  Loader Make() const { return Make({root1_, root2_}); }

  // Writes <root>/models/<file> with text.
  void Put(const std::string& root, const std::string& file, const std::string& text) {
    fs::path p = fs::path(root) / "models" / file;
    // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_TRUE(base::MakeDirs(p.parent_path()));
    ASSERT_TRUE(base::WriteFileAtomic(p, text));
  }
  std::string Get(const std::string& root, const std::string& file) {
    // A failed read becomes a marker text, so a test can check for a removed file with a plain
    // string comparison.
    auto d = base::ReadFile(fs::path(root) / "models" / file);
    return d ? *d : std::string("<missing>");
  }

  fs::path dir_;
  std::string root1_, root2_;
};

TEST_F(LoaderTest, CompiledInReadsAndTheirErrors) {
  Loader l = Make();
  auto r = l.LoadRuntimeManifest("alpha");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "alpha");
  EXPECT_TRUE(l.LoadAppManifest("app1"));
  EXPECT_TRUE(l.LoadEmbeddedModelManifest("qwen3-asr-0.6b"));

  struct Case {
    base::Result<RuntimeManifest> got;
    const char* want;
  };
  // Ids holding a slash are refused as invalid before any lookup, hence the different error text.
  // The suffix is appended without looking at the id, so "retired.json" is looked up as
  // "retired.json.json".
  const Case cases[] = {
      {l.LoadRuntimeManifest("missing"),
       "failed to read runtime manifest: open manifest/runtimes/missing.json: file does not exist"},
      {l.LoadRuntimeManifest("retired.json"),
       "failed to read runtime manifest: open manifest/runtimes/retired.json.json: file does not exist"},
      {l.LoadRuntimeManifest("bad"),
       R"(failed to unmarshal runtime manifest: field "architectures": want array, got object)"},
      {l.LoadRuntimeManifest("../models/alpha"),
       R"(failed to read runtime manifest: invalid manifest id "../models/alpha")"},
      {l.LoadRuntimeManifest("sub/alpha"), R"(failed to read runtime manifest: invalid manifest id "sub/alpha")"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  auto model = l.LoadEmbeddedModelManifest("broken");
  ASSERT_FALSE(model);
  // Only the prefix is compared, because the parser's own detail follows it.
  EXPECT_TRUE(base::HasPrefix(model.error().message(), "failed to unmarshal model manifest: invalid JSON"))
      << model.error().message();
  auto app = l.LoadAppManifest("nope");
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), "failed to read app manifest: open manifest/apps/nope.json: file does not exist");
}

TEST_F(LoaderTest, CompiledInListings) {
  Loader l = Make();
  // "bad" is listed although loading it fails above: listing goes by file names and does not
  // decode.
  EXPECT_EQ(l.ListRuntimes().value(), (Ids{"alpha", "bad", "zeta"}));
  // Byte order of ids puts qwen3-asr before qwen3-asr-0.6b; retired, upper-case
  // and folder entries are not models.
  EXPECT_EQ(l.ListEmbeddedModels().value(), (Ids{"alpha", "broken", "qwen3-asr", "qwen3-asr-0.6b", "shared"}));
  EXPECT_EQ(l.ListApps(), (Ids{"app1"}));

  // This tree has neither manifest folder. ListApps has no way to report an error and returns an
  // empty list, while the other two listings fail.
  base::EmbeddedTree empty({{"other/readme.txt", "x"}});
  Loader bare(empty, {});
  EXPECT_EQ(bare.ListApps(), Ids{});
  auto runtimes = bare.ListRuntimes();
  ASSERT_FALSE(runtimes);
  EXPECT_EQ(runtimes.error().message(), "failed to list runtimes: open manifest/runtimes: file does not exist");
  auto models = bare.ListEmbeddedModels();
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().message(), "failed to list models: open manifest/models: file does not exist");
}

TEST_F(LoaderTest, LayeredTreesReadAsOneTheEarlierWinning) {
  // Over the fixture: a model of its own, another "shared", and a runtimes
  // folder without manifests.
  base::EmbeddedTree over({{"models/extra.json", R"({"name": "Extra", "type": "text-generation"})"},
                           {"models/shared.json", R"({"name": "shared-over"})"},
                           {"runtimes/notes.txt", "x"},
                           {"apps/app2.json", R"({"name": "app2"})"}});
  // The null entry in the middle must be skipped without cutting off the fixture behind it.
  Loader l({&over, nullptr, &embedded::manifest_fixture()}, {root1_});
  // "shared" is in both trees but listed once. Ids are sorted without their suffix: by file name
  // "qwen3-asr-0.6b.json" would come before "qwen3-asr.json", since "-" (0x2D) sorts below "."
  // (0x2E).
  EXPECT_EQ(l.ListEmbeddedModels().value(), (Ids{"alpha", "broken", "extra", "qwen3-asr", "qwen3-asr-0.6b", "shared"}));
  // The upper runtimes folder holds only a text file; it adds no id and does not hide the
  // fixture's folder.
  EXPECT_EQ(l.ListRuntimes().value(), (Ids{"alpha", "bad", "zeta"}));
  EXPECT_EQ(l.ListApps(), (Ids{"app1", "app2"}));
  EXPECT_EQ(l.LoadEmbeddedModelManifest("extra").value().name, "Extra");
  EXPECT_EQ(l.LoadEmbeddedModelManifest("shared").value().name, "shared-over");
  // Found only in the later tree, so the read has to fall through to it.
  EXPECT_EQ(l.LoadEmbeddedModelManifest("qwen3-asr").value().name, Make().LoadEmbeddedModelManifest("qwen3-asr")->name);
  EXPECT_EQ(l.LoadRuntimeManifest("alpha").value().name, "alpha");
  EXPECT_EQ(l.LoadAppManifest("app2").value().name, "app2");
  Put(root1_, "imported.json", R"({"name": "imported", "type": "text-generation"})");
  EXPECT_EQ(l.ListModels().value(), (Ids{"alpha", "broken", "extra", "imported", "qwen3-asr", "qwen3-asr-0.6b", "shared"}));

  // No tree holds the folder: the listing fails as for one tree.
  base::EmbeddedTree bare({{"other/readme.txt", "x"}});
  // Two trees without the folder still give a single error, worded as for one tree.
  Loader none({&bare, &bare}, {});
  auto runtimes = none.ListRuntimes();
  ASSERT_FALSE(runtimes);
  EXPECT_EQ(runtimes.error().message(), "failed to list runtimes: open manifest/runtimes: file does not exist");
}

TEST_F(LoaderTest, RootsAreTrimmedAndCleaned) {
  // The first root is trimmed, "b/.." cancels out and the trailing slash goes, leaving "/a/c". The
  // two blank entries vanish, and a relative root stays relative.
  Loader l = Make({"  /a/b/../c/ ", "", "   ", "rel//x/./"});
  EXPECT_EQ(l.ExternalRoots(), (Ids{"/a/c", "rel/x"}));
  EXPECT_EQ(l.ExternalModelDir(), "/a/c/models");
  EXPECT_EQ(Make({}).ExternalModelDir(), "");
}

TEST_F(LoaderTest, CompiledInWinsThenExternalThenTheCompiledInError) {
  Put(root1_, "shared.json", R"({"name": "shared-external"})");
  Put(root2_, "only_external.json", R"({"name": "ext", "type": "text-generation", "scenarios": ["work"]})");
  Put(root1_, "damaged.json", "{ not json");
  Loader l = Make();

  // Both places hold "shared"; the external file is ignored.
  EXPECT_EQ(l.LoadModelManifest("shared").value().name, "shared-embedded");
  // The compiled-in manifest is returned as shipped, without the imported-model normalisation.
  EXPECT_EQ(l.LoadModelManifest("alpha").value().scenarios, Ids{"work"});

  auto ext = l.LoadModelManifest("only_external");
  ASSERT_TRUE(ext) << ext.error().message();
  EXPECT_EQ(ext->name, "ext");
  // "chat" is appended behind the stored scenarios, so "work" stays first.
  EXPECT_EQ(ext->scenarios, (Ids{"work", "chat"}));

  // With the id in neither place, the error reported is that of the compiled-in read.
  auto nowhere = l.LoadModelManifest("nowhere");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(),
            "failed to read model manifest: open manifest/models/nowhere.json: file does not exist");

  // An external file that exists but cannot be decoded reports its own error and path, not the
  // compiled-in "does not exist".
  auto damaged = l.LoadModelManifest("damaged");
  ASSERT_FALSE(damaged);
  std::string want = "failed to unmarshal external model manifest " + root1_ + "/models/damaged.json: invalid JSON";
  EXPECT_TRUE(base::HasPrefix(damaged.error().message(), want)) << damaged.error().message();
}

TEST_F(LoaderTest, ExternalFileNamesMustStayInsideTheModelFolder) {
  // The JSON is well formed, but file_name climbs out of the model folder, so the external read
  // refuses the whole manifest.
  Put(root1_, "evil.json", R"({"name": "evil", "architectures": [{"arch": "amd64", "os": "linux", "xpus": [
    {"vendor": "all", "type": "cpu", "downloads": {"hugging_face": [{"url": "https://h/x", "file_name": "../../.bashrc"}]}}]}]})");
  Loader l = Make();
  auto m = l.LoadModelManifest("evil");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "failed to unmarshal external model manifest " + root1_ +
                                     R"(/models/evil.json: unsafe file_name "../../.bashrc")");
  // One refused file fails the whole listing.
  EXPECT_FALSE(l.ListExternalModelManifests());
  // It can still be removed by name.
  EXPECT_EQ(l.DeleteExternalModelManifestByName("evil").value(), true);
}

TEST_F(LoaderTest, ExternalIdsAreSanitised) {
  EXPECT_EQ(sanitizeManifestFileName("my model/v2"), "my_model_v2");
  // Trimming comes first, then ":" becomes "_", then the punctuation at both ends is stripped,
  // leaving "Qwen3_8B".
  EXPECT_EQ(sanitizeManifestFileName("  ..-_Qwen3:8B_-.. "), "Qwen3_8B");
  // Both characters become "_", and stripping the ends then leaves nothing.
  EXPECT_EQ(sanitizeManifestFileName("模型"), "");
  EXPECT_EQ(sanitizeManifestFileName("a模b"), "a_b");  // one "_" per character, however many bytes
  EXPECT_EQ(sanitizeManifestFileName("   "), "");

  Put(root1_, "my_model_v2.json", R"({"name": "v2"})");
  Loader l = Make();
  // Loading sanitises the id as saving does, so the unsanitised id finds my_model_v2.json.
  EXPECT_EQ(l.LoadModelManifest("my model/v2").value().name, "v2");
  // An id that sanitises to nothing counts as not found when looked up, but is an error when
  // saved.
  auto lookup = l.loadExternalModelManifestByID("模型");
  ASSERT_TRUE(lookup);
  EXPECT_FALSE(lookup->found);

  ModelManifest m;
  m.name = "named";
  // The name is no fallback here, because the id is not blank; it merely sanitises to nothing.
  auto bad = l.SaveExternalModelManifest("模型", m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid external manifest id");
  ASSERT_TRUE(l.SaveExternalModelManifest("  ", m));
  EXPECT_EQ(Get(root1_, "named.json"), EncodeModelManifest(m) + "\n");
}

TEST_F(LoaderTest, ListModelsMergesCompiledInAndExternalInByteOrder) {
  Put(root1_, "shared.json", R"({"name": "s"})");
  Put(root1_, "Zed.json", R"({"name": "z"})");
  Put(root2_, "aaa.json", R"({"name": "a"})");
  // An upper-case suffix does not count as a manifest, and neither does the folder named
  // folder.json below.
  Put(root2_, "LOUD.JSON", R"({"name": "l"})");
  ASSERT_TRUE(base::MakeDirs(fs::path(root2_) / "models" / "folder.json"));
  // The root in the middle does not exist; root2_ behind it must still be read, which "aaa"
  // proves.
  Loader l = Make({root1_, (dir_ / "no-such-root").string(), root2_});
  // Upper case sorts first in byte order ("Z" is 0x5A, "a" is 0x61), and "shared" appears once.
  EXPECT_EQ(l.ListModels().value(), (Ids{"Zed", "aaa", "alpha", "broken", "qwen3-asr", "qwen3-asr-0.6b", "shared"}));
}

TEST_F(LoaderTest, SaveWritesTheFirstRootAndLoadingFindsItFirst) {
  Put(root2_, "dup.json", R"({"name": "from-root2"})");
  Loader l = Make();
  ModelManifest m;
  m.name = "from-root1";
  m.type = "text-generation";
  // The id is trimmed, so this creates dup.json in root1_ and leaves the copy in root2_ alone.
  ASSERT_TRUE(l.SaveExternalModelManifest(" dup ", m));
  // Stored as given: the normalisation happens on reading.
  EXPECT_EQ(Get(root1_, "dup.json"), EncodeModelManifest(m) + "\n");
  struct stat st {};
  ASSERT_EQ(stat((fs::path(root1_) / "models" / "dup.json").c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: writable by the owner, readable by
  // everyone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto got = l.LoadModelManifest("dup");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "from-root1");
  EXPECT_EQ(got->scenarios, Ids{"chat"});
}

TEST_F(LoaderTest, ListExternalManifestsRootByRoot) {
  Put(root1_, "b.json", R"({"name": "b"})");
  Put(root1_, "a.json", R"({"name": "a", "type": "multimodal"})");
  Put(root2_, "a.json", R"({"name": "a2"})");
  // Its text would fail to decode, so the listing below succeeds only if the name is passed over.
  Put(root2_, "skip.json.bak", "{");
  Loader l = Make();
  auto all = l.ListExternalModelManifests();
  ASSERT_TRUE(all) << all.error().message();
  Ids names;
  for (const auto& m : *all) names.push_back(m.name);
  // File-name order puts "a" before "b" although b.json was written first; the a.json of the
  // second root is kept as an entry of its own.
  EXPECT_EQ(names, (Ids{"a", "b", "a2"}));
  EXPECT_EQ((*all)[0].scenarios, Ids{"chat"});

  // One damaged file turns the result into an error; the manifests read before it are not
  // returned.
  Put(root2_, "broken.json", "[");
  auto failed = l.ListExternalModelManifests();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::HasPrefix(failed.error().message(),
                              "failed to unmarshal external model manifest " + root2_ + "/models/broken.json: "));
}

TEST_F(LoaderTest, DeleteRemovesOnlyTheFirstFileWithTheName) {
  Put(root1_, "x.json", R"({"name": "other"})");
  Put(root1_, "y.json", R"({"name": "twin"})");
  Put(root1_, "z.json", R"({"name": "twin"})");
  Put(root2_, "a.json", R"({"name": "twin"})");
  Loader l = Make();
  // The argument is trimmed. The match is on the manifest's name, not the file name, so x.json is
  // passed over and y.json is the first hit.
  EXPECT_EQ(l.DeleteExternalModelManifestByName("  twin ").value(), true);
  EXPECT_EQ(Get(root1_, "y.json"), "<missing>");
  EXPECT_NE(Get(root1_, "z.json"), "<missing>");
  EXPECT_NE(Get(root2_, "a.json"), "<missing>");
  // Two files named "twin" are left, so false here shows that case matters.
  EXPECT_EQ(l.DeleteExternalModelManifestByName("TWIN").value(), false);
  EXPECT_EQ(l.DeleteExternalModelManifestByName(" ").value(), false);

  // w.json sorts before z.json, so the scan meets the damaged file before the remaining twin and
  // fails instead of skipping it.
  Put(root1_, "w.json", "{oops");
  auto failed = l.DeleteExternalModelManifestByName("twin");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::HasPrefix(failed.error().message(), "failed to unmarshal external model manifest "));
}

TEST_F(LoaderTest, MigrationAddsChatAndSkipsDamagedFiles) {
  Put(root1_, "needs.json", R"({"name": "needs", "type": "text-generation", "scenarios": ["work"]})");
  // " CHAT" counts as the chat scenario once trimmed and compared without case, so this file needs
  // no rewrite.
  std::string has = R"({"name": "has", "type": "text-generation", "scenarios": [" CHAT"]})";
  Put(root1_, "has.json", has);
  Put(root1_, "damaged.json", "{");
  std::string embedding = R"({"name": "emb", "type": "embedding"})";
  Put(root2_, "emb.json", embedding);
  Loader l = Make();
  // The damaged file does not make the migration fail, unlike listing and deleting.
  ASSERT_TRUE(l.MigrateImportedModelScenarios());

  auto migrated = DecodeModelManifest(Get(root1_, "needs.json"));
  ASSERT_TRUE(migrated);
  EXPECT_EQ(migrated->scenarios, (Ids{"work", "chat"}));
  // The rewritten file is the encoder's output plus a newline, the same form a save produces.
  EXPECT_EQ(Get(root1_, "needs.json"), EncodeModelManifest(*migrated) + "\n");
  EXPECT_EQ(Get(root1_, "has.json"), has);  // untouched files keep their bytes
  EXPECT_EQ(Get(root2_, "emb.json"), embedding);
  EXPECT_EQ(Get(root1_, "damaged.json"), "{");
}

TEST_F(LoaderTest, NoRoots) {
  // Without roots only saving is an error; the other calls treat the external store as empty.
  Loader l = Make({});
  ModelManifest m;
  m.name = "x";
  auto saved = l.SaveExternalModelManifest("x", m);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "external manifest directory is not configured");
  EXPECT_TRUE(l.ListExternalModelManifests().value().empty());
  EXPECT_EQ(l.DeleteExternalModelManifestByName("x").value(), false);
  EXPECT_TRUE(l.MigrateImportedModelScenarios());
  EXPECT_EQ(l.ListModels().value(), l.ListEmbeddedModels().value());
}

TEST_F(LoaderTest, MissingModelFoldersAreNoError) {
  // Neither root has been created at this point.
  Loader l = Make();
  EXPECT_TRUE(l.ListExternalModelManifests().value().empty());
  EXPECT_TRUE(l.MigrateImportedModelScenarios());
  auto lookup = l.loadExternalModelManifestByID("anything");
  ASSERT_TRUE(lookup);
  EXPECT_FALSE(lookup->found);
}

}  // namespace
}  // namespace brindell::manifest
