/*
 * Checks the errors of document parsing, the clamping of the pipeline settings and the JSON forms
 * of the records. The error tests build a DocumentParseError, turn it into a base::Error and look
 * for its text, code and fields from outside, also after wrapping. The JSON tests mostly compare
 * whole encoded strings, so they fix key order and omission as well as values; changing a Fields
 * list means changing them too.
 */
#include "base/text/json.h"
#include "service/summary/records/parse_error.h"
#include "service/summary/records/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brindell::service::summary {
namespace {

using base::OrderedJson;

// Leaves model, engine and details at their defaults, so only code, message and cause affect the
// result.
base::Error codedParseError(std::string code, std::string message, std::optional<base::Error> cause) {
  DocumentParseError e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  e.Cause = std::move(cause);
  return e.ToError();
}

TEST(DocumentParseErrorTest, TextFallsBackFromMessageToCauseToCode) {
  // One row for each step of the fallback: the message wins over a cause, the cause's text wins
  // over the code, and the code is used when both are missing.
  struct Case {
    std::string message;
    std::optional<base::Error> cause;
    std::string want;
  } cases[] = {
      {"MinerU runtime is outdated", base::Error("exit 3"), "MinerU runtime is outdated"},
      {"", base::Error("connection refused"), "connection refused"},
      {"", std::nullopt, "document_parse_runtime_outdated"},
  };
  for (const Case& c : cases) {
    base::Error err = codedParseError(std::string(kDocumentParseRuntimeOutdated), c.message, c.cause);
    EXPECT_EQ(err.message(), c.want);
    if (c.cause) {
      // Stops the test here, since matching against the cause means nothing when there is none.
      ASSERT_NE(err.cause(), nullptr) << c.want;
      EXPECT_TRUE(base::Is(err, *c.cause)) << "the cause stays reachable for matching";
    }
  }
}

TEST(DocumentParseErrorTest, CodeIsFoundThroughTheChain) {
  DocumentParseError rich;
  rich.Code = std::string(kDocumentParseModelNotInstalled);
  rich.Message = "document-parse model m is not installed";
  rich.ModelName = "m";
  rich.EngineName = "mineru";
  // A braced list of string-and-value pairs becomes a JSON object, which lets value() look the key
  // up further down.
  rich.Details = {{"required_version", "2.1.0"}};
  const base::Error coded = rich.ToError();
  const base::Error twice = base::Wrap(base::Wrap(coded, "parse upload: {}"), "summary: {}");

  // The last two rows cover the general code: an error that holds no parse error and a parse error
  // with an empty code both give document_parse_failed.
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"direct", coded, "document_parse_model_not_installed"},
      {"wrapped twice", twice, "document_parse_model_not_installed"},
      {"plain", base::Wrap(base::Error("disk full"), "write: {}"), "document_parse_failed"},
      {"empty code", codedParseError("", "x", std::nullopt), "document_parse_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(DocumentParseCodeForError(c.err), c.want) << c.name;

  // The record itself, not just its code, is reachable through both wraps.
  const DocumentParseError* found = AsDocumentParseError(twice);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ModelName, "m");
  EXPECT_EQ(found->EngineName, "mineru");
  EXPECT_EQ(found->Details.value("required_version", ""), "2.1.0");
  EXPECT_EQ(twice.message(), "summary: parse upload: document-parse model m is not installed");
}

TEST(PipelineConfigTest, ClampsParallelismAndRetries) {
  // The row {20, 9, 8, 5} reads: 20 parallel calls are cut to 8, and 9 retries are cut to 4, which
  // with the first try makes 5 attempts.
  struct Case {
    int parallel, retries;
    int want_parallel, want_attempts;
  } cases[] = {
      {0, 0, 3, 2}, {20, 9, 8, 5}, {-4, -1, 3, 2}, {1, 1, 1, 2}, {8, 4, 8, 5}, {5, 2, 5, 3},
  };
  for (const Case& c : cases) {
    // Filled by position, so it depends on MaxDetailedParallel being declared before Retries.
    PipelineConfig cfg{c.parallel, c.retries};
    EXPECT_EQ(cfg.DetailedParallelism(), c.want_parallel) << c.parallel;
    EXPECT_EQ(cfg.Attempts(), c.want_attempts) << c.retries;
  }
}

