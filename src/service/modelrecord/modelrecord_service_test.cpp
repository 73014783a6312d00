/*
 * Exercises the service over a real file-backed store, with a separate temporary directory for
 * each test. Records are saved through the service and read back through it, both as DTO fields
 * and as the JSON the panel would get. The remaining tests cover rejected options, a model without
 * records and a context that has already ended.
 */
#include "service/modelrecord/modelrecord_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text/time.h"

namespace brindell::service::modelrecord {
namespace {

namespace fs = std::filesystem;
namespace mr = manager::modelrecord;

// Keeps the store beside the service, so a test can look at what was stored without going through
// the service.
class ModelRecordServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running side by side, and the counter separates
    // tests within one: "-4242-0", then "-4242-1".
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() / ("brindell-modelrecord-svc-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(n++));
    // A directory left by an earlier process with the same id would add records that the counts
    // below don't expect.
    fs::remove_all(dir_);
    auto store = mr::NewFileRecordStore(dir_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    svc_ = std::make_unique<ModelRecordService>(store_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw on a filesystem error, so a failed cleanup does not fail
    // the test.
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::shared_ptr<mr::FileRecordStore> store_;
  std::unique_ptr<ModelRecordService> svc_;
  base::Context ctx_;
};

TEST_F(ModelRecordServiceTest, SavedRecordsRoundTripNewestFirst) {
  ASSERT_TRUE(svc_->ServiceStartup(ctx_, {}));
  // These two readings enclose the first save only. The bounds checked later are inclusive,
  // because the save can fall in the same millisecond as either reading.
  const std::int64_t before = base::Time::Now().UnixMilli();
  ASSERT_TRUE(svc_->SaveLaunchRecord(ctx_, "qwen", "llama.cpp", R"({"ctx_size":4096,"flash_attn":true})", 8123,
                                     "success", ""));
  const std::int64_t after = base::Time::Now().UnixMilli();
  ASSERT_TRUE(svc_->SaveLaunchRecord(ctx_, "qwen", "llama.cpp", "", 8124, "failed", "boom"));
  ASSERT_TRUE(svc_->SaveLaunchRecord(ctx_, "other", "whisper-cpp", "{}", 9000, "success", ""));

  auto history = svc_->GetLaunchHistory(ctx_, "qwen");
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->size(), 2u);
  const ModelLaunchRecordDTO& newest = (*history)[0];
  const ModelLaunchRecordDTO& oldest = (*history)[1];
  EXPECT_EQ(newest.Port, 8124);
  EXPECT_EQ(newest.Status, "failed");
  EXPECT_EQ(newest.ErrorMessage, "boom");
  // This record was saved with empty options text, which must come back as an empty object.
  EXPECT_EQ(newest.Options, base::Json::object());
  EXPECT_EQ(oldest.Options, (base::Json{{"ctx_size", 4096}, {"flash_attn", true}}));
  EXPECT_GE(oldest.StartTime, before);
  EXPECT_LE(oldest.StartTime, after);
  EXPECT_TRUE(oldest.ID.starts_with("qwen_")) << oldest.ID;

  // The conversion runs to_json, so the checks below see the panel's keys, including those left
  // out for empty values.
  base::OrderedJson j = oldest;
  EXPECT_EQ(j["start_options_version"], 3);
  EXPECT_EQ(j["app_version"], BRINDELL_VERSION);
  EXPECT_FALSE(j.contains("model_type"));
  EXPECT_FALSE(j.contains("error_message"));
  EXPECT_EQ(j["start_time"], oldest.StartTime);
  EXPECT_EQ(j["inference_engine"], "llama.cpp");

  auto last = svc_->GetLastLaunchRecord(ctx_, "qwen");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->ID, newest.ID);

  auto all = svc_->GetAllLaunchRecords(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);

  ASSERT_TRUE(svc_->DeleteLaunchRecords(ctx_, "qwen"));
  history = svc_->GetLaunchHistory(ctx_, "qwen");
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
  // The records are already gone by now; deleting again must still succeed.
  EXPECT_TRUE(svc_->DeleteLaunchRecords(ctx_, "qwen"));
}

TEST_F(ModelRecordServiceTest, OptionsThatAreNotAnObjectStoreNothing) {
  // The texts fail in two places: "{not json" in the parser, "[1,2]" and "42" at the check for an
  // object. Both ways must give the same message prefix and keep a cause.
  for (const char* text : {"[1,2]", "{not json", "42"}) {
    auto st = svc_->SaveLaunchRecord(ctx_, "qwen", "llama.cpp", text, 1, "success", "");
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().message().starts_with("failed to unmarshal options: ")) << st.error().message();
    EXPECT_NE(st.error().cause(), nullptr) << text;
  }
  auto history = svc_->GetLaunchHistory(ctx_, "qwen");
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
}

TEST_F(ModelRecordServiceTest, ModelWithoutRecords) {
  auto history = svc_->GetLaunchHistory(ctx_, "none");
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
  auto last = svc_->GetLastLaunchRecord(ctx_, "none");
  ASSERT_FALSE(last);
  // The store's message must survive being marked as a client fault.
  EXPECT_EQ(last.error().message(), "no launch record found for model: none");
}

TEST_F(ModelRecordServiceTest, EndedContextTouchesNothing) {
  // This local context is cancelled before the first call, unlike the fixture's ctx_, which stays
  // live.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(svc_->SaveLaunchRecord(ctx, "qwen", "llama.cpp", "", 1, "success", ""));
  EXPECT_FALSE(svc_->GetLaunchHistory(ctx, "qwen"));
  EXPECT_FALSE(svc_->GetLastLaunchRecord(ctx, "qwen"));
  EXPECT_FALSE(svc_->GetAllLaunchRecords(ctx));
  EXPECT_FALSE(svc_->DeleteLaunchRecords(ctx, "qwen"));
  // Asks the store directly, since the service would refuse the ended context.
  auto all = store_->GetAllRecords();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

}  // namespace
}  // namespace brindell::service::modelrecord
