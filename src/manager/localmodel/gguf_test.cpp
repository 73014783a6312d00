/*
 * Runs the probe, the companion checks, the facts reader and the path helpers against real files
 * on disk, since most of these functions take a path and open it themselves. GGUFWriter builds a
 * header in memory, Dir puts it into a temporary folder of the test's own, and the test then
 * checks the returned fields or the error text. Many errors are compared word for word, so
 * rewording a message means changing the expectation here too. Two tests also use a small real
 * model: without it the first is skipped, while the other leaves out just that part.
 */
#include "manager/localmodel/gguf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "manager/localmodel/gguf_writer.h"

namespace brindell::manager::localmodel {
namespace {

namespace fs = std::filesystem;
using testutil::GGUFWriter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A temporary folder that lives as long as the object. A test that needs two separate folders
// declares two of them, because companion scans look at everything lying beside the main file.
class Dir {
 public:
  // The process id keeps parallel test runs apart and the counter keeps folders within one run
  // apart: the third folder of process 4242 ends in "4242-2". Because paths do not repeat within a
  // run, facts cached for one test's file cannot answer for another's.
  Dir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() / ("brindell-gguf-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path_);
  }
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the whole test run.
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Writes the bytes and returns the full path. The stream is a temporary, so it is flushed and
  // closed before the return and the caller can read the file at once. An existing file of that
  // name is truncated, which the loops and the cache test rely on to rewrite a file in place.
  std::string File(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return (path_ / name).string();
  }
  // Joins without cleaning, so "./model.GGUF" keeps its "./" and can serve as an untidy input. The
  // file need not exist.
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The environment variable wins, and one set to an empty text counts as unset. The fallback joins
// two adjacent literals, so BRINDELL_SHARED_ENGINES_DIR has to be defined as a quoted string at
// build time.
std::string TinyModel() {
  if (const char* env = std::getenv("BRINDELL_TEST_TINY_MODEL"); env != nullptr && *env != '\0') return env;
  return BRINDELL_SHARED_ENGINES_DIR "/tiny-llama.gguf";
}

TEST(GGUFProbeTest, ReadsTheTinyModelsHeaderWhole) {
  const std::string tiny = TinyModel();
  if (!fs::exists(tiny)) GTEST_SKIP() << "tiny model not found at " << tiny;
  auto meta = readGGUFMetadata(tiny);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->values.size(), 23u);
  // std::get throws if the pair was decoded as another alternative, so this line also checks that
  // the value's type is an array.
  const auto& tokens = std::get<GGUFArray>(meta->values.at("tokenizer.ggml.tokens").v);
  EXPECT_EQ(tokens.size(), 32000u);
  EXPECT_TRUE(std::get<bool>(meta->values.at("tokenizer.ggml.add_bos_token").v));

  // A copy under a hash-like name in a folder with a projector beside it.
  Dir dir;
  const std::string main = dir.Path("model.GGUF");
  fs::copy_file(tiny, main);
  // One byte is enough: the scan goes by the file's name and does not parse the projector as GGUF.
  dir.File("mmproj-f16.gguf", "x");
  auto probe = ProbeLocalModel("  " + dir.Path("./model.GGUF") + " ");
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->MainGGUFPath, main);
  EXPECT_EQ(probe->DefaultName, "model");
  EXPECT_EQ(probe->DisplayName.at("en"), "tiny-random-llama");
  EXPECT_EQ(probe->Description.at("en"), "Imported local GGUF model (llama)");
  EXPECT_EQ(probe->Description.at("zh"), "本地导入 GGUF 模型 (llama)");
  // The whole object is compared, so an additional detected key fails here as well as a wrong
  // value.
  EXPECT_EQ(probe->DetectedParameters, (base::Json{{"architecture", "llama"}, {"context_size", 2048}}));
  EXPECT_EQ(probe->DetectedArchitecture, "llama");
  EXPECT_EQ(probe->Type, "multimodal");
  EXPECT_EQ(probe->AutoDetectedMMProj, dir.Path("mmproj-f16.gguf"));
  EXPECT_THAT(probe->DFlashCandidates, IsEmpty());

