#include "service/summary/convert/document_parse.h"
#include "runtime/server/start_error.h"
#include "service/summary/records/parse_error.h"

#include <gtest/gtest.h>

#include <string>

namespace brindell::service::summary {
namespace {

TEST(DocumentParseTest, MarkdownFromReplies) {
  const std::string multipart =
      "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n  \r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n  part text \r\n--XB--\r\n";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string text;
    int pages;
  } cases[] = {
      {"empty", "application/json", "", "", 0},
      {"blank markdown, then text", "application/json", R"({"markdown":"  ","text":" T ","pages":"3"})", " T ", 3},
      {"result and pages", "text/plain", R"( {"result":"R","pages":12})", "R", 12},
      {"fractional and negative counts", "", R"({"data":"D","page_count":-2,"pageCount":2.9})", "D", 2},
      {"nested in document order", "application/json",
       R"({"z":{"content":"first"},"a":{"markdown":"second"},"text":7})", "first", 0},
      {"nested page count", "application/json", R"({"doc":{"text":"N","pages":4,"total_pages":9}})", "N", 4},
      {"no known key", "application/json", R"({"other":1})", R"({"other":1})", 0},
      {"array", "application/json", R"([{"markdown":"x"}])", R"([{"markdown":"x"}])", 0},
      {"invalid json", "application/json", "{nope", "{nope", 0},
      {"multipart", "multipart/mixed; boundary=XB", multipart, "part text", 0},
      {"multipart without boundary", "multipart/mixed", multipart, multipart.substr(0, multipart.size() - 2), 0},
      {"fenced", "text/markdown", "\n```markdown\n# Title\nbody\n```\n", "# Title\nbody", 0},
      {"fence on one line", "text/plain", "```x```", "```x```", 0},
      {"white space", "text/plain", " \n\t ", "", 0},
  };
  for (const Case& c : cases) {
    extractedMarkdown got = extractMarkdownFromBody(c.content_type, c.body);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.page_count, c.pages) << c.name;
  }
}

TEST(DocumentParseTest, OCRFlag) {
  struct Case {
    std::string content_type, body;
    bool want;
  } cases[] = {
      {"application/json", R"({"source_type":"Scanned PDF"})", true},
      {"application/json", R"({"ocr":false,"source_type":"ocr"})", false},
      {"application/json", R"({"ocr":"yes","ocr_done":true})", false},
      {"application/json", R"({"ocr":1,"is_ocr":true})", true},
      {"text/plain", R"({"ocr_done":true})", true},
      {"text/plain", "ocr_done: true", false},
      {"application/json", R"([{"ocr":true}])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isOCRContentType(c.content_type, c.body), c.want) << c.body;
}

TEST(DocumentParseTest, ProgressRemapAndModelQualification) {
  struct Remap {
    const char* phase;
    int percent, want;
  } remaps[] = {{"render", 40, 35},     {"parse_page", 100, 85}, {"finalize", 0, 88}, {"upload_file", 150, 100},
                {"parse_page", -300, 0}, {"render", 3, 25}};
  for (const Remap& r : remaps) EXPECT_EQ(remapDocumentParsePercent(r.phase, r.percent), r.want) << r.phase;

  EXPECT_TRUE(containsStringFold({"a", " MinerU "}, "mineru "));
  EXPECT_FALSE(containsStringFold({"mineru2"}, "mineru"));
  runtime::ModelInfo m;
  EXPECT_FALSE(qualifiesForDocumentParse(m));
  m.Scenarios = {" Document-Parse "};
  EXPECT_TRUE(qualifiesForDocumentParse(m));
  m.Scenarios = {};
  m.Capabilities = {"Document-Parse"};
  EXPECT_FALSE(qualifiesForDocumentParse(m)) << "a capability counts only when written exactly";
  m.Capabilities = {"document-parse"};
  EXPECT_TRUE(qualifiesForDocumentParse(m));
  m.Capabilities = {};
  m.Type = "ocr";
  EXPECT_TRUE(qualifiesForDocumentParse(m));
}

TEST(DocumentParseTest, StartFailures) {
  struct Case {
    std::string start_code;
    bool required_version;
    std::string code, message;
  } cases[] = {
      {"EXECUTABLE_MISSING", false, "document_parse_runtime_not_installed", "MinerU runtime is not installed correctly"},
      {"RUNTIME_PATH_MISSING", false, "document_parse_runtime_not_installed",
       "MinerU runtime is not installed correctly"},
      {"RUNTIME_LIBRARY_MISSING", false, "document_parse_runtime_not_installed",
       "MinerU runtime is not installed correctly"},
      {"MODEL_FILE_MISSING", false, "document_parse_model_not_installed",
       "document-parse model pdf-x is not installed correctly"},
      {"MODEL_PATH_MISSING", false, "document_parse_model_not_installed",
       "document-parse model pdf-x is not installed correctly"},
      {"RUNTIME_NOT_INSTALLED", false, "document_parse_runtime_not_installed", "MinerU runtime is not installed"},
      {"RUNTIME_NOT_INSTALLED", true, "document_parse_runtime_outdated", "MinerU runtime is outdated"},
      {"STARTUP_TIMEOUT", false, "document_parse_model_start_failed", "failed to start document-parse model pdf-x"},
  };
  for (const Case& c : cases) {
    runtime::StartModelError start(c.start_code, "no start");
    start.WithDetail("runtime", "mineru");
    if (c.required_version) start.WithDetail("required_version", "2.1.0");
    const base::Error wrapped = base::Wrap(start.ToError(), "launch: {}");
    const base::Error err = documentParseStartError("pdf-x", wrapped);
    const DocumentParseError* got = AsDocumentParseError(err);
    ASSERT_NE(got, nullptr) << c.start_code;
    EXPECT_EQ(got->Code, c.code) << c.start_code;
    EXPECT_EQ(err.message(), c.message) << c.start_code;
    EXPECT_EQ(got->ModelName, "pdf-x");
    EXPECT_EQ(got->EngineName, "mineru");
    EXPECT_EQ(got->Details.value("runtime", ""), "mineru") << c.start_code;
    EXPECT_EQ(got->Details.contains("required_version"), c.required_version) << c.start_code;
  }
  const base::Error plain = documentParseStartError("pdf-x", base::Error("boom"));
  EXPECT_EQ(DocumentParseCodeForError(plain), "document_parse_model_start_failed");
  EXPECT_TRUE(AsDocumentParseError(plain)->Details.is_null());
}

}  // namespace
}  // namespace brindell::service::summary
