/*
 * Exercises the registry against real files in a temporary folder, one folder per test. The tests
 * seed or damage the JSON file, open a registry with NewRegistry, and compare what it holds in
 * memory with what is on disk. Opening a second registry on the same folder serves as the check
 * that a change was really saved. The validation rules are tested directly on records, without any
 * file.
 */
#include "manager/localmodel/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "manager/localmodel/gguf_writer.h"

namespace brindell::manager::localmodel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Owns the temporary folder; the helpers derive the registry file's path from it, in the same
// layout that NewRegistry uses.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    // The process id separates test processes running side by side, and the counter separates
    // tests within one process.
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() / ("brindell-registry-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_);
  }
  ~RegistryTest() override {
    // Passing an error code keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path file() const { return dir_ / "registry" / "local_models.json"; }
  // Dereferences without a check, so the file must exist.
  std::string Read() const { return *base::ReadFile(file()); }
  void WriteRegistry(const std::string& text) {
    fs::create_directories(file().parent_path());
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before a registry reads it.
    std::ofstream(file()) << text;
  }
  // The smallest valid record if main ends in .gguf; import time, texts and context size are left
  // for the registry to fill.
  Record Rec(const std::string& name, const std::string& main) {
    Record r;
    r.Name = name;
    r.Type = "text-generation";
    r.Runtime = "llama.cpp";
    r.MainGGUFPath = main;
    return r;
  }

  fs::path dir_;
};

TEST_F(RegistryTest, FirstStartWritesAnEmptyListAndBlankFilesStayUntouched) {
  auto reg = NewRegistry(dir_.string());
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(Read(), "[]");
  EXPECT_EQ((*reg)->Path(), file().string());
  EXPECT_EQ(NewRegistry(" ").error().message(), "data dir is empty");

  // A blank file loads as an empty list but must not be replaced by "[]".
  WriteRegistry("  \n");
  reg = NewRegistry(dir_.string());
  ASSERT_TRUE(reg);
  EXPECT_TRUE((*reg)->List().empty());
  EXPECT_EQ(Read(), "  \n");
}

TEST_F(RegistryTest, LoadFillsMissingContextSizesAndRefusesBadRecords) {
  const std::string main = (dir_ / "m.gguf").string();
  // A real GGUF file with a context length of 4096, so that the probe has something to find.
  testutil::GGUFWriter().U32("llama.context_length", 4096).String("general.basename", "M").WriteTo(main);
  // Three ways to lack a usable size: no file to probe, a size given as text, and no parameters at
  // all with a file that can be probed. The order in the list is gone, text, probed, and the load
  // must sort it to gone, probed, text.
  WriteRegistry(R"([
    {"name": "gone", "type": "text-generation", "runtime": "llama.cpp", "main_gguf_path": "/nowhere/g.gguf",
     "imported_at": "2026-01-02T03:04:05.5Z"},
    {"name": "text", "type": "text-generation", "runtime": "llama.cpp", "main_gguf_path": ")" + main + R"(",
     "detected_parameters": {"context_size": "4096", "keep": 1}},
    {"name": "probed", "type": "text-generation", "runtime": "llama.cpp", "main_gguf_path": ")" + main + R"("}])");
  auto reg = NewRegistry(dir_.string());
  ASSERT_TRUE(reg) << reg.error().message();
  auto list = (*reg)->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "gone");
  EXPECT_EQ(list[0].DetectedParameters["context_size"], 32768);
  // The fraction ".5" must survive parsing and formatting unchanged.
  EXPECT_EQ(list[0].ImportedAt.FormatRFC3339Nano(), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(list[1].Name, "probed");
  EXPECT_EQ(list[1].DetectedParameters["context_size"], 4096);
  EXPECT_EQ(list[1].DetectedParameters["basename"], "M");
  // A size given as text is no size, and the key being present keeps the probe's size out.
  EXPECT_EQ(list[2].DetectedParameters, (base::Json{{"basename", "M"}, {"context_size", 32768}, {"keep", 1}}));
  // The filled sizes were written back, in the file's key order.
  auto written = base::ParseJSON(Read());
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)[0]["detected_parameters"]["context_size"], 32768);
  // The distance of 6 is the brace, a line break and four spaces of indentation, which proves that
  // "name" is the first key. Sorted keys would put "description" there.
  EXPECT_EQ(Read().find("\"name\""), Read().find("{") + 6);

  // The message shows the name already trimmed, so normalizing comes before validation. The empty
  // runtime is not given a default.
  WriteRegistry(R"([{"name": " bad ", "type": "text-generation", "runtime": "", "main_gguf_path": "/a.gguf"}])");
  EXPECT_EQ(NewRegistry(dir_.string()).error().message(), "invalid local model record \"bad\": runtime must be llama.cpp");
  WriteRegistry("{");
  EXPECT_THAT(NewRegistry(dir_.string()).error().message(), HasSubstr("unmarshal local model registry: "));
}