  base::OrderedJson j = *probe;
  EXPECT_EQ(j["detected_parameters"]["context_size"], 2048);
  // An empty candidate list is left out of the JSON rather than written as an empty array; the
  // next line shows the filled one present.
  EXPECT_FALSE(j.contains("dflash_candidates"));
  EXPECT_EQ(j["mmproj_candidates"].size(), 1u);
}

// Damaged and hostile headers end the read with an error, never a crash or
// an allocation sized by a number the file made up.
TEST(GGUFProbeTest, DamagedHeadersFailWithAClearError) {
  Dir dir;
  const std::string good = GGUFWriter().String("general.name", "x").U32("llama.context_length", 64).Bytes();
  // The header claims one pair but none is written, so the key length appended below is the first
  // thing the pair reader meets.
  std::string huge_string = GGUFWriter().PairCount(1).Bytes();
  GGUFWriter::PutU64(huge_string, 1ull << 62);  // key length
  huge_string += std::string(32, 'k');
  std::string huge_array;
  GGUFWriter::PutU32(huge_array, 4);
  GGUFWriter::PutU64(huge_array, 1ull << 60);
  std::string nested;
  // Each round adds an element type 9 (array) and a count of 1, so every level holds one deeper
  // array. Forty levels pass the limit of 16 while bytes still remain, so the depth check fails
  // before the data runs out.
  for (int i = 0; i < 40; ++i) {
    GGUFWriter::PutU32(nested, 9);
    GGUFWriter::PutU64(nested, 1);
  }
  std::string unknown;
  GGUFWriter::PutU32(unknown, 13);
  GGUFWriter::PutU64(unknown, 1);
  unknown += "abcd";
  // With a count of 0 there is no element to decode, so the unknown type code does no harm and the
  // header reads. The same kind of array with one element, above, must fail.
  std::string empty_unknown;
  GGUFWriter::PutU32(empty_unknown, 99);
  GGUFWriter::PutU64(empty_unknown, 0);

  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // "" = reads
  };
  // The byte counts in the messages follow from the layout. The good header is 24 bytes of fixed
  // fields, a 33-byte pair and a 36-byte pair, 93 in all. Cut by 10 it ends at 83, and the second
  // key's length field ends at 65, so 18 bytes are left for a 20-byte key. In the array case the
  // elements start at byte 54, leaving 6 of 60; three strings need at least 8 bytes each for their
  // lengths, so the count is refused although 3 is less than 6.
  const std::vector<Case> cases = {
      {"magic", "GGML" + good.substr(4), "invalid gguf magic: "},
      {"version 1", GGUFWriter(1).Bytes(), "unsupported gguf version: 1"},
      {"version 4", GGUFWriter(4).Bytes(), "unsupported gguf version: 4"},
      {"empty file", "", "unexpected EOF"},
      {"cut in a value", good.substr(0, good.size() - 2), "unexpected EOF"},
      {"cut in a string", good.substr(0, good.size() - 10), "string length 20 exceeds the 18 bytes left"},
      {"cut in an array", GGUFWriter().StringArray("tokens", {"a", "bb", "ccc"}).Bytes().substr(0, 60),
       "array of 3 elements exceeds the 6 bytes left"},
      {"pair count", GGUFWriter().PairCount(1ull << 40).Bytes(), "key/value count 1099511627776 exceeds"},
      {"string length", huge_string, "string length 4611686018427387904 exceeds"},
      {"array count", GGUFWriter().Raw("a", 9, huge_array).Bytes(), "array of 1152921504606846976 elements exceeds"},
      {"nesting", GGUFWriter().Raw("a", 9, nested).Bytes(), "nested deeper than 16 levels"},
      {"unknown type", GGUFWriter().Raw("a", 13, "abcd").Bytes(), "unsupported gguf metadata type: 13"},
      {"unknown element type", GGUFWriter().Raw("a", 9, unknown).Bytes(), "unsupported gguf metadata type: 13"},
      {"empty array of unknown type", GGUFWriter().Raw("a", 9, empty_unknown).Bytes(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("m.gguf", c.bytes);
    auto probe = ProbeLocalModel(path);
    if (c.error.empty()) {
      EXPECT_TRUE(probe) << probe.error().message();
      continue;
    }
    ASSERT_FALSE(probe);
    EXPECT_THAT(probe.error().message(), HasSubstr(c.error));
    // The table holds just the prefix because the path is known only at run time; here the full
    // message is checked.
    if (std::string(c.name) == "magic") {
      EXPECT_EQ(probe.error().message(), "invalid gguf magic: " + path);
    }
  }
}

TEST(GGUFProbeTest, PathChecks) {
  Dir dir;
  // The header is valid, so the refusal can only come from the name, whose last extension is
  // ".part".
  dir.File("a.gguf.part", GGUFWriter().Bytes());
  EXPECT_EQ(ProbeLocalModel("  ").error().message(), "main gguf path is required");
  EXPECT_EQ(ProbeLocalModel(dir.Path("a.gguf.part")).error().message(),
            "main gguf path must be a .gguf file: " + dir.Path("a.gguf.part"));
  EXPECT_THAT(ProbeLocalModel(dir.Path("missing.gguf")).error().message(),
              HasSubstr("No such file or directory"));
}

// Only regular files are read: a FIFO (which would wait for a writer
// forever) and a folder named "*.gguf" are refused at once.
TEST(GGUFProbeTest, OnlyRegularFilesAreOpened) {
  Dir dir;
  ASSERT_EQ(::mkfifo(dir.Path("pipe.gguf").c_str(), 0600), 0);
  fs::create_directory(dir.Path("folder.gguf"));
  for (const std::string name : {"pipe.gguf", "folder.gguf"}) {
    // The probe runs on another thread so that an open stuck on the FIFO shows up as a timeout
    // instead of hanging the test.
    auto probe = std::async(std::launch::async, [&] { return ProbeLocalModel(dir.Path(name)); });
    if (probe.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let the stuck open return so the test can end.
      int w = ::open(dir.Path(name).c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << name << ": the probe is still waiting";
      continue;
    }
    auto r = probe.get();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "gguf path is not a regular file: " + dir.Path(name)) << name;
  }
}

TEST(GGUFProbeTest, ContextLength) {
  struct Case {
    const char* name;
    GGUFWriter header;
    std::optional<std::int64_t> want;
  };
  std::vector<Case> cases;
  // The general key comes first in the file and holds the larger number, yet 4096 wins: the order
  // of the known keys decides, not file order or size.
  cases.push_back({"fixed order wins", GGUFWriter().U32("general.context_length", 8192).U32("llama.context_length", 4096), 4096});
  cases.push_back({"largest candidate", GGUFWriter().U64("acme.context_length", 32768).U32("acme.sliding_window", 4096), 32768});
  cases.push_back({"digits in a string", GGUFWriter().String("llama.context_length", " 2048 "), 2048});
  cases.push_back({"bool", GGUFWriter().Bool("llama.context_length", true), std::nullopt});
  cases.push_back({"zero", GGUFWriter().U32("llama.context_length", 0), std::nullopt});
  cases.push_back({"negative", GGUFWriter().I32("x.max_position_embeddings", -5), std::nullopt});
  cases.push_back({"float truncated", GGUFWriter().F64("phi3.context_length", 4095.9), 4095});
  // The value 2^64 - 1 does not fit a signed 64-bit integer, so it counts as no number at all and
  // the search moves on to the key holding 77.
  cases.push_back({"u64 past int64", GGUFWriter().U64("llama.context_length", ~0ull).U32("x.max_sequence_length", 77), 77});
  // Blanks around the key and its letter case do not matter when context-like keys are searched.
  cases.push_back({"upper-case key", GGUFWriter().U32(" Foo.Context_Length ", 512), 512});
  Dir dir;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.header.WriteTo(dir.Path("c.gguf"));
    auto meta = readGGUFMetadata(dir.Path("c.gguf"));
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_EQ(meta->contextLength(), c.want);
  }
}

TEST(GGUFProbeTest, NamesAndTypes) {
  Dir dir;
  const std::string hash(64, 'a');
  // The 64 hex digits count as an opaque name, so the display name falls through to the basename.
  GGUFWriter().String("general.name", hash).String("general.basename", "Tiny").WriteTo(dir.Path("m.gguf"));
  auto probe = ProbeLocalModel(dir.Path("m.gguf"));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->DisplayName, (LocalizedText{{"en", "Tiny"}, {"zh", "Tiny"}}));
  EXPECT_EQ(probe->Type, "text-generation");
  EXPECT_EQ(probe->DetectedParameters["basename"], "Tiny");

