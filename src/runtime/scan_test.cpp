/*
 * Lays out model folders on disk, runs the scan over them and compares the records, the log lines
 * and the exact failure texts. The fixture supplies the models folder, the runtime built from
 * given manifests and the handler that collects log lines. The file check, the path join and the
 * naming rules are also called directly, with tables of cases. Files hold arbitrary bytes, since
 * the checks look at names, kinds and sizes only.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "runtime/model_files.h"
#include "runtime/test_util.h"

namespace brindell::runtime {
namespace {

namespace fs = std::filesystem;
using testutil::Downloads;
using testutil::File;
using testutil::HostModel;
using testutil::WriteBytes;

class ScanTest : public testutil::ModelsFixture {};

// Follows one complete install through to every main field of its record. The folder name is the
// cleaned form of the model name, while the result is keyed by the original name.
TEST_F(ScanTest, InstalledFolderBecomesRecord) {
  auto m = HostModel("org/model:q4", {{"hugging_face", {File("model.gguf", 100), File("sub/mmproj.bin", 20)}}});
  m.capabilities = {"chat"};
  auto rt = Make({m});
  fs::path dir = HostDir("org_model_q4");
  WriteBytes(dir / "model.gguf", 100);
  WriteBytes(dir / "sub" / "mmproj.bin", 20);
  WriteBytes(dir / "extra.txt", 5);  // undeclared files still count towards the size

  auto found = rt->scanInstalledModels();
  ASSERT_EQ(found.size(), 1u);
  const ModelInfo& info = found.at("org/model:q4");
  EXPECT_EQ(info.Status, "installed");
  EXPECT_EQ(info.InstallPath, dir.string());
  // 100 + 20 + 5: the sum covers the subfolder and the undeclared file.
  EXPECT_EQ(info.FileSize, 125);
  EXPECT_EQ(info.OS, manifest::CurrentPlatform().os);
  EXPECT_EQ(info.Vendor, "cpu");
  EXPECT_EQ(info.InferenceEngines, std::vector<std::string>{"llama.cpp"});
  EXPECT_EQ(info.Capabilities, std::vector<std::string>{"chat"});
  // An assertion and not an expectation, because the next line dereferences the pointer.
  ASSERT_TRUE(info.Manifest);
  EXPECT_EQ(info.Manifest->name, "org/model:q4");
  // The install time is the modification time of the vendor folder itself, not of the files in it,
  // cast to the system clock's precision just as the scan does.
  auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(dir));
  EXPECT_EQ(info.InstallTime.ToSystem(), std::chrono::time_point_cast<std::chrono::system_clock::duration>(mtime));
}

// Each model here takes a different way through the scan's filters, and every manifest declares
// the same 3-byte file, so that the file check itself cannot be what drops a folder.
TEST_F(ScanTest, VendorFoldersAliasesAndPartialFiles) {
  // "all" model: its folder counts on any machine; an nvidia folder is not this host's.
  auto all = HostModel("anyvendor", {{"model_scope", {File("w.bin", 3)}}}, "all");
  auto aliased = HostModel("real/name", {{"model_scope", {File("w.bin", 3)}}});
  // Only the alias matches the folder "old_name"; the record must still be keyed by the real name.
  aliased.aliases = {"old:name"};
  auto partial = HostModel("partial", {{"model_scope", {File("w.bin", 3)}}});
  auto marker = HostModel("marker", {{"model_scope", {File("w.bin", 3)}}});
  auto other = HostModel("othervendor", {{"model_scope", {File("w.bin", 3)}}}, "nvidia");
  auto rt = Make({all, aliased, partial, marker, other});

  WriteBytes(HostDir("anyvendor", "all") / "w.bin", 3);
  WriteBytes(HostDir("old_name") / "w.bin", 3);
  WriteBytes(HostDir("partial") / "w.bin", 3);
  // w.bin is complete, but an unfinished file one level further down is enough to reject the whole
  // folder.
  WriteBytes(HostDir("partial") / "deep" / "model.gguf.downloading", 10);
  WriteBytes(HostDir("marker") / "w.bin", 3);
  WriteBytes(HostDir("marker") / "empty", 0);
  // Partial and final file are both empty, so this pair counts as finished and the model stays
  // installed.
  WriteBytes(HostDir("marker") / "empty.downloading", 0);
  WriteBytes(HostDir("othervendor", "nvidia") / "w.bin", 3);
  // An empty vendor folder and, below, a plain file among the model folders must both be ignored.
  fs::create_directories(HostDir("emptyfolder"));
  WriteBytes(models_dir() / "stray-file", 1);

  auto found = rt->scanInstalledModels();
  EXPECT_EQ(found.count("anyvendor"), 1u);
  ASSERT_EQ(found.count("real/name"), 1u);
  EXPECT_EQ(found.at("real/name").InstallPath, HostDir("old_name").string());
  EXPECT_EQ(found.count("partial"), 0u);
  EXPECT_EQ(found.count("marker"), 1u);
  EXPECT_EQ(found.count("othervendor"), 0u);
  // The three are "anyvendor", "real/name" and "marker".
  EXPECT_EQ(found.size(), 3u);
  // Passed over, not mismatched: nothing is logged.
  EXPECT_TRUE(handler_->With("local model install does not match manifest").empty());
}

// One byte too few rejects the install, and the log must say which model, which folder and why.
TEST_F(ScanTest, SizeMismatchIsLoggedAndNotInstalled) {
  auto m = HostModel("m", {{"model_scope", {File("model.gguf", 100)}}});
  auto rt = Make({m});
  WriteBytes(HostDir("m") / "model.gguf", 99);
  EXPECT_TRUE(rt->scanInstalledModels().empty());
  auto warn = handler_->With("local model install does not match manifest");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logger::Level::kWarn);
  EXPECT_EQ(warn[0].attrs["model"], "m");
  EXPECT_EQ(warn[0].attrs["path"], HostDir("m").string());
  // The source name is put in front by the manifest check, the rest comes from the check of that
  // source's list.
  EXPECT_EQ(warn[0].attrs["reason"], "model_scope: file size mismatch: model.gguf expected=100 actual=99");
  // The refresh must agree with the scan: the model stays known from its manifest but is reported
  // as not installed.
  rt->TriggerModelRefresh();
  EXPECT_EQ(rt->GetModelInfo("m")->Status, "uninstalled");
}

// A missing models folder gives an empty result and a single warning, not a failure of the scan.
TEST_F(ScanTest, MissingOrEmptyModelsFolderGivesNothing) {
  auto m = HostModel("m", {{"model_scope", {File("model.gguf", 1)}}});
  auto rt = Make({m});
  fs::remove_all(models_dir());
  EXPECT_TRUE(rt->scanInstalledModels().empty());
  // The system's own message is built from the error code, so the expected text does not depend on
  // the platform's wording.
  auto lines = handler_->With("读取模型目录失败: open " + models_dir().string() + ": " +
                              std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(lines.size(), 1u);
}

// One row of the table below: what a manifest declares, what is on disk, and the expected verdict
// with its exact reason.
struct CheckCase {
  std::string name;
  Downloads downloads;
  std::vector<manifest::ModelFile> files;
  std::map<std::string, std::size_t> present;  // path -> size
  bool ok;
  std::string reason;
};

manifest::ModelFile Declared(std::string path, std::optional<std::int64_t> size, bool required) {
  manifest::ModelFile f;
  f.path = std::move(path);
  f.size = size;
  f.required = required;
  return f;
}

// Covers each branch of the manifest check. Failures found through download lists carry the source
// name, those found through the files list do not. In "both fail" hugging_face comes first because
// the lists are kept in name order. "archive only" passes with an unrelated file on disk, as there
// is no plain file to compare.
TEST_F(ScanTest, FileCheckCases) {
  manifest::DownloadSource zip = File("pack.zip", 10);
  manifest::DownloadSource typed = File("weights", 10);
  // The spaces and the capital check that the type is trimmed and lower-cased; the name "weights"
  // alone would not mark an archive.
  typed.type = " Archive ";
  manifest::DownloadSource placeholder = File("cache/", 0);
  const std::vector<CheckCase> cases = {
      {"all present", {{"model_scope", {File("a", 1), File("b/c", std::nullopt)}}}, {}, {{"a", 1}, {"b/c", 9}}, true, ""},
      {"missing", {{"model_scope", {File("a", 1)}}}, {}, {}, false, "model_scope: required file missing: a"},
      {"directory", {{"model_scope", {File("a", 1)}}}, {}, {{"a/x", 1}}, false,
       "model_scope: expected file but found directory: a"},
      {"either source", {{"hugging_face", {File("a", 1)}}, {"model_scope", {File("b", 1)}}}, {}, {{"b", 1}}, true, ""},
      {"both fail", {{"hugging_face", {File("a", 1)}}, {"model_scope", {File("b", 1)}}}, {}, {}, false,
       "hugging_face: required file missing: a; model_scope: required file missing: b"},
      {"escape", {{"github", {File("../x", 1)}}}, {}, {}, false,
       "github: ../x: file path escapes model install directory"},
      {"archive only", {{"model_scope", {zip, typed, placeholder}}}, {}, {{"whatever", 1}}, true, ""},
      {"placeholders only, no files", {{"model_scope", {placeholder, File("", 5)}}}, {}, {{"a", 1}}, false,
       "model manifest has no checkable file declarations"},
      {"files: none required means all", {}, {Declared("a", 1, false), Declared("b", std::nullopt, false)}, {{"a", 1}},
       false, "required file missing: b"},
      {"files: one required", {}, {Declared("a", 1, true), Declared("b", 2, false)}, {{"a", 1}}, true, ""},
      {"files: optional with wrong size", {}, {Declared("a", 1, true), Declared("b", 2, false)}, {{"a", 1}, {"b", 3}},
       false, "file size mismatch: b expected=2 actual=3"},
      {"files: blank paths", {}, {Declared("  ", 1, true)}, {{"a", 1}}, false, "manifest files list has no valid paths"},
  };
  for (const auto& c : cases) {
    fs::path dir = root_ / "check" / c.name;
    // Needed for the cases with nothing present, for which WriteBytes is not called.
    fs::create_directories(dir);
    for (const auto& [path, size] : c.present) WriteBytes(dir / path, size);
    auto m = HostModel("m", c.downloads);
    m.files = c.files;
    auto match = m.MatchPlatform(manifest::CurrentPlatform().os, manifest::CurrentPlatform().arch, "cpu");
    // Must hold before match.xpu is used: a null one would end every case with the "no matching
    // platform" reason.
    ASSERT_TRUE(match) << c.name;
    auto got = validateInstalledModelManifestFiles(dir.string(), &m, match.xpu);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
  auto m = HostModel("m", {});
  // With both pointers null the manifest is reported first. None of these three calls gets as far
  // as looking at "/x".
  EXPECT_EQ(validateInstalledModelManifestFiles("/x", nullptr, nullptr).reason, "model manifest is nil");
  EXPECT_EQ(validateInstalledModelManifestFiles("/x", &m, nullptr).reason, "model manifest has no matching platform");
  EXPECT_EQ(validateInstalledModelFileRequirements("/x", {}).reason, "manifest has no file requirements");
}

// The folder need not exist, as the join works on path text. Accepted rows show trimming,
// backslashes, inner ".." and a trailing slash; refused ones show empty, absolute and escaping
// paths.
TEST(SafeJoinTest, Containment) {
  const std::string dir = "/models/m";
  struct Case {
    std::string rel;
    std::string want;  // path, or "!" + error
  };
  for (const auto& c : std::vector<Case>{{"a.gguf", "/models/m/a.gguf"},
                                         {" sub\\b.bin ", "/models/m/sub/b.bin"},
                                         {"x/../y", "/models/m/y"},
                                         {"cache/", "/models/m/cache"},
                                         {"", "!empty file path"},
                                         {".", "!invalid relative file path"},
                                         {"a/..", "!invalid relative file path"},
                                         {"/etc/passwd", "!invalid relative file path"},
                                         {"..", "!file path escapes model install directory"},
                                         {"../m2/x", "!file path escapes model install directory"},
                                         {"a/../../x", "!file path escapes model install directory"},
                                         {"..\\x", "!file path escapes model install directory"}}) {
    auto got = safeJoinModelInstallPath(dir, c.rel);
    // The leading "!" marks an expected error and is cut off before the comparison.
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.rel;
    } else {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.rel;
    }
  }
}

// Checks the naming rules that the scan and the file check build on.
TEST(ModelFileRulesTest, NamesPlaceholdersAndArchives) {
  EXPECT_EQ(cleanModelName("org/model:q4"), "org_model_q4");
  // Reserved characters each become one underscore, while the spaces at both ends stay.
  EXPECT_EQ(cleanModelName(" a\\b*c?d\"e<f>g|h "), " a_b_c_d_e_f_g_h ");

  struct Case {
    manifest::DownloadSource src;
    bool folder;
  };
  manifest::DownloadSource typed = File("weights.bin", 5);
  typed.type = " Tree ";
  manifest::DownloadSource hashed = File("cache/", 0);
  hashed.sha_256 = "ab";
  // Zero size alone does not make a folder, as "config.json" shows, and a size or a hash turns
  // "cache/" back into a file. The type " Tree " decides even though that entry has a size of 5.
  for (const auto& c : std::vector<Case>{{File("cache/", 0), true},
                                         {File("sub\\", 0), true},
                                         {File("x/.Cache", 0), true},
                                         {File("config.json", 0), false},
                                         {File("cache/", 3), false},
                                         {File("/", 0), false},
                                         {File("  ", 0), false},
                                         {typed, true},
                                         {hashed, false}}) {
    EXPECT_EQ(isDownloadDirectoryPlaceholder(c.src, c.src.file_name), c.folder) << c.src.file_name;
  }
  manifest::DownloadSource plain = File("model.gguf", 1);
  EXPECT_FALSE(isArchiveDownloadSource(plain, "model.gguf"));
  for (std::string name : {"a.ZIP", "a.tar.gz", "a.tbz2", "a.txz", "a.7z", "a.rar", "a.tgz"}) {
    EXPECT_TRUE(isArchiveDownloadSource(plain, name)) << name;
  }
  // The type alone is enough, though the name ends in ".gguf".
  plain.type = "compressed";
  EXPECT_TRUE(isArchiveDownloadSource(plain, "model.gguf"));
}

}  // namespace
}  // namespace brindell::runtime