TEST_F(RegistryTest, ValidationRules) {
  struct Case {
    const char* name;
    Record rec;
    std::string error;  // "" = valid
  };
  // Valid as it stands; each case changes a copy, so a reported error can come only from that
  // change. The paths need not exist, as validation looks at the strings alone.
  Record base = Rec("m", "/a/m.gguf");
  auto with = [&](auto change) {
    Record r = base;
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"blank name", with([](Record& r) { r.Name = " "; }), "name is required"},
      {"runtime", with([](Record& r) { r.Runtime = "vllm"; }), "runtime must be llama.cpp"},
      {"type", with([](Record& r) { r.Type = "embedding"; }), "unsupported local model type: embedding"},
      {"main missing", with([](Record& r) { r.MainGGUFPath = ""; }), "main_gguf_path is required"},
      {"main ext", with([](Record& r) { r.MainGGUFPath = "/a/m.bin"; }), "main_gguf_path must be a .gguf file"},
      {"multimodal without projector", with([](Record& r) { r.Type = "multimodal"; }),
       "mmproj_path is required for multimodal model"},
      {"projector ext", with([](Record& r) { r.Type = "multimodal"; r.MMProjPath = "/a/p.bin"; }),
       "mmproj_path must be a .gguf file"},
      {"text with a projector elsewhere", with([](Record& r) { r.MMProjPath = "/b/p.gguf"; }), ""},
      {"draft ext", with([](Record& r) { r.DFlashPath = "/a/d.bin"; }), "dflash_path must be a .gguf file"},
      {"draft elsewhere", with([](Record& r) { r.DFlashPath = "/b/d.gguf"; }),
       "dflash_path must be in the same directory as main_gguf_path"},
      {"draft beside, case aside", with([](Record& r) { r.DFlashPath = "/A/d.gguf"; }), ""},
  };
  // The trace names the failing case, since all of them share these assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validateRecord(c.rec);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST_F(RegistryTest, AddRefusesNameClashesKeepsOrderAndDeleteIgnoresCase) {
  auto reg = *NewRegistry(dir_.string());
  // Plain byte order would give B, C, a. Sorting by lower-cased name gives a, B, C.
  for (const char* name : {"B", "a", "C"}) ASSERT_TRUE(reg->Add(Rec(name, "/m/" + std::string(name) + ".gguf")));
  std::vector<std::string> names;
  for (const auto& r : reg->List()) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "C"}));
  EXPECT_EQ(reg->Add(Rec("b", "/m/x.gguf")).error().message(), "local model name already exists: b");
  Record got;
  ASSERT_TRUE(reg->GetByName(" c ", &got));
  EXPECT_EQ(got.DisplayName.at("en"), "C");
  // No model file is written for this path, so the size is the fallback.
  EXPECT_EQ(got.DetectedParameters["context_size"], 32768);

  auto removed = reg->Delete("  b ");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Deleting an absent name succeeds with the value false; the dereference reads that value, not
  // the success of the call.
  EXPECT_FALSE(*reg->Delete("b"));
  // The file says what memory says.
  auto reopened = *NewRegistry(dir_.string());
  EXPECT_EQ(reopened->List().size(), 2u);
  EXPECT_FALSE(reopened->GetByName("B", nullptr));

  // "A" meets the stored "a" and replaces it, where Add would refuse the clash.
  ASSERT_TRUE(reg->Upsert(Rec("A", "/m/new.gguf")));
  ASSERT_TRUE(reg->GetByName("a", &got));
  EXPECT_EQ(got.MainGGUFPath, "/m/new.gguf");
}

// A write that fails changes nothing, in memory or on disk.
TEST_F(RegistryTest, AFailedWriteIsReportedAndTheChangeUndone) {
  auto reg = *NewRegistry(dir_.string());
  ASSERT_TRUE(reg->Add(Rec("keep", "/m/k.gguf")));
  const std::string saved = Read();
  // A folder in the file's place makes every rename over it fail, for root too.
  fs::remove(file());
  // The child entry keeps the folder from being empty, so it cannot simply be replaced.
  fs::create_directories(file() / "occupied");
  EXPECT_FALSE(reg->Add(Rec("new", "/m/n.gguf")));
  EXPECT_FALSE(reg->GetByName("new", nullptr));
  // No dereference here: this checks that the call itself failed, not that it returned false.
  EXPECT_FALSE(reg->Delete("keep"));
  EXPECT_TRUE(reg->GetByName("keep", nullptr));
  fs::remove_all(file());
  std::ofstream(file()) << saved;
  // Succeeds on the same registry only if the earlier failed Add left no "new" behind; otherwise
  // the name would clash. The reopened registry then finds both "keep" and "new".
  EXPECT_TRUE(reg->Add(Rec("new", "/m/n.gguf")));
  EXPECT_EQ((*NewRegistry(dir_.string()))->List().size(), 2u);
}

}  // namespace
}  // namespace brindell::manager::localmodel