  // Neither the header nor the file stem offers a readable name here, so the fixed texts are used,
  // while DefaultName still keeps the hash.
  GGUFWriter().U32("general.quantization_version", 2).WriteTo(dir.Path(hash + ".gguf"));
  probe = ProbeLocalModel(dir.Path(hash + ".gguf"));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->DefaultName, hash);
  EXPECT_EQ(probe->DisplayName, (LocalizedText{{"en", "Imported local model"}, {"zh", "本地导入模型"}}));
  EXPECT_FALSE(probe->DetectedParameters.contains("quantization_version"));

  Dir vl;
  // No projector lies in this folder, so the type can only come from the architecture, which is
  // also trimmed.
  GGUFWriter().String("general.architecture", " qwen2vl ").WriteTo(vl.Path("q.gguf"));
  probe = ProbeLocalModel(vl.Path("q.gguf"));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Type, "multimodal");
  EXPECT_EQ(probe->DetectedArchitecture, "qwen2vl");

  // The main file is never its own candidate; a name with both words is both.
  Dir both;
  GGUFWriter().WriteTo(both.Path("mmproj-dflash-main.gguf"));
  both.File("B-mmproj-dflash.gguf", "x");
  both.File("a-dflash.GGUF", "x");
  // A folder whose name matches must not become a candidate.
  fs::create_directories(both.Path("dir-mmproj.gguf"));
  probe = ProbeLocalModel(both.Path("mmproj-dflash-main.gguf"));
  ASSERT_TRUE(probe);
  EXPECT_THAT(probe->MMProjCandidates, ElementsAre(both.Path("B-mmproj-dflash.gguf")));
  // The order is by bytes: "B" (66) sorts before "a" (97), whatever order the file system lists
  // them in. The automatic pick below is the first of this list.
  EXPECT_THAT(probe->DFlashCandidates, ElementsAre(both.Path("B-mmproj-dflash.gguf"), both.Path("a-dflash.GGUF")));
  EXPECT_EQ(probe->AutoDetectedDFlash, both.Path("B-mmproj-dflash.gguf"));
}

