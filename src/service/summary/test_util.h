// A summary service over a private cache folder and progress recorders, for
// the tests of this folder (zip archives in memory come from convert/).
#pragma once

#include "base/file.h"
#include "config/config.h"
#include "service/summary/convert/test_util.h"
#include "service/summary/records/emitter.h"
#include "service/summary/service.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::service::summary::testutil {

// True when text holds a character of U+3000..U+9FFF (CJK punctuation, kana,
// ideographs): in UTF-8 exactly the sequences led by 0xE3..0xE9.
inline bool HasCJK(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0xE3 && c <= 0xE9) return true;
  }
  return false;
}

// Keeps every report in order; safe to share between threads.
class ProgressLog {
 public:
  DocumentParseProgressFunc Func() {
    return [this](const DocumentParseProgress& p) {
      std::lock_guard lock(mu_);
      reports_.push_back(p.Phase + " " + std::to_string(p.Percent) + " " + p.Message);
    };
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reports_;
};

// Keeps every progress event of a summary as one line: "start <step>",
// "data <step> <json>", "done <step> <json>", "error <step> <message>
// fallback=<0|1>", "final", "done"; calls that overlap add "OVERLAP".
class EventLog final : public ProgressEmitter {
 public:
  void EmitStepStart(std::string_view step) override { Add("start " + std::string(step)); }
  void EmitStepData(std::string_view step, const base::OrderedJson& data) override {
    Add("data " + std::string(step) + " " + data.dump());
  }
  void EmitStepDone(std::string_view step, const base::OrderedJson& result) override {
    Add("done " + std::string(step) + " " + result.dump());
  }
  void EmitStepError(std::string_view step, const base::Error& err, bool fallback) override {
    Add("error " + std::string(step) + " " + err.message() + " fallback=" + (fallback ? "1" : "0"));
  }
  void EmitFinal(const SummaryResponse&) override { Add("final"); }
  void EmitDone() override { Add("done"); }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events without their payloads.
  std::vector<std::string> Steps() {
    std::vector<std::string> out;
    for (const std::string& e : Events()) {
      const std::size_t first = e.find(' ');
      const std::size_t second = first == std::string::npos ? first : e.find(' ', first + 1);
      out.push_back(e.starts_with("error ") || second == std::string::npos ? e : e.substr(0, second));
    }
    return out;
  }

 private:
  void Add(std::string line) {
    const bool overlapped = inside_.exchange(true);
    {
      std::lock_guard lock(mu_);
      if (overlapped) events_.push_back("OVERLAP");
      events_.push_back(std::move(line));
    }
    inside_ = false;
  }
  std::atomic<bool> inside_{false};
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The service's cache root is <temp>/cache/documents.
class SummaryCacheTest : public ::testing::Test {
 protected:
  SummaryCacheTest() {
    auto cfg = std::make_shared<config::Config>();
    cfg->General.CacheDir = (dir_.path() / "cache").string();
    service_ = std::make_unique<SummaryService>("", nullptr, cfg, nullptr, nullptr, PipelineConfig{1, 1});
  }

  std::filesystem::path Root() const { return dir_.path() / "cache" / "documents"; }
  std::string ReadText(const std::filesystem::path& p) const { return base::ReadFile(p).value_or("<missing>"); }
  void WriteText(const std::filesystem::path& p, std::string_view text) const {
    ASSERT_TRUE(base::MakeDirs(p.parent_path()));
    ASSERT_TRUE(base::WriteFileAtomic(p, text));
  }

  testkit::TempDir dir_;
  std::unique_ptr<SummaryService> service_;
};

}  // namespace brindell::service::summary::testutil
