#include "runtime/llama_cpp/start_failure.h"

#include "runtime/llama_cpp/cache_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brindell::runtime::llama_cpp {
namespace {

using base::Json;

std::string FailureFixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(BRINDELL_TESTDATA_DIR) / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StartFailure, RecordedLogsClassify) {
  struct Case {
    const char* fixture;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      // Written by this machine's llama-server when refused a cache type.
      {"log_unsupported_cache_type.txt", "INVALID_OPTIONS", "Unsupported cache type: q7_0"},
      {"log_vulkan_oom.txt", "INSUFFICIENT_VRAM", "内存/显存不足: llama-server 在就绪前退出"},
      {"log_cuda_oom.txt", "INSUFFICIENT_VRAM", "内存/显存不足: llama-server 在就绪前退出"},
      // Written by this machine's llama-server for a model file that is missing.
      {"log_bad_model.txt", "PROCESS_EXITED", "llama-server exited before ready"},
  };
  for (const Case& c : cases) {
    std::string log = FailureFixture(c.fixture);
    ASSERT_FALSE(log.empty()) << c.fixture;
    StartModelError e = llamaCppStartFailureFromRecentLog(log, "llama-server exited before ready");
    EXPECT_EQ(e.Code, c.code) << c.fixture;
    EXPECT_EQ(e.Message, c.message) << c.fixture;
    EXPECT_EQ(e.Detail["recent_log_tail"], RecentLogTail(log)) << c.fixture;
  }
}

TEST(StartFailure, OutOfMemoryMarkers) {
  struct Case {
    const char* log;
    bool oom;
  };
  const Case cases[] = {
      {"GGML_ASSERT(buffer) failed while loading on Vulkan", true},
      {"GGML_ASSERT(buffer) failed", false},
      {"ggml_assert(buffer) failed: could not allocate", true},
      {"vk::Device::allocateMemory: ErrorOutOfDeviceMemory", true},
      {"hipMalloc: HIP error: out of memory", true},
      {"main: model loaded", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(recentLogIndicatesOOM(c.log), c.oom) << c.log;
}

TEST(StartFailure, Precedence) {
  StartModelError both = llamaCppStartFailureFromRecentLog(
      "cudaMalloc failed: out of memory\nUnsupported cache type: turbo9", "exited");
  EXPECT_EQ(both.Code, "INVALID_OPTIONS");
  EXPECT_EQ(both.Detail["cache_type"], "turbo9");

  StartModelError empty = llamaCppStartFailureFromRecentLog("", "probe child exited");
  EXPECT_EQ(empty.Code, "PROCESS_EXITED");
  EXPECT_EQ(empty.Message, "probe child exited");
  EXPECT_EQ(empty.Detail["recent_log_tail"], "");
}

TEST(StartFailure, LogTail) {
  std::string log(20000, 'a');
  log.replace(12000 - 1, 3, "\xe5\x86\x85");  // one character across the cut at byte 12000
  std::string tail = llamaCppStartFailureFromRecentLog(log, "x").Detail["recent_log_tail"];
  EXPECT_EQ(tail, log.substr(12002));
  std::string plain(20000, 'b');
  EXPECT_EQ(RecentLogTail(plain), std::string(8000, 'b'));
  // The error with its details can be written as JSON.
  EXPECT_NO_THROW((void)Json(llamaCppStartFailureFromRecentLog(log, "x").Detail).dump());
}

TEST(CacheTypes, FromLog) {
  auto e = unsupportedCacheTypeErrorFromLog(
      "error while handling argument \"--cache-type-v\": Unsupported cache type: q4_1\n"
      "usage:\n-ctv, --cache-type-v TYPE  KV cache data type for V\n  allowed values: f16, Q8_0, \n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "INVALID_OPTIONS");
  EXPECT_EQ(e->Message, "Unsupported cache type: q4_1");
  EXPECT_EQ(e->Detail, (Json{{"cache_type", "q4_1"}, {"cache_arg", "--cache-type-v"}, {"allowed_values", {"f16", "q8_0"}}}));

  auto bare = unsupportedCacheTypeErrorFromLog("unsupported cache type: Q9");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Detail, (Json{{"cache_type", "q9"}, {"cache_arg", "--cache-type-k"}}));
  EXPECT_FALSE(unsupportedCacheTypeErrorFromLog("all slots are idle"));

  // Runs of 200 KB once overflowed the stack of a backtracking match.
  const std::string blanks(200000, ' ');
  auto spread =
      unsupportedCacheTypeErrorFromLog("argument" + blanks + "\"--cache-type-v\": Unsupported cache type:" + blanks +
                                       "q4_1\nallowed values:" + blanks + "f16, Q8_0\n");
  ASSERT_TRUE(spread);
  EXPECT_EQ(spread->Detail,
            (Json{{"cache_type", "q4_1"}, {"cache_arg", "--cache-type-v"}, {"allowed_values", {"f16", "q8_0"}}}));
}

TEST(CacheTypes, VariantRestrictions) {
  using List = std::vector<std::string>;
  EXPECT_EQ(defaultCacheTypeForVariant("standard", {}), "f16");
  EXPECT_EQ(defaultCacheTypeForVariant("x", {"turbo3", "F16"}), "f16");
  EXPECT_EQ(defaultCacheTypeForVariant("x", {"turbo3", "q8_0"}), "q8_0");
  EXPECT_EQ(defaultCacheTypeForVariant("x", {"turbo3", "turbo4"}), "turbo3");

  Json both = Json::object();
  ASSERT_TRUE(enforceVariantCacheTypes(both, {"turbo3", "q8_0"}, "zezadi-zevevev"));
  EXPECT_EQ(both, (Json{{"cache_type_k", "q8_0"}, {"cache_type_v", "q8_0"}}));
  Json turbo = Json::object();
  ASSERT_TRUE(enforceVariantCacheTypes(turbo, {"turbo3"}, "zezadi-zevevev"));
  EXPECT_EQ(turbo, (Json{{"cache_type_k", "turbo3"}, {"cache_type_v", "turbo3"}}));

  Json refused = {{"cache_type_k", "Q4_0"}};
  auto st = enforceVariantCacheTypes(refused, {"turbo3", "q8_0"}, "zezadi-zevevev");
  ASSERT_FALSE(st);
  const StartModelError* e = AsStartModelError(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "Unsupported cache type: q4_0");
  EXPECT_EQ(e->Detail,
            (Json{{"cache_type", "q4_0"}, {"cache_arg", "--cache-type-k"}, {"allowed_values", List{"turbo3", "q8_0"}}}));

  Json unknown = {{"cache_type_v", "q7"}};
  st = enforceVariantCacheTypes(unknown, {"turbo3", "q8_0"}, "zezadi-zevevev");
  ASSERT_FALSE(st);
  EXPECT_EQ(AsStartModelError(st.error()), nullptr);
  EXPECT_EQ(st.error().message(), "invalid llama.cpp cache quantization type: \"q7\"");
  EXPECT_EQ(unknown["cache_type_k"], "q8_0");  // written before the failure

  Json untouched = {{"cache_type_k", "q7"}};
  ASSERT_TRUE(enforceVariantCacheTypes(untouched, {}, "standard"));
  EXPECT_EQ(untouched, (Json{{"cache_type_k", "q7"}}));
  EXPECT_EQ(unsupportedCacheTypeError("Q8_0", "  ", {}).Detail, (Json{{"cache_type", "q8_0"}, {"cache_arg", "--cache-type-k"}}));
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