TEST(GGUFProbeTest, CompanionChecks) {
  Dir dir;
  const std::string main = dir.File("main.gguf", "x");
  dir.File("proj.gguf", "x");
  dir.File("draft.gguf", "x");
  fs::create_directories(dir.Path("folder.gguf"));
  Dir other;
  // Same file name as the projector in the first folder, so only the folder can cause the refusal.
  other.File("proj.gguf", "x");
  // Letter case of the folder text does not count.
  std::string upper_main = main;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper_main) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the folder part stays upper-case; the file name is put back in its original letters.
  upper_main = upper_main.substr(0, upper_main.size() - std::string("MAIN.GGUF").size()) + "main.gguf";

  EXPECT_EQ(ValidateMMProjPair(main, " ").error().message(), "mmproj path is required");
  // This file does not exist, so the message also shows that the extension is checked before the
  // disk is asked.
  EXPECT_EQ(ValidateMMProjPair(main, dir.Path("proj.bin")).error().message(), "mmproj path must be a .gguf file");
  EXPECT_THAT(ValidateMMProjPair(main, dir.Path("nope.gguf")).error().message(), HasSubstr("stat "));
  EXPECT_EQ(ValidateMMProjPair(main, other.Path("proj.gguf")).error().message(),
            "mmproj must be in the same directory as main gguf");
  EXPECT_TRUE(ValidateMMProjPair(main, dir.Path("proj.gguf")));
  EXPECT_TRUE(ValidateMMProjPair(upper_main, dir.Path("proj.gguf")));

  EXPECT_TRUE(ValidateDFlashPair(main, ""));
  EXPECT_TRUE(ValidateDFlashPair(main, dir.Path("draft.gguf")));
  EXPECT_EQ(ValidateDFlashPair(main, main).error().message(), "dflash path must differ from main gguf");
  EXPECT_EQ(ValidateDFlashPair(main, dir.Path("folder.gguf")).error().message(), "dflash path must be a regular file");
  EXPECT_EQ(ValidateDFlashPair(main, dir.Path("d.txt")).error().message(), "dflash path must be a .gguf file");
  EXPECT_EQ(ValidateDFlashPair(main, other.Path("proj.gguf")).error().message(),
            "dflash must be in the same directory as main gguf");
}

