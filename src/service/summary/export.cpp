/*
 * Renders a summary, with the record of its document when there is one, as Markdown or indented
 * JSON. A request decoded by from_json takes one of two roads: ExportSummary checks and cleans the
 * path before it renders and writes, while RenderSummaryExportFile derives a file name and returns
 * the text. Both check the format first, so that a bad one is reported as the client's fault, and
 * both render through RenderSummaryExport. The locale picks one of two constant label tables, the
 * only state shared between calls.
 */
#include "service/summary/export.h"

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/text.h"
#include "service/summary/service.h"
#include "service/summary/words.h"
#include "shell/bridge/binding.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

namespace brindell::service::summary {

namespace {

// Designated initialisers must follow the order in which summaryExportLabels declares its fields,
// so a new label goes in the same place there and in both tables. PageFormat needs its "{}": here
// page 3 reads "第3页".
const summaryExportLabels kChineseLabels{
    .PastedText = "粘贴文本",
    .Metadata = "元信息",
    .Source = "来源",
    .Style = "摘要风格",
    .Model = "模型",
    .SummaryElapsed = "总结耗时",
    .Pages = "页数",
    .Characters = "字数",
    .ParseElapsed = "解析耗时",
    .OCRDone = "已完成",
    .OCRNative = "原生文本",
    .DocumentCache = "文档缓存",
    .CacheHit = "命中",
    .OneLiner = "一句话总结",
    .Detailed = "详细摘要",
    .Untitled = "未命名",
    .Outline = "目录",
    .Keywords = "关键词",
    .Citations = "引用来源",
    .NoPage = "无页码",
    .NoOneLiner = std::string(summaryWordsFor("zh").NoOneLiner),
    .WholeDocument = std::string(summaryWordsFor("zh").WholeDocument),
    .PageFormat = "第{}页",
};

// Also the table for a blank or unrecognised locale. Page 3 reads "P3".
const summaryExportLabels kEnglishLabels{
    .PastedText = "Pasted text",
    .Metadata = "Metadata",
    .Source = "Source",
    .Style = "Style",
    .Model = "Model",
    .SummaryElapsed = "Summary elapsed",
    .Pages = "Pages",
    .Characters = "Characters",
    .ParseElapsed = "Parse elapsed",
    .OCRDone = "done",
    .OCRNative = "native text",
    .DocumentCache = "Document cache",
    .CacheHit = "hit",
    .OneLiner = "One-line Summary",
    .Detailed = "Detailed Summary",
    .Untitled = "Untitled",
    .Outline = "Outline",
    .Keywords = "Keywords",
    .Citations = "Citations",
    .NoPage = "no page",
    .NoOneLiner = std::string(summaryWordsFor("en").NoOneLiner),
    .WholeDocument = std::string(summaryWordsFor("en").WholeDocument),
    .PageFormat = "P{}",
};

// Returns an owned string, so the result may outlive the text that s views.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The texts the service wrote into result, in the words of labels: a summary
// made for a page in another language, or stored by an earlier run, reads in
// the export's language. What the model wrote is left as it is.
SummaryResponse inExportWords(SummaryResponse result, const summaryExportLabels& labels) {
  // result is a by-value copy, so the caller's record keeps its stored wording. Only texts that
  // words.h recognises as the service's own are swapped.
  if (isFixedOneLiner(result.OneLiner)) result.OneLiner = labels.NoOneLiner;
  for (DetailedSection& section : result.Detailed) {
    if (isWholeDocumentTitle(section.Heading)) section.Heading = labels.WholeDocument;
  }
  return result;
}

}  // namespace

void from_json(const base::Json& j, SummaryExportRequest& v) {
  // Starting from a fresh value keeps fields of an earlier request from surviving in a reused v,
  // also when j is not an object.
  v = SummaryExportRequest{};
  if (!j.is_object()) return;
  v.Format = base::GetString(j, "format").value_or("");
  v.Path = base::GetString(j, "path").value_or("");
  v.Locale = base::GetString(j, "locale").value_or("");
  if (const base::Json* result = base::FindField(j, "result"); result != nullptr && result->is_object()) {
    from_json(*result, v.Result);
  }
  // DocInfo is created only for a JSON object. A missing or null "docInfo" leaves it absent, which
  // the renderers take as pasted text.
  if (const base::Json* doc = base::FindField(j, "docInfo"); doc != nullptr && doc->is_object()) {
    from_json(*doc, v.DocInfo.emplace());
  }
}

void to_json(base::OrderedJson& j, const SummaryExportResult& v) {
  j = base::OrderedJson{{"path", v.Path}, {"bytes", v.Bytes}};
}

void to_json(base::OrderedJson& j, const SummaryExportFile& v) {
  j = base::OrderedJson{{"file_name", v.FileName}, {"mime_type", v.MimeType}, {"content", v.Content}};
}

// The directory part goes first, then the extension, then reserved characters: "docs/Q1: plan.pdf"
// becomes "Q1: plan.pdf", "Q1: plan", "Q1_ plan" and at last "Q1_ plan-summary.md". Any format
// other than JSON gets ".md", so a caller has to reject unsupported ones itself.
std::string summaryExportFileName(const std::optional<DocInfo>& doc, std::string_view format) {
  // Room for the suffix within the 255 bytes a file name may take.
  constexpr std::size_t kMaxStem = 200;
  const std::string_view ext = normalizeSummaryExportFormat(format) == kSummaryExportJSON ? ".json" : ".md";
  std::string name = doc ? trimmed(doc->FileName) : "";
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  // Only the last extension goes: "a.tar.gz" leaves "a.tar". A dot at the very start is part of
  // the name, so ".env" stays whole.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  std::string stem;
  // The byte must be unsigned: where char is signed, the bytes of a Chinese name would be
  // negative, fall below 0x20 and turn into "_".
  for (unsigned char c : name) {
    const bool control = c < 0x20 || c == 0x7f;
    const bool reserved = std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos;
    stem.push_back(control || reserved ? '_' : static_cast<char>(c));
  }
  if (stem.size() > kMaxStem) {
    // stem[cut] is the first byte dropped. While it is a UTF-8 continuation byte, the cut would
    // split a character, so it moves back to the lead byte. With 67 three-byte characters (201
    // bytes), byte 200 ends the last one; cut moves to 198 and 66 whole characters stay.
    std::size_t cut = kMaxStem;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  // Nothing usable is left for pasted text, a blank name or one made of dots, such as "...".
  if (base::IsBlank(stem) || stem.find_first_not_of('.') == std::string::npos) return fmt::format("summary{}", ext);
  return fmt::format("{}-summary{}", stem, ext);
}

base::Result<SummaryExportFile> RenderSummaryExportFile(const SummaryExportRequest& req, const base::Time& at) {
  const std::string format = normalizeSummaryExportFormat(req.Format);
  if (format.empty()) {
    return tl::unexpected(
        base::AsClientFault(base::Error(fmt::format("unsupported summary export format: {}", req.Format))));
  }
  // format is already normalised here, and normalising it again inside gives the same value.
  auto content = RenderSummaryExport(req.DocInfo, format, at, req.Locale, req.Result);
  if (!content) return tl::unexpected(content.error());
  return SummaryExportFile{.FileName = summaryExportFileName(req.DocInfo, format),
                           .MimeType = format == kSummaryExportJSON ? "application/json" : "text/markdown",
                           .Content = std::move(*content)};
}

// PageFormat is known only at run time, hence fmt::runtime: the compiler does not check it, and a
// malformed pattern would throw when a page is rendered.
std::string summaryExportLabels::Page(int page) const { return fmt::format(fmt::runtime(PageFormat), page); }

bool isChineseSummaryExportLocale(std::string_view locale) {
  return base::HasPrefix(base::ToLower(base::TrimSpace(locale)), "zh");
}

const summaryExportLabels& summaryExportLabelsFor(std::string_view locale) {
  return isChineseSummaryExportLocale(locale) ? kChineseLabels : kEnglishLabels;
}

// A blank locale stays blank, so that the JSON export can leave it out, although
// summaryExportLabelsFor gives the English labels for it.
std::string normalizeSummaryExportLocale(std::string_view locale) {
  if (base::IsBlank(locale)) return "";
  return isChineseSummaryExportLocale(locale) ? "zh-CN" : "en-US";
}

// Callers compare the result exactly with the two constants, so each accepted spelling has to end
// as one of them: " MD " becomes "markdown".
std::string normalizeSummaryExportFormat(std::string_view format) {
  const std::string f = base::ToLower(base::TrimSpace(format));
  if (f == kSummaryExportJSON) return std::string(kSummaryExportJSON);
  if (f == kSummaryExportMarkdown || f == "md") return std::string(kSummaryExportMarkdown);
  return "";
}

// 999 gives "999 ms", 1000 gives "1.00 s" and 1234 gives "1.23 s".
std::string formatSummaryExportMs(std::int64_t ms) {
  if (ms <= 0) return "0 ms";
  if (ms < 1000) return fmt::format("{} ms", ms);
  return fmt::format("{:.2f} s", static_cast<double>(ms) / 1000.0);
}

std::string firstNonEmpty(const std::vector<std::string_view>& values) {
  for (std::string_view v : values) {
    if (!base::IsBlank(v)) return trimmed(v);
  }
  return "";
}

// Works on the text alone and never looks at the disk, so symbolic links are not followed.
// "/a/./b//../c/" keeps a and b, drops b at "..", then keeps c: "/a/c".
std::string cleanLocalPath(std::string_view path) {
  if (path.empty()) return "";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  // The bound is inclusive, so a trailing "/" yields one last empty element, which is skipped.
  // After the last element pos is size + 1, which ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." cannot be cancelled by another: "../.." stays as it is. At the root, ".." has
      // nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A relative path whose elements cancel out, such as "a/..", means the current directory.
  return out.empty() ? "." : out;
}

std::string RenderSummaryMarkdown(const std::optional<DocInfo>& doc, std::string_view locale,
                                  const SummaryResponse& stored) {
  const summaryExportLabels& l = summaryExportLabelsFor(locale);
  const SummaryResponse result = inExportWords(stored, l);
  // Each entry is one line or a block of text, and "" makes the blank line that sets Markdown
  // blocks apart. Neighbouring sections may both add one; the trim at the end removes those left
  // over after the last section.
  std::vector<std::string> lines;
  auto add = [&lines](std::string line) { lines.push_back(std::move(line)); };
  auto heading = [&add](std::string_view level, std::string_view text) {
    add("");
    add(fmt::format("{} {}", level, text));
    add("");
  };

  // A document without a name takes the pasted-text title too, but its page, character and parse
  // lines still follow below.
  const std::string title = doc && !base::IsBlank(doc->FileName) ? trimmed(doc->FileName) : l.PastedText;
  add("# " + title);
  add("");
  add("## " + l.Metadata);
  add("");
  add(fmt::format("- {}: {}", l.Source, title));
  add(fmt::format("- {}: {}", l.Style, result.Style));
  add(fmt::format("- {}: {}", l.Model, firstNonEmpty({result.ModelName, "-"})));
  add(fmt::format("- {}: {}", l.SummaryElapsed, formatSummaryExportMs(result.ElapsedMs)));
  if (doc) {
    if (doc->PageCount > 0) add(fmt::format("- {}: {}", l.Pages, doc->PageCount));
    add(fmt::format("- {}: {}", l.Characters, doc->CharCount));
    add(fmt::format("- {}: {}", l.ParseElapsed, formatSummaryExportMs(doc->ParseMs)));
    add("- OCR: " + (doc->OCRDone ? l.OCRDone : l.OCRNative));
    if (doc->CacheHit) add(fmt::format("- {}: {}", l.DocumentCache, l.CacheHit));
  }

  heading("##", l.OneLiner);
  add(base::IsBlank(result.OneLiner) ? l.NoOneLiner : trimmed(result.OneLiner));

  if (!result.Tldr.empty()) {
    heading("##", "TL;DR");
    for (const std::string& item : result.Tldr) {
      if (!base::IsBlank(item)) add("- " + trimmed(item));
    }
  }

  if (!result.Detailed.empty()) {
    heading("##", l.Detailed);
    for (const DetailedSection& section : result.Detailed) {
      add("### " + firstNonEmpty({section.Heading, l.Untitled}));
      add("");
      if (!base::IsBlank(section.Body)) {
        add(trimmed(section.Body));
        add("");
      }
      if (!section.Citations.empty()) {
        std::vector<std::string> refs;
        // The same "[n]" marks stand in the citation list at the end, so a reader can match a
        // section to its sources.
        for (const Citation& c : section.Citations) refs.push_back(fmt::format("[{}]", c.Index));
        add(base::Join(refs, " "));
        add("");
      }
    }
  }

  if (!result.Outline.empty()) {
    heading("##", l.Outline);
    for (const OutlineItem& item : result.Outline) {
      if (base::IsBlank(item.Title)) continue;
      std::string line = "- " + trimmed(item.Title);
      // Page numbers count from 1; 0 or less means that no page is known.
      if (item.Page > 0) line += fmt::format(" ({})", l.Page(item.Page));
      add(std::move(line));
    }
  }

  // Collected before the heading is written, so keywords that are all blank leave no empty
  // section.
  std::vector<std::string> terms;
  for (const Keyword& k : result.Keywords) {
    if (!base::IsBlank(k.Term)) terms.push_back(trimmed(k.Term));
  }
  if (!terms.empty()) {
    heading("##", l.Keywords);
    add(base::Join(terms, ", "));
  }

  if (!result.Citations.empty()) {
    heading("##", l.Citations);
    for (const Citation& c : result.Citations) {
      const std::string page = c.Page > 0 ? l.Page(c.Page) : l.NoPage;
      const std::string snippet = base::IsBlank(c.Snippet) ? "" : " - " + trimmed(c.Snippet);
      add(fmt::format("- [{}] {}{}", c.Index, page, snippet));
    }
  }

  return trimmed(base::Join(lines, "\n")) + "\n";
}

base::Result<std::string> RenderSummaryExport(const std::optional<DocInfo>& doc, std::string_view format,
                                              const base::Time& at, std::string_view locale,
                                              const SummaryResponse& result) {
  // Normalised here as well because this function is public and may be given the format as the
  // user typed it.
  const std::string normalized = normalizeSummaryExportFormat(format);
  if (normalized == kSummaryExportMarkdown) return RenderSummaryMarkdown(doc, locale, result);
  if (normalized != kSummaryExportJSON) return base::Err("unsupported summary export format: {}", format);
  // The shared encoder writes what the panel reads back elsewhere: "<", ">"
  // and "&" escaped, the time with its nanoseconds in UTC.
  base::OrderedJson payload;
  payload["exported_at"] = at.UTC().FormatRFC3339Nano();
  if (std::string l = normalizeSummaryExportLocale(locale); !l.empty()) payload["locale"] = l;
  // Without a locale the records go out exactly as they came.
  payload["result"] = base::IsBlank(locale) ? result : inExportWords(result, summaryExportLabelsFor(locale));
  // The key is present for pasted text too, with null as its value.
  payload["docInfo"] = doc ? base::OrderedJson(*doc) : base::OrderedJson(nullptr);
  return base::EncodeJSON(payload, {.indent = 2}) + "\n";
}

base::Result<SummaryExportResult> SummaryService::ExportSummary(const SummaryExportRequest& req) const {
  const std::string format = normalizeSummaryExportFormat(req.Format);
  if (format.empty()) {
    return tl::unexpected(base::AsClientFault(base::Error(fmt::format("unsupported summary export format: {}", req.Format))));
  }
  // raw views req.Path, which outlives this call; cleanLocalPath then makes an owned string.
  const std::string_view raw = base::TrimSpace(req.Path);
  if (raw.empty()) return tl::unexpected(base::AsClientFault(base::Error("export path is required")));
  const std::string path = cleanLocalPath(raw);
  // Cleaning keeps a leading "/" and returns at least "." for text that is not empty, so front()
  // has a character to read and tells absolute from relative.
  if (path.front() != '/') return tl::unexpected(base::AsClientFault(base::Error("export path must be absolute")));
  std::error_code ec;
  // The error_code overload does not throw. A target that does not exist yet gives false and the
  // export goes on.
  if (std::filesystem::is_directory(path, ec)) return base::Err("export path points to a directory");

  auto content = RenderSummaryExport(req.DocInfo, format, base::Time::Now(), req.Locale, req.Result);
  if (!content) return tl::unexpected(content.error());
  // Relies on the cleaned path having no trailing "/": parent_path of "/a/b/" would be "/a/b", and
  // the target itself would be made a directory.
  if (auto made = base::MakeDirs(std::filesystem::path(path).parent_path(), 0755); !made) {
    return base::WrapErr(made.error(), "create export directory: {}");
  }
  // Written beside the target and renamed over it, so that a failed write
  // never damages a file being replaced.
  if (auto written = base::WriteFileAtomic(path, *content, 0644); !written) {
    return base::WrapErr(written.error(), "write summary export: {}");
  }
  // Counts UTF-8 bytes, not characters: "第3页" adds 7.
  return SummaryExportResult{.Path = path, .Bytes = static_cast<std::int64_t>(content->size())};
}

base::Result<SummaryExportResult> SummaryExportService::ExportSummary(const base::Context&,
                                                                      const SummaryExportRequest& req) {
  if (!service_) return base::Err("summary service unavailable");
  return service_->ExportSummary(req);
}

// Does not touch service_, so a download works where ExportSummary would fail for lack of a
// summary service.
base::Result<SummaryExportFile> SummaryExportService::ExportSummaryContent(const base::Context&,
                                                                           const SummaryExportRequest& req) {
  return RenderSummaryExportFile(req, base::Time::Now());
}

// Both bindings share one svc. Only the last may move it, since a moved-from pointer would leave a
// later binding without its object.
std::shared_ptr<shell::FrontendService> NewSummaryExportPanelService(std::shared_ptr<SummaryExportService> svc) {
  auto fs = std::make_shared<shell::FrontendService>("SummaryExportService");
  shell::Bind(*fs, "ExportSummary", svc, &SummaryExportService::ExportSummary);
  shell::Bind(*fs, "ExportSummaryContent", std::move(svc), &SummaryExportService::ExportSummaryContent);
  return fs;
}

}  // namespace brindell::service::summary
