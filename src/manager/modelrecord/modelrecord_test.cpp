/*
 * Exercises both per-model stores against real files in a temporary folder, and the two llama.cpp
 * option functions with tables held in memory. The store tests share a fixture that sets up an
 * empty data folder with one store of each kind, then check both what the stores read back and the
 * JSON they leave on disk. Broken files are planted by writing straight into the stores' folders,
 * past the stores themselves. The option tests need no fixture, since their functions take and
 * return plain values.
 */
#include "manager/modelrecord/modelrecord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/file.h"

namespace brindell::manager::modelrecord {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture object for each test, so records saved by one test are not seen
// by another.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test programs running side by side apart, and the counter separates
    // tests within one process: in process 812 the first folder ends in "812-0", the next in
    // "812-1".
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() / ("brindell-modelrecord-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(n++));
    // Process IDs are reused, so a folder left by an aborted run may have the same name. It has to
    // go before the stores create their sub-folders in it.
    fs::remove_all(dir_);
    auto records = NewFileRecordStore(dir_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise use an
    // unset store pointer.
    ASSERT_TRUE(records) << records.error().message();
    records_ = *records;
    auto configs = NewFileLaunchConfigStore(dir_);
    ASSERT_TRUE(configs) << configs.error().message();
    configs_ = *configs;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Leaves ID, Options and the optional fields empty: a test sets just what it checks, and the
  // store has to supply the ID.
  static ModelLaunchRecord Record(std::string model, std::int64_t unix_sec, std::string status = "success") {
    ModelLaunchRecord r;
    r.ModelName = std::move(model);
    r.InferenceEngine = "llama.cpp";
    r.StartTime = base::Time::FromUnix(unix_sec);
    r.Status = std::move(status);
    return r;
  }

  fs::path dir_;
  std::shared_ptr<FileRecordStore> records_;
  std::shared_ptr<FileLaunchConfigStore> configs_;
};

TEST(ModelFileName, ReplacesTheCharactersWindowsForbidsAndNothingElse) {
  // Nine forbidden characters stand between ten letters, and each turns into exactly one
  // underscore. The raw string literal lets the backslash and the quote appear unescaped.
  EXPECT_EQ(ModelFileName(R"(a\b/c:d*e?f"g<h>i|j)"), "a_b_c_d_e_f_g_h_i_j.json");
  // Spaces at either end and dots stay, and an extension the name already has is kept in front of
  // the added one.
  EXPECT_EQ(ModelFileName(" Qwen3 8B.gguf "), " Qwen3 8B.gguf .json");
}

TEST_F(StoreTest, RecordsRoundTripNewestFirstWithTheirKeys) {
  ModelLaunchRecord old_one = Record("qwen", 100, "failed");
  old_one.ErrorMessage = "boom";
  ModelLaunchRecord new_one = Record("qwen", 200);
  new_one.ID = "given";
  new_one.ModelType = "text-generation";
  new_one.AppVersion = "1.2.3";
  new_one.StartOptionsVersion = 3;
  new_one.Options = {{"context_size", 4096}};
  new_one.Port = 8123;
  // The later launch is saved first, so in the file checked below file[0] is the fully filled
  // record and file[1] the one with its optional fields empty.
  ASSERT_TRUE(records_->SaveRecord(&new_one));
  ASSERT_TRUE(records_->SaveRecord(&old_one));
  EXPECT_EQ(new_one.ID, "given");
  // The store writes the new ID into the caller's record through the pointer, so it can be read
  // here without loading the file.
  EXPECT_THAT(old_one.ID, ::testing::MatchesRegex("qwen_[0-9]+"));

  auto got = records_->GetRecordsByModel("qwen");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "given");
  EXPECT_EQ((*got)[0].Options, Json({{"context_size", 4096}}));
  EXPECT_EQ((*got)[0].Port, 8123);
  // The time passes through its RFC 3339 text form and must come back as the same instant.
  EXPECT_EQ((*got)[0].StartTime, base::Time::FromUnix(200));
  EXPECT_EQ((*got)[1].ErrorMessage, "boom");
  EXPECT_EQ((*got)[1].Status, "failed");

  // The file: a list in save order; empty optional keys are left out and
  // a record without options says null.
  auto text = base::ReadFile(dir_ / "launch_records" / "qwen.json");
  ASSERT_TRUE(text);
  Json file = Json::parse(*text);
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["start_options_version"], 3);
  EXPECT_EQ(file[0]["app_version"], "1.2.3");
  EXPECT_FALSE(file[1].contains("model_type"));
  EXPECT_FALSE(file[1].contains("start_options_version"));
  EXPECT_TRUE(file[1]["options"].is_null());
  // Pins the layout as well as the content: two spaces of indent per level, and "id" as the first
  // key, which holds because the ordered JSON type keeps keys in insertion order.
  EXPECT_THAT(*text, HasSubstr("\n  {\n    \"id\""));

  auto last = records_->GetLastRecordByModel("qwen");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ID, "given");
}