// The facts a model row shows come from the file: the quantisation its
// header names, the parameters its tensors hold, its context and what a token
// of context costs; a damaged tensor section fails like a damaged header.
TEST(GGUFFactsTest, FromTheHeaderAndTheTensorDescriptions) {
  const std::string tiny = TinyModel();
  if (fs::exists(tiny)) {
    auto facts = ReadGGUFFacts(tiny);
    ASSERT_TRUE(facts) << facts.error().message();
    EXPECT_EQ(facts->Quantization, "F32");
    EXPECT_NEAR(facts->ParameterCountB, 4178240 / 1e9, 1e-12);
    EXPECT_EQ(facts->ContextLength, 2048);
    // Two layers of four key/value heads, each 64 / 4 wide, keys and values at two bytes.
    EXPECT_EQ(facts->KVBytesPerToken, 2 * 4 * (16 + 16) * 2);
  }

  Dir dir;
  // Four key/value heads serve 28 attention heads. One head is 3584 / 28 = 128 wide, so a token
  // costs 28 * 4 * 256 * 2 = 57344 bytes; using all 28 heads would give seven times that. The
  // parameter count comes from the two tensors described, not from the 28 blocks claimed.
  const std::string gqa = dir.File(
      "gqa.gguf", GGUFWriter()
                      .String("general.architecture", "qwen2")
                      .U32("general.file_type", 15)
                      .U32("qwen2.context_length", 32768)
                      .U32("qwen2.block_count", 28)
                      .U32("qwen2.embedding_length", 3584)
                      .U32("qwen2.attention.head_count", 28)
                      .U32("qwen2.attention.head_count_kv", 4)
                      .Tensor("token_embd.weight", {3584, 152064}, 12)
                      .Tensor("blk.0.attn_norm.weight", {3584})
                      .Bytes());
  auto facts = ReadGGUFFacts(gqa);
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(facts->Quantization, "Q4_K_M");
  EXPECT_NEAR(facts->ParameterCountB, (3584.0 * 152064 + 3584) / 1e9, 1e-12);
  EXPECT_EQ(facts->ContextLength, 32768);
  EXPECT_EQ(facts->KVBytesPerToken, 28 * 4 * (128 + 128) * 2);

  // Nothing said: no quantisation, no cache shape, no parameters.
  auto bare = ReadGGUFFacts(dir.File("bare.gguf", GGUFWriter().String("general.name", "x").Bytes()));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->Quantization, "");
  EXPECT_EQ(bare->ParameterCountB, 0);
  EXPECT_EQ(bare->KVBytesPerToken, 0);
  EXPECT_EQ(FileTypeName(4), "");  // a retired code names nothing

  const std::string huge_count = GGUFWriter().TensorCount(1ull << 60).Tensor("t", {2}).Bytes();
  std::string deep = GGUFWriter().Bytes();
  // The tensor count sits in bytes 8 to 15, after the magic and the version. The explicit length
  // of 8 is needed because the literal contains zero bytes and would otherwise end after the first
  // byte.
  deep.replace(8, 8, std::string("\x01\0\0\0\0\0\0\0", 8));  // one tensor
  GGUFWriter::PutString(deep, "t");
  GGUFWriter::PutU32(deep, kMaxGGUFTensorDims + 1);
  // A description ends with an 8-byte offset, so dropping 5 bytes below leaves 3 of it.
  const std::string cut = GGUFWriter().Tensor("t", {2, 3}).Bytes();
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"count.gguf", huge_count}, {"dims.gguf", deep}, {"cut.gguf", cut.substr(0, cut.size() - 5)}}) {
    auto r = ReadGGUFFacts(dir.File(name, bytes));
    EXPECT_FALSE(r) << name;
    // The probe never reads the tensor section, so it still reads these.
    EXPECT_TRUE(readGGUFMetadata(dir.Path(name))) << name;
  }
}

