/*
 * Feeds recorded logs and short made-up ones to the classifier and checks the code, message and
 * details of the error it builds. The recorded logs cover each outcome, the short ones the order
 * of the checks, the single markers and the cut at the front of the excerpt.
 */
#include "runtime/llama_cpp/child/start_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brindell::runtime::llama_cpp {
namespace {

using base::Json;

std::string FailureFixture(const std::string& name) {
  // Binary mode keeps the bytes of the file as they are. A file that cannot be opened gives an
  // empty string, which the caller must check for: an empty log would otherwise pass as a plain
  // early exit.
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
  // The first two rows differ only in the words after the assertion: "Vulkan" makes it a memory
  // failure, the bare assertion is none. The mixed case of several rows shows that case is
  // ignored.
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
  // The memory marker comes first in this log, yet the cache type wins: the order of the checks
  // decides, not the order of the lines.
  StartModelError both = llamaCppStartFailureFromRecentLog(
      "cudaMalloc failed: out of memory\nUnsupported cache type: turbo9", "exited");
  EXPECT_EQ(both.Code, "INVALID_OPTIONS");
  EXPECT_EQ(both.Detail["cache_type"], "turbo9");

  // Without any output there is still an error with the caller's message, and the excerpt is
  // present but empty.
  StartModelError empty = llamaCppStartFailureFromRecentLog("", "probe child exited");
  EXPECT_EQ(empty.Code, "PROCESS_EXITED");
  EXPECT_EQ(empty.Message, "probe child exited");
  EXPECT_EQ(empty.Detail["recent_log_tail"], "");
}

TEST(StartFailure, LogTail) {
  std::string log(20000, 'a');
  // Three bytes replace three, so the length stays 20000. The character covers bytes 11999 to
  // 12001, the cut falls on its second byte, and the tail therefore starts at 12002.
  log.replace(12000 - 1, 3, "\xe5\x86\x85");  // one character across the cut at byte 12000
  std::string tail = llamaCppStartFailureFromRecentLog(log, "x").Detail["recent_log_tail"];
  EXPECT_EQ(tail, log.substr(12002));
  std::string plain(20000, 'b');
  // With single-byte text there is nothing to skip, so the tail has its full 8000 bytes.
  EXPECT_EQ(RecentLogTail(plain), std::string(8000, 'b'));
  // The error with its details can be written as JSON.
  EXPECT_NO_THROW((void)Json(llamaCppStartFailureFromRecentLog(log, "x").Detail).dump());
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