TEST_F(StoreTest, AModelKeepsItsFiftyNewestRecords) {
  // Start times run from 1000 to 1050. The save with i = 50 makes 51 records, one over the limit,
  // which sorts the list and drops the oldest, ID "0".
  for (int i = 0; i < 51; ++i) {
    ModelLaunchRecord r = Record("m", 1000 + i);
    r.ID = std::to_string(i);
    ASSERT_TRUE(records_->SaveRecord(&r));
  }
  auto text = base::ReadFile(dir_ / "launch_records" / "m.json");
  ASSERT_TRUE(text);
  Json file = Json::parse(*text);
  ASSERT_EQ(file.size(), 50u);
  // After a trim the file itself is newest first, so it starts with "50" and ends with "1".
  EXPECT_EQ(file[0]["id"], "50");
  EXPECT_EQ(file[49]["id"], "1");
}

TEST_F(StoreTest, MissingAndBrokenFiles) {
  auto none = records_->GetRecordsByModel("nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto last = records_->GetLastRecordByModel("nobody");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "no launch record found for model: nobody");
  // Deleting the history of a model that has no file counts as success.
  EXPECT_TRUE(records_->DeleteRecordsByModel("nobody"));
  auto cfg = configs_->GetConfig("nobody");
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->has_value());

  // A broken history fails its model and is left as it is; the listing of
  // all records skips it.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "launch_records" / "bad.json", "[{"));
  // The valid neighbour shows that one unreadable file does not stop the listing of the others.
  ModelLaunchRecord good = Record("good", 5);
  ASSERT_TRUE(records_->SaveRecord(&good));
  ModelLaunchRecord more = Record("bad", 6);
  // SaveRecord has to load the old list before it can append, so it fails here before writing
  // anything. That is why the broken text is still unchanged below.
  auto st = records_->SaveRecord(&more);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to unmarshal records: "));
  EXPECT_EQ(*base::ReadFile(dir_ / "launch_records" / "bad.json"), "[{");
  EXPECT_FALSE(records_->GetRecordsByModel("bad"));
  auto all = records_->GetAllRecords();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ModelName, "good");

  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "launch_config" / "bad.json", "{"));
  auto broken = configs_->GetConfig("bad");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("failed to unmarshal launch config: "));

  ASSERT_TRUE(records_->DeleteRecordsByModel("good"));
  EXPECT_FALSE(fs::exists(dir_ / "launch_records" / "good.json"));
  // A null pointer comes back as an error from both stores instead of being dereferenced.
  EXPECT_FALSE(records_->SaveRecord(nullptr));
  EXPECT_FALSE(configs_->SaveConfig(nullptr));
}