// The facts of a file are read once for as long as it stands: a file
// rewritten in place to the same size and time keeps the facts first read,
// a changed time reads it again, and a path that is no file has none.
TEST(GGUFFactsTest, CachedFactsAreReadOncePerFileAsItStands) {
  Dir dir;
  auto model = [](std::uint32_t context) {
    return GGUFWriter().String("general.architecture", "llama").U32("llama.context_length", context).Bytes();
  };
  const std::string path = dir.File("m.gguf", model(4096));
  auto first = CachedGGUFFacts(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ContextLength, 4096);

  const fs::file_time_type stamp = fs::last_write_time(path);
  // The context is a 32-bit value either way, so the file keeps its size; with the time restored
  // below, path, size and time all match the first read. A fresh read would give 8192.
  dir.File("m.gguf", model(8192));
  fs::last_write_time(path, stamp);
  auto kept = CachedGGUFFacts(path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ContextLength, 4096) << "read again though the file stands as it stood";

  fs::last_write_time(path, stamp + std::chrono::seconds(5));
  auto changed = CachedGGUFFacts(path);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->ContextLength, 8192);

  // This one is a regular file that stops after the magic, so it has no facts either.
  EXPECT_FALSE(CachedGGUFFacts(dir.File("stub.gguf", "GGUF")));
  EXPECT_FALSE(CachedGGUFFacts(dir.Path("none.gguf")));
  EXPECT_FALSE(CachedGGUFFacts(""));
}

TEST(GGUFFactsTest, MemoryNeedIsTheFileItsCacheAndTheEngineBuffers) {
  constexpr double kGiB = 1024.0 * 1024 * 1024;
  // A 17 MB file at a 512-token context needs about a tenth of a GiB, not a 7B model's 4 GiB.
  EXPECT_NEAR(EstimateGGUFMemoryGiB(17438240, 512, 512), (17438240 * 1.05 + 512 * 512 + 64.0 * 1024 * 1024) / kGiB,
              1e-9);
  EXPECT_LT(EstimateGGUFMemoryGiB(17438240, 512, 512), 0.2);
  // The cache grows with the context.
  EXPECT_NEAR(EstimateGGUFMemoryGiB(4 * kGiB, 57344, 32768) - EstimateGGUFMemoryGiB(4 * kGiB, 57344, 0),
              57344.0 * 32768 / kGiB, 1e-9);
  EXPECT_NEAR(EstimateGGUFMemoryGiB(0, 0, 0), 64.0 / 1024, 1e-12);
}

TEST(GGUFProbeTest, PathHelpers) {
  EXPECT_EQ(config::CleanPath("/a//b/./c/../d/"), "/a/b/d");
  // A leading ".." cannot be resolved and stays, while "x/.." cancels out.
  EXPECT_EQ(config::CleanPath("../x/.."), "..");
  EXPECT_EQ(config::CleanPath(""), ".");
  // The dot belongs to the folder, so the file has no extension; the next line shows that a
  // backslash separates folders too.
  EXPECT_EQ(PathExt("dir.v2/model"), "");
  EXPECT_EQ(PathExt("a\\b.c\\model.GGUF"), ".GGUF");
  EXPECT_EQ(PathDir("model.gguf"), ".");
  EXPECT_EQ(defaultModelName("/m/qwen.q4.gguf"), "qwen.q4");
  // Removing the extension leaves nothing, so a fixed name steps in.
  EXPECT_EQ(defaultModelName("/m/.gguf"), "imported-model");
  // Hex texts of 16 digits count as opaque in either letter case; 15 is too short and 129 too
  // long.
  EXPECT_TRUE(isOpaqueModelName(std::string(16, 'F')));
  EXPECT_FALSE(isOpaqueModelName(std::string(15, 'f')));
  EXPECT_FALSE(isOpaqueModelName(std::string(129, 'f')));
  // The blank and the opaque entry are passed over, and the name found is returned trimmed.
  EXPECT_EQ(readableModelName({" ", std::string(20, '0'), " Qwen "}), "Qwen");
}

}  // namespace
}  // namespace brindell::manager::localmodel
