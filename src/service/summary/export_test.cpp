// The summary export: Markdown goldens in both languages, the JSON form, the
// duration texts, and the file written (format and path errors, folders
// made, a file replaced) through the panel's service.
#include "service/summary/export.h"

#include "base/file.h"
#include "service/summary/service.h"
#include "service/summary/test_util.h"
#include "shell/bridge/services.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <tuple>

namespace brindell::service::summary {
namespace {

// Mixes filled and blank items in each list, so a renderer that printed blanks would show stray
// bullets or commas. OneLiner and ModelName stay unset on purpose of the expected text: the first
// becomes a whole sentence, the second a dash.
SummaryResponse FullSummary() {
  SummaryResponse r;
  r.Style = "study";
  r.ElapsedMs = 999;
  r.Tldr = {" a ", ""};
  // The first section has text but no heading and renders under Untitled, its two citation numbers
  // following as [1] [2]. The second has a heading but a blank body, which leaves only the heading
  // and an empty line.
  r.Detailed = {{.Heading = "", .Body = " body\nline2 ", .Citations = {{.Index = 1}, {.Index = 2}}},
                {.Heading = "Two", .Body = "  "}};
  // A blank title drops the entry even though it has a page. End has no page set, so it prints
  // without the (P3) kind of suffix.
  r.Outline = {{.Title = "Intro", .Page = 3}, {.Title = "  ", .Page = 1}, {.Title = "End"}};
  r.Keywords = {{.Term = " k1 "}, {.Term = " "}, {.Term = "k2"}};
  // Page 0 means no page is known and prints as "no page". The second citation has no snippet, so
  // its line stops after P4 with no trailing dash.
  r.Citations = {{.Index = 1, .Page = 0, .Snippet = "snip"}, {.Index = 2, .Page = 4}};
  return r;
}

// The file name is padded with blanks because the two forms treat it differently: Markdown trims
// it, while JSON keeps the record as received. OCRDone and CacheHit are both set so that their
// optional wording shows up in the expected text.
DocInfo Document() {
  DocInfo d;
  d.FileName = " report.pdf ";
  d.PageCount = 12;
  d.CharCount = 3456;
  d.ParseMs = 61500;
  d.OCRDone = true;
  d.CacheHit = true;
  return d;
}

TEST(SummaryExportMarkdown, EnglishWithADocument) {
  // A locale that is not Chinese falls back to English, here fr-FR. The whole output is compared,
  // so blank lines and section order count as part of the form.
  EXPECT_EQ(RenderSummaryMarkdown(Document(), "fr-FR", FullSummary()),
            "# report.pdf\n\n## Metadata\n\n- Source: report.pdf\n- Style: study\n- Model: -\n"
            "- Summary elapsed: 999 ms\n- Pages: 12\n- Characters: 3456\n- Parse elapsed: 61.50 s\n- OCR: done\n"
            "- Document cache: hit\n\n## One-line Summary\n\nNo one-line summary was written.\n\n## TL;DR\n\n- a\n\n## Detailed Summary\n\n"
            "### Untitled\n\nbody\nline2\n\n[1] [2]\n\n### Two\n\n\n## Outline\n\n- Intro (P3)\n- End\n\n"
            "## Keywords\n\nk1, k2\n\n## Citations\n\n- [1] no page - snip\n- [2] P4\n");
}

TEST(SummaryExportMarkdown, ChineseForPastedTextWithBlankItems) {
  SummaryResponse r;
  r.Style = "general";
  r.ModelName = " m ";
  r.OneLiner = " 一句 ";
  // Blank items alone do not act the same in every section: TL;DR keeps its heading with nothing
  // below it, while the blank keyword removes the whole Keywords section. The unset detailed
  // summary and citations have no heading either.
  r.Tldr = {" ", ""};
  r.Outline = {{.Title = "章", .Page = 3}};
  r.Keywords = {{.Term = " "}};
  // The locale is matched after trimming and without regard to case, so " ZH-tw" selects Chinese.
  // Without a document the title and source both read as pasted text, and the page, character,
  // parse, OCR and cache lines are all gone.
  EXPECT_EQ(RenderSummaryMarkdown(std::nullopt, " ZH-tw", r),
            "# 粘贴文本\n\n## 元信息\n\n- 来源: 粘贴文本\n- 摘要风格: general\n- 模型: m\n- 总结耗时: 0 ms\n\n"
            "## 一句话总结\n\n一句\n\n## TL;DR\n\n\n## 目录\n\n- 章 (第3页)\n");

  // Here a document is given but its name is blank, so the title falls back to pasted text while
  // the document's own lines still appear. CharCount 0 is printed as a real count, unlike a page
  // count of 0.
  DocInfo doc;
  doc.FileName = "  ";
  doc.CharCount = 0;
  const std::string with_doc = RenderSummaryMarkdown(doc, "zh-CN", r);
  EXPECT_NE(with_doc.find("- 来源: 粘贴文本\n"), std::string::npos) << "a blank file name is no title";
  EXPECT_EQ(with_doc.find("页数"), std::string::npos) << "page count 0 has no pages line";
  // The empty line straight after the OCR line also proves that a document not taken from the
  // cache gets no cache line.
  EXPECT_NE(with_doc.find("- 字数: 0\n- 解析耗时: 0 ms\n- OCR: 原生文本\n\n"), std::string::npos) << with_doc;
}

// A summary holding only the service's own texts, as a run whose stages all
// failed leaves it, made for a page in either language or stored by an
// earlier run: exported, it reads wholly in the export's language.
TEST(SummaryExportMarkdown, TheServicesOwnTextsInTheExportsLanguage) {
  // Each pair is a one-line text and the heading of the whole-document section. The third one-line
  // text says the summary is still being generated; in an export it must turn into the sentence
  // for one that was not written.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"No one-line summary was written.", "The whole document"},
      {"未写出一句话总结。", "全文摘要"},
      {"文档摘要生成中", "全文摘要"},
  };
  DocInfo doc = Document();
  // The name must hold no Chinese characters, since the checks below search the whole output for
  // them and a name is printed as given.
  doc.FileName = "tea.pdf";
  for (const auto& [one_liner, whole] : stored) {
    SummaryResponse r;
    r.Style = "general";
    r.ModelName = "tiny";
    r.OneLiner = one_liner;
    r.Detailed = {{.Heading = whole, .Body = ""}};
    const std::string english = RenderSummaryMarkdown(doc, "en-US", r);
    // Searching the entire text rather than the two replaced strings also catches a label or
    // heading left in the wrong language.
    EXPECT_FALSE(testutil::HasCJK(english)) << one_liner << ":\n" << english;
    EXPECT_NE(english.find("## One-line Summary\n\nNo one-line summary was written.\n"), std::string::npos) << english;
    EXPECT_NE(english.find("### The whole document\n"), std::string::npos) << english;
    // The JSON form carries the summary's texts too, so the replacement has to happen there as
    // well and not only while Markdown is laid out.
    auto json = RenderSummaryExport(doc, "json", base::Time::FromUnix(1700000000), "en-US", r);
    ASSERT_TRUE(json);
    EXPECT_FALSE(testutil::HasCJK(*json)) << *json;

    const std::string chinese = RenderSummaryMarkdown(doc, "zh-CN", r);
    EXPECT_NE(chinese.find("## 一句话总结\n\n未写出一句话总结。\n"), std::string::npos) << chinese;
    EXPECT_NE(chinese.find("### 全文摘要\n"), std::string::npos) << chinese;
    EXPECT_EQ(chinese.find("The whole document"), std::string::npos) << chinese;
    EXPECT_EQ(chinese.find("生成中"), std::string::npos) << "a finished summary is not said to be in the writing";
  }
  // What the model wrote stays as it wrote it, whatever the export's language.
  SummaryResponse model;
  // The heading shares its first two characters with the service's own 全文摘要 and must still come
  // through unchanged, so the service's texts have to be recognised as a whole and not by their
  // beginning.
  model.OneLiner = "茶叶简介";
  model.Detailed = {{.Heading = "全文", .Body = "正文"}};
  const std::string kept = RenderSummaryMarkdown(std::nullopt, "en-US", model);
  EXPECT_NE(kept.find("\n茶叶简介\n"), std::string::npos) << kept;
  EXPECT_NE(kept.find("### 全文\n\n正文\n"), std::string::npos) << kept;
}

TEST(SummaryExportTexts, DurationsLocalesAndFormats) {
  // Negative values clamp to zero and the unit changes at exactly 1000. The 1005 case gives 1.00
  // and not 1.01: the double nearest to 1.005 lies just below it, and dropping the last digit
  // would give the same text.
  const std::vector<std::pair<std::int64_t, std::string>> durations = {
      {-5, "0 ms"}, {0, "0 ms"}, {999, "999 ms"}, {1000, "1.00 s"}, {1005, "1.00 s"}, {61500, "61.50 s"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(formatSummaryExportMs(ms), text) << ms;
  // An empty locale stays empty instead of becoming en-US, which lets the JSON form tell "not
  // given" from "given but unknown" and leave the key out.
  EXPECT_EQ(normalizeSummaryExportLocale(""), "");
  EXPECT_EQ(normalizeSummaryExportLocale(" zh-TW "), "zh-CN");
  EXPECT_EQ(normalizeSummaryExportLocale("fr-FR"), "en-US");
  EXPECT_EQ(normalizeSummaryExportFormat(" MD "), "markdown");
  EXPECT_EQ(normalizeSummaryExportFormat("Json"), "json");
  // An unknown format normalizes to the empty string, which stands for "unsupported"; error
  // messages quote the text as it was given.
  EXPECT_EQ(normalizeSummaryExportFormat("yaml"), "");
  // The value found is returned trimmed, and a list of blanks gives an empty string.
  EXPECT_EQ(firstNonEmpty({" ", "", " x "}), "x");
  EXPECT_EQ(firstNonEmpty({" "}), "");
}

TEST(SummaryExportPaths, CleanedByThePosixRules) {
  // Cleaning works on the text alone. A ".." at the root has nowhere to go and vanishes, while one
  // that climbs out of a relative path is kept, so a/../../b becomes ../b. A backslash is an
  // ordinary character here: a\b is one component, which the ".." after it cancels, leaving a
  // single dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a//b/./c/", "/a/b/c"}, {"/a/../../b", "/b"}, {"/", "/"}, {"a/../../b", "../b"},
      {"a\\b/..", "."}, {"C:\\x\\y.md", "C:\\x\\y.md"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanLocalPath(in), out) << in;
}

TEST(SummaryExportJSON, KeepsTheRecordsWithTheTimeInUTC) {
  SummaryResponse r;
  r.OneLiner = "a<b>&c";
  // The second 1700000000 falls at 22:13:20 UTC, and that is the hour printed whatever the third
  // argument is. The 123456000 nanoseconds print as .123456, without their trailing zeros.
  const base::Time at = base::Time::FromUnix(1700000000, 123456000, 3600);
  auto got = RenderSummaryExport(std::nullopt, " JSON ", at, "zh-TW", r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got,
            "{\n  \"exported_at\": \"2023-11-14T22:13:20.123456Z\",\n  \"locale\": \"zh-CN\",\n  \"result\": {\n"
            "    \"one_liner\": \"a\\u003cb\\u003e\\u0026c\",\n    \"tldr\": [],\n    \"detailed\": [],\n"
            "    \"outline\": [],\n    \"keywords\": [],\n    \"citations\": [],\n    \"model_name\": \"\",\n"
            "    \"style\": \"\",\n    \"elapsed_ms\": 0\n  },\n  \"docInfo\": null\n}\n");

  // With no nanoseconds the fraction is left out altogether, so the time ends in 20Z and not in
  // 20.000000Z.
  auto english = RenderSummaryExport(Document(), "json", base::Time::FromUnix(1700000000), "", r);
  ASSERT_TRUE(english);
  auto j = nlohmann::json::parse(*english);
  EXPECT_FALSE(j.contains("locale")) << "an empty locale is left out";
  EXPECT_EQ(j["exported_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["docInfo"]["file_name"], " report.pdf ") << "the record as received";
  EXPECT_EQ(j["docInfo"]["cache_hit"], true);

  auto bad = RenderSummaryExport(std::nullopt, "yaml", at, "", r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported summary export format: yaml");
}

// Gives each test its own temporary folder and a service built on null collaborators, which is
// enough because the export calls made here do not need them.
class SummaryExportFile : public ::testing::Test {
 protected:
  SummaryExportFile()
      : service_(std::make_shared<SummaryService>("", nullptr, nullptr, nullptr, nullptr, PipelineConfig{1, 1})) {}

  // Leaves the locale and the document unset, so Markdown written from such a request must equal
  // RenderSummaryMarkdown called with nullopt and an empty locale. The path is taken as plain
  // text, which lets a test pass padding or repeated slashes.
  SummaryExportRequest Request(std::string format, std::string path) {
    SummaryExportRequest req;
    req.Format = std::move(format);
    req.Path = std::move(path);
    req.Result = FullSummary();
    return req;
  }

  testkit::TempDir dir_;
  std::shared_ptr<SummaryService> service_;
};

TEST_F(SummaryExportFile, RefusesBadFormatsAndPathsBeforeWriting) {
  // The folder has to exist first, because the last two cases are refused only when the cleaned
  // path is found to be a directory.
  std::filesystem::create_directories(dir_ / "folder");
  // A Windows path counts as relative here, since only a leading slash makes a path absolute. In
  // the last case "x" is not on disk, so asking the file system about the raw path would find
  // nothing; cleaning the text first turns folder/x/.. into folder, which is then seen to be a
  // directory.
  const std::vector<std::pair<SummaryExportRequest, std::string>> cases = {
      {Request("yaml", (dir_ / "a.md")), "unsupported summary export format: yaml"},
      {Request(" ", (dir_ / "a.md")), "unsupported summary export format:  "},
      {Request("md", "  "), "export path is required"},
      {Request("md", "out/a.md"), "export path must be absolute"},
      {Request("md", "C:\\out\\a.md"), "export path must be absolute"},
      {Request("json", (dir_ / "folder") + "/"), "export path points to a directory"},
      {Request("json", (dir_.path() / "folder" / "x" / "..").string()), "export path points to a directory"},
  };
  for (const auto& [req, message] : cases) {
    auto got = service_->ExportSummary(req);
    ASSERT_FALSE(got) << req.Path;
    EXPECT_EQ(got.error().message(), message) << req.Path;
  }
  // This was the target of the two format cases, so its absence shows that the format is checked
  // before the file is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.md"));

  // A parent that is a file cannot be made a folder.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "plain", "x"));
  auto blocked = service_->ExportSummary(Request("md", (dir_.path() / "plain" / "a.md").string()));
  ASSERT_FALSE(blocked);
  // The system's own wording follows the prefix and can differ, so only the start is compared:
  // rfind with position 0 matches nowhere but at the beginning.
  EXPECT_EQ(blocked.error().message().rfind("create export directory: ", 0), 0u) << blocked.error().message();
}

TEST_F(SummaryExportFile, WritesIntoNewFoldersAndReplacesAFile) {
  const std::string target = (dir_.path() / "new" / "deep" / "summary.md").string();
  // The path is padded and holds a double slash and a "." component, and neither parent folder
  // exists yet. The reply must name the cleaned path, which is the one the file is read back from.
  auto got = service_->ExportSummary(Request(" MD ", "  " + dir_.path().string() + "//new/./deep/summary.md "));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, target);
  const std::string written = base::ReadFile(target).value_or("");
  EXPECT_EQ(written, RenderSummaryMarkdown(std::nullopt, "", FullSummary()));
  EXPECT_EQ(got->Bytes, static_cast<std::int64_t>(written.size()));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The same path is used again with the other format, so the .md ending stays: the format does
  // not change the path. An opening brace as the first byte shows that the Markdown was replaced
  // and not added to.
  auto again = service_->ExportSummary(Request("json", target));
  ASSERT_TRUE(again) << again.error().message();
  const std::string replaced = base::ReadFile(target).value_or("");
  EXPECT_EQ(replaced.front(), '{');
  EXPECT_EQ(again->Bytes, static_cast<std::int64_t>(replaced.size()));
}

TEST_F(SummaryExportFile, ThePanelServiceDecodesItsArgument) {
  shell::ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(NewSummaryExportPanelService(std::make_shared<SummaryExportService>(service_))));
  const std::string target = (dir_ / "panel.md");
  // The argument uses the JSON field names and gives only part of each record. Fields that are
  // missing, such as the model name, take their defaults, which is why the model prints as a dash
  // below.
  const nlohmann::json req = {{"format", "markdown"},
                              {"path", target},
                              {"locale", "zh-CN"},
                              {"result", {{"one_liner", "一句"}, {"style", "general"}, {"elapsed_ms", 1000}}},
                              {"docInfo", {{"file_name", "a.pdf"}, {"page_count", 2}, {"char_count", 9}}}};
  // Arguments travel as a JSON array, one element for each parameter, so the single request is
  // wrapped in one.
  auto got = registry.Call(base::Context(), "SummaryExportService", "ExportSummary", nlohmann::json::array({req}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["path"], target);
  const std::string written = base::ReadFile(target).value_or("");
  EXPECT_EQ((*got)["bytes"], written.size());
  // Only the beginning is compared, up to the character count. The 1000 ms in the request must
  // come out as 1.00 s.
  EXPECT_EQ(written.rfind("# a.pdf\n\n## 元信息\n\n- 来源: a.pdf\n- 摘要风格: general\n- 模型: -\n- 总结耗时: 1.00 s\n"
                          "- 页数: 2\n- 字数: 9\n",
                          0),
            0u)
      << written;

  // A missing summary service does not stop the registration; it is the call that fails, with a
  // message the panel can show. The request is the same one that succeeded above, so nothing else
  // can cause the refusal.
  shell::ServiceRegistry without;
  ASSERT_TRUE(without.Register(NewSummaryExportPanelService(std::make_shared<SummaryExportService>(nullptr))));
  auto refused = without.Call(base::Context(), "SummaryExportService", "ExportSummary", nlohmann::json::array({req}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "summary service unavailable");
}

TEST(SummaryExportDownload, NamesTheFileAfterTheDocument) {
  auto doc = [](std::string name) {
    DocInfo d;
    d.FileName = std::move(name);
    return std::optional<DocInfo>(std::move(d));
  };
  // The last character takes three bytes in UTF-8, so the stem is 202 bytes long. Cutting must
  // back up to byte 199, or the name would end in a broken character.
  const std::string long_stem = std::string(199, 'a') + "茶";  // the cut falls inside the last character
  // Only the last extension goes, so report.tar.gz keeps its .tar. Folders are dropped at either
  // kind of slash, each forbidden or control character becomes one underscore, and a name with
  // nothing left falls back to plain "summary". The ending follows the requested format, not the
  // document's own.
  const std::vector<std::tuple<std::optional<DocInfo>, std::string, std::string>> cases = {
      {doc(" report.pdf "), "markdown", "report-summary.md"},
      {doc("report.tar.gz"), "JSON", "report.tar-summary.json"},
      {doc("/home/me/../notes.docx"), "md", "notes-summary.md"},
      {doc("C:\\Users\\me\\plan.xlsx"), "md", "plan-summary.md"},
      {doc("a<b>:c|d?e*\"f\x01.pdf"), "md", "a_b__c_d_e__f_-summary.md"},
      {doc("茶经.epub"), "md", "茶经-summary.md"},
      {doc(long_stem + ".pdf"), "md", std::string(199, 'a') + "-summary.md"},
      {doc("..."), "md", "summary.md"},
      {doc("   "), "json", "summary.json"},
      {std::nullopt, "markdown", "summary.md"},
  };
  for (const auto& [d, format, want] : cases) {
    EXPECT_EQ(summaryExportFileName(d, format), want) << (d ? d->FileName : "(pasted)");
  }
}

TEST_F(SummaryExportFile, ThePanelGetsTheContentToDownloadAndNothingIsWritten) {
  shell::ServiceRegistry registry;
  // The null service is enough here, unlike for ExportSummary: the content is rendered from the
  // request alone and goes back in the reply.
  ASSERT_TRUE(registry.Register(NewSummaryExportPanelService(std::make_shared<SummaryExportService>(nullptr))));
  // The request still carries a path, as one for ExportSummary would, and the check further down
  // proves that it is ignored.
  const std::string target = (dir_ / "never.md");
  nlohmann::json req = {{"format", "md"},
                        {"path", target},
                        {"locale", "en-US"},
                        {"result", {{"one_liner", "Tea is steamed."}, {"style", "general"}}},
                        {"docInfo", {{"file_name", "tea.pdf"}, {"page_count", 2}}}};
  auto md = registry.Call(base::Context(), "SummaryExportService", "ExportSummaryContent", nlohmann::json::array({req}));
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ((*md)["file_name"], "tea-summary.md");
  EXPECT_EQ((*md)["mime_type"], "text/markdown");
  // The same records built by hand give the expected text, so a field lost while the JSON was
  // decoded would show as a difference.
  SummaryResponse one;
  one.OneLiner = "Tea is steamed.";
  one.Style = "general";
  DocInfo tea;
  tea.FileName = "tea.pdf";
  tea.PageCount = 2;
  EXPECT_EQ((*md)["content"], RenderSummaryMarkdown(tea, "en-US", one));
  EXPECT_FALSE(std::filesystem::exists(target));

  req["format"] = "json";
  auto js = registry.Call(base::Context(), "SummaryExportService", "ExportSummaryContent", nlohmann::json::array({req}));
  ASSERT_TRUE(js) << js.error().message();
  EXPECT_EQ((*js)["file_name"], "tea-summary.json");
  EXPECT_EQ((*js)["mime_type"], "application/json");
  // With exceptions turned off, bad JSON gives a discarded value that is not an object, so the
  // assertion below fails with the content printed instead of the test ending in a throw.
  auto parsed = nlohmann::json::parse((*js)["content"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << (*js)["content"];
  EXPECT_EQ(parsed["docInfo"]["file_name"], "tea.pdf");
  EXPECT_EQ(parsed["locale"], "en-US");

  // The format is refused with the same words as when a file is written, so the panel needs to
  // handle one message only.
  req["format"] = "yaml";
  auto refused = registry.Call(base::Context(), "SummaryExportService", "ExportSummaryContent", nlohmann::json::array({req}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported summary export format: yaml");
}

}  // namespace
}  // namespace brindell::service::summary