TEST_F(StoreTest, NamesThatCollideAfterSanitisingShareOneFile) {
  // The colon and the slash both become an underscore, so the two names lead to org_model.json and
  // their records form one history.
  ModelLaunchRecord a = Record("org:model", 1);
  ModelLaunchRecord b = Record("org/model", 2);
  ASSERT_TRUE(records_->SaveRecord(&a));
  ASSERT_TRUE(records_->SaveRecord(&b));
  auto got = records_->GetRecordsByModel("org:model");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_TRUE(fs::exists(dir_ / "launch_records" / "org_model.json"));
  // Every record is listed once, though the file is named by the sanitised name.
  auto all = records_->GetAllRecords();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  LaunchConfig cfg{.ModelName = "org:model", .InferenceEngine = "llama.cpp"};
  ASSERT_TRUE(configs_->SaveConfig(&cfg));
  auto other = configs_->GetConfig("org/model");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->has_value());
  // The settings are found under the other name but still carry the name they were saved with,
  // because just the file name is sanitised, not the stored field.
  EXPECT_EQ((*other)->ModelName, "org:model");
}

TEST_F(StoreTest, SettingsAreStampedAndReadBack) {
  LaunchConfig cfg{.ModelName = "qwen",
                   .ModelType = "text-generation",
                   .InferenceEngine = "llama.cpp",
                   .LlamaCppVariant = "zezadi-zevevev",
                   .Options = {{"context_size", 8192}, {"enable_phison_aicache", true}}};
  // Taken before the save, so the stamp must be equal or later. Comparing with a fixed time would
  // not work, as the store reads the clock itself.
  const base::Time before = base::Time::Now();
  ASSERT_TRUE(configs_->SaveConfig(&cfg));
  EXPECT_GE(cfg.UpdatedAt, before);
  auto got = configs_->GetConfig("qwen");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->LlamaCppVariant, "zezadi-zevevev");
  EXPECT_EQ((*got)->Options["context_size"], 8192);
  // SaveConfig also stamps the caller's object, so the stored time must equal it down to the last
  // digit kept.
  EXPECT_EQ((*got)->UpdatedAt, cfg.UpdatedAt);
  struct stat st{};
  // The mode is read with stat and masked with 0777, which drops the file type bits and leaves the
  // permissions to compare with 0644.
  ASSERT_EQ(::stat((dir_ / "launch_config" / "qwen.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Empty settings leave their optional keys out.
  LaunchConfig bare{.ModelName = "bare", .InferenceEngine = "sd-cpp"};
  ASSERT_TRUE(configs_->SaveConfig(&bare));
  // Parsed straight from disk, because GetConfig would turn a missing key and an empty one into
  // the same empty field.
  Json file = Json::parse(*base::ReadFile(dir_ / "launch_config" / "bare.json"));
  EXPECT_FALSE(file.contains("options"));
  EXPECT_FALSE(file.contains("model_type"));
  EXPECT_FALSE(file.contains("llama_cpp_variant"));
  EXPECT_TRUE(file.contains("updated_at"));
}

// Runs a table of saved and wanted options and compares the reported keys. Numbers match with some
// slack: 0.7 and 0.70000000001 are 1e-11 apart, under the 1e-9 limit, and 8192.4 equals 8192 for
// an integer option. A saved value that nobody asks for now is reported or not depending on key
// and value: no_mmap false is, no_mmap true is not.
TEST(ExplainChatStartParamsMismatch, CasesByKeyKind) {
  struct Case {
    const char* name;
    // nlohmann reads a brace list made up of pairs that start with a string as an object, so
    // {{"threads", 4}} is a table with one key. A side without options is spelled Json::object().
    Json saved, wanted;
    bool moe;
    std::vector<std::string> keys;  // the keys reported
  } cases[] = {
      {"auto-filled layers, nothing wanted", {{"gpu_layers", 28}, {"gpu_layers_auto", true}}, Json::object(), false, {}},
      {"auto-filled layers, other wanted", {{"gpu_layers", 28}, {"gpu_layers_auto", true}}, {{"gpu_layers", 20}}, false,
       {"gpu_layers"}},
      {"hardware-adapted layers", {{"gpu_layers", 28}, {"hardware_adapted", true}}, Json::object(), false, {}},
      {"record-only no_mmap true", {{"no_mmap", true}}, Json::object(), false, {}},
      {"record-only no_mmap false", {{"no_mmap", false}}, Json::object(), false, {"no_mmap"}},
      {"record-only cont_batching false", {{"cont_batching", false}}, Json::object(), false, {}},
      {"record-only temperature", {{"temperature", 0.7}}, Json::object(), false, {"temperature"}},
      {"floats within 1e-9", {{"temperature", 0.7}}, {{"temperature", 0.70000000001}}, false, {}},
      {"floats apart", {{"top_p", 0.9}}, {{"top_p", 0.8}}, false, {"top_p"}},
      {"integers from floats", {{"context_size", 8192.4}}, {{"context_size", 8192}}, false, {}},
      {"texts folded", {{"cache_type_k", "Q8_0"}}, {{"cache_type_k", " q8_0 "}}, false, {}},
      {"phison flag equals variant text", {{"enable_phison_aicache", true}},
       {{"llama_cpp_variant", "zezadi-zevevev"}}, false, {}},
      {"variants differ", {{"llama_cpp_variant", "standard"}}, {{"llama_cpp_variant", "zezadi-zevevev"}}, false,
       {"llama_cpp_variant"}},
      {"wanted null counts as absent", {{"threads", 4}}, {{"threads", nullptr}}, false, {"threads"}},
      {"offload compared only on both sides", {{"ssd_kv_offload_gb", 10}}, Json::object(), false, {}},
      {"offload both sides", {{"ssd_kv_offload_gb", 10}}, {{"ssd_kv_offload_gb", 12}}, false, {"ssd_kv_offload_gb"}},
      {"expert keys need moe", {{"vram_experts_cached_gb", 4}}, {{"vram_experts_cached_gb", 6}}, false, {}},
      {"expert keys with moe", {{"vram_experts_cached_gb", 4}}, {{"vram_experts_cached_gb", 6}}, true,
       {"vram_experts_cached_gb"}},
      {"keys outside the list", {{"seed", 1}}, {{"seed", 2}}, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const auto& m : ExplainChatStartParamsMismatch(c.saved, c.wanted, c.moe)) keys.push_back(m.Key);
    // The case name is added to the failure message, since all cases share this one check.
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  auto m = ExplainChatStartParamsMismatch({{"gpu_layers", 28}, {"gpu_layers_auto", true}}, {{"gpu_layers", 20}}, false);
  ASSERT_EQ(m.size(), 1u);
  // The defaulted comparison covers all five fields, so this also checks both values and both
  // presence flags, which the table above leaves out.
  EXPECT_EQ(m[0], (ChatOptionMismatch{"gpu_layers", 28, 20, true, true}));
  // A null wanted table acts as an empty one. The conversion to ordered JSON goes through to_json,
  // so want_value is left out while want_present is still written as false.
  base::OrderedJson j = ExplainChatStartParamsMismatch({{"no_mmap", false}}, nullptr, false)[0];
  EXPECT_EQ(j.dump(), R"({"key":"no_mmap","record_value":false,"record_present":true,"want_present":false})");
}

TEST(ExtractHistoryLlamacppForStart, KeepsListedKeysAndTheirMarks) {
  EXPECT_TRUE(ExtractHistoryLlamacppForStart(nullptr, false).is_null());
  // Neither seed nor llama_cpp_variant is carried over, and a table with nothing left gives null
  // rather than an empty object.
  EXPECT_TRUE(ExtractHistoryLlamacppForStart({{"seed", 1}, {"llama_cpp_variant", "x"}}, false).is_null());
  // Without moe the expert key is dropped along with seed, while gpu_layers keeps its "_auto"
  // mark. The same expert key survives in the next check, where moe is true.
  EXPECT_EQ(ExtractHistoryLlamacppForStart({{"gpu_layers", 20}, {"gpu_layers_auto", true}, {"seed", 1},
                                            {"vram_experts_cached_gb", 3}},
                                           false),
            Json({{"gpu_layers", 20}, {"gpu_layers_auto", true}}));
  EXPECT_EQ(ExtractHistoryLlamacppForStart({{"vram_experts_cached_gb", 3}}, true), Json({{"vram_experts_cached_gb", 3}}));
}

}  // namespace
}  // namespace brindell::manager::modelrecord