TEST(SummaryRecordsJSONTest, OmissionRules) {
  SummaryResponse bare;
  bare.OneLiner = "x";
  OrderedJson j = bare;
  EXPECT_FALSE(j.contains("metrics"));
  EXPECT_EQ(base::EncodeJSON(j),
            R"({"one_liner":"x","tldr":[],"detailed":[],"outline":[],"keywords":[],"citations":[],)"
            R"("model_name":"","style":"","elapsed_ms":0})");

  SummaryResponse staged;
  // Set but empty metrics: the key must appear, and its nested stages must be {} rather than null.
  staged.Metrics = SummaryMetrics{};
  staged.Citations.push_back(Citation{});
  j = staged;
  ASSERT_TRUE(j.contains("metrics"));
  EXPECT_EQ(base::EncodeJSON(j["metrics"]["stages"]), "{}");
  EXPECT_EQ(base::EncodeJSON(j["citations"]), R"([{"index":0}])") << "index is always written";

  DocInfo parsed;
  parsed.FileName = "a.txt";
  j = parsed;
  // Counts of 0 and a false ocr_done stay, while the empty paths, assets, cache id and a false
  // cache_hit are left out.
  EXPECT_EQ(base::EncodeJSON(j),
            R"({"file_name":"a.txt","markdown":"","page_count":0,"char_count":0,"parse_ms":0,"ocr_done":false})");
  parsed.CacheHit = true;
  parsed.Assets.push_back(DocAsset{"images/a.png", "/c/images/a.png", "image/png", 3});
  j = parsed;
  EXPECT_EQ(j.value("cache_hit", false), true);
  EXPECT_EQ(base::EncodeJSON(j["assets"]),
            R"([{"ref":"images/a.png","path":"/c/images/a.png","mime":"image/png","size":3}])");

  DocumentParseProgress p;
  p.Phase = "parsing";
  EXPECT_EQ(base::EncodeJSON(OrderedJson(p)), R"({"phase":"parsing","percent":0,"message":""})");
  p.Current = 0;
  p.Total = 4;
  EXPECT_EQ(base::EncodeJSON(OrderedJson(p)), R"({"phase":"parsing","percent":0,"current":0,"total":4,"message":""})")
      << "a known page counter is written even at 0";

  StageMetrics stage;
  // One default call makes the list non-empty, so calls_detail is written, with {} for the call
  // itself; errors at 0 is absent.
  stage.CallsDetail.push_back(CallMetrics{});
  EXPECT_EQ(base::EncodeJSON(OrderedJson(stage)),
            R"({"calls":0,"wall_ms":0,"input_tokens":0,"output_tokens":0,"cached_tokens":0,"prompt_ms":0,)"
            R"("predicted_ms":0,"calls_detail":[{}]})");
}

TEST(SummaryRecordsJSONTest, DocInfoReadsBackWhatItWrites) {
  DocInfo doc;
  doc.FileName = "r.pdf";
  doc.Markdown = "# r";
  doc.MDPath = "/c/r.md";
  doc.Assets.push_back(DocAsset{"a.png", "/c/a.png", "image/png", 9});
  doc.DocumentCacheID = "doc-v1";
  doc.PageCount = 3;
  doc.CharCount = 3;
  doc.ParseMs = 1200;
  doc.OCRDone = true;
  doc.CacheHit = true;
  const OrderedJson written = doc;
  DocInfo back;
  // Goes through text because from_json takes base::Json and the writer produced an OrderedJson.
  from_json(base::Json::parse(written.dump()), back);
  // Compared as JSON since DocInfo has no equality operator; a member missing from its Fields list
  // would not be noticed here.
  EXPECT_EQ(OrderedJson(back), written);

  DocInfo lenient;
  // The number 7 is no text and gives an empty name, 2.0 is whole and gives 2, and the list entry
  // 3 is no object and is dropped, which leaves one asset.
  from_json(base::Json::parse(R"({"file_name":7,"page_count":2.0,"assets":[{"ref":"x"},3]})"), lenient);
  EXPECT_EQ(lenient.FileName, "");
  EXPECT_EQ(lenient.PageCount, 2);
  ASSERT_EQ(lenient.Assets.size(), 1u);
  EXPECT_EQ(lenient.Assets[0].Ref, "x");
}

}  // namespace
}  // namespace brindell::service::summary
