#include "service/work/artifact/artifact_intent.h"

#include "base/text/text.h"

#include <re2/re2.h>

#include <vector>

namespace brindell::service::work {

namespace {

// The user's text is outside input: RE2 matches in linear time and reads
// UTF-8, so the CJK verbs are whole characters and case folding leaves them be.
const RE2& ActionPattern() {
  static const RE2 re("(?i)(写|生成|创建|制作|输出|导出|保存|实现|开发|create|generate|write|build|make|export|save)");
  return re;
}

// The longer of two extensions that share a beginning comes first ("jsx"
// before "js"), so "app.jsx" is named whole instead of cut to "app.js".
const RE2& FileNamePattern() {
  static const RE2 re(
      R"((?i)([a-z0-9_-]+\.(?:html?|md|markdown|json|ya?ml|csv|txt|pdf|jsx|js|tsx|ts|py|go|rs|java|css|sql|ps1)))");
  return re;
}

struct KeywordRow {
  std::string_view ext;
  std::vector<std::string_view> keywords;
};

// Asked in order; the first row with a hit decides.
const std::vector<KeywordRow>& KeywordRows() {
  static const std::vector<KeywordRow> rows = {
      {"html", {"html", "网页", "网站", "web page", "website"}},
      {"md", {"markdown", "报告", "文档", "方案", "总结", "report", "document"}},
      {"json", {"json"}},
      {"yaml", {"yaml", "yml"}},
      {"csv", {"csv", "表格"}},
      {"pdf", {"pdf"}},
      {"txt", {"代码", "脚本", "程序", "文件", "code", "script", "program", "file"}},
  };
  return rows;
}

}  // namespace

std::string inferWorkArtifactExtension(std::string_view text) {
  const std::string lower = base::ToLower(text);
  for (const KeywordRow& row : KeywordRows()) {
    for (std::string_view keyword : row.keywords) {
      if (base::Contains(lower, keyword)) return std::string(row.ext);
    }
  }
  return "";
}

workArtifactIntent inferWorkArtifactIntentText(std::string_view text) {
  workArtifactIntent intent;
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return intent;
  const re2::StringPiece in(trimmed.data(), trimmed.size());
  if (!RE2::PartialMatch(in, ActionPattern())) return intent;
  std::string name;
  if (RE2::PartialMatch(in, FileNamePattern(), &name)) {
    intent.name = name;
    intent.ext = base::ToLowerASCII(name.substr(name.rfind('.') + 1));
  } else {
    intent.ext = inferWorkArtifactExtension(trimmed);
  }
  intent.expected = !intent.ext.empty();
  return intent;
}

workArtifactIntent InferWorkArtifactIntent(const agent::model::Message& message) {
  std::string text = message.content;
  for (const auto& part : message.content_parts) {
    if (part.type != agent::model::kPartText || !part.text || part.text->empty()) continue;
    if (!text.empty()) text += '\n';
    text += *part.text;
  }
  return inferWorkArtifactIntentText(text);
}

}  // namespace brindell::service::work
