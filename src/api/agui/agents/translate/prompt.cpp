/*
 * Turns the pass-through options of a run into the instruction given to the translation model.
 * configFromRuntimeState reads them through readString and readBool, which replace unusable
 * entries with defaults instead of failing, and then derives a language code where none was sent.
 * renderSystemPrompt picks an opening sentence by those codes and adds further lines in a fixed
 * order. The functions share no changing state, so they can run at the same time for different
 * runs.
 */
#include "api/agui/agents/translate/translate.h"

#include "base/text/text.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <map>

namespace brindell::api::agui::agents::translate {

namespace {

// Returns a pointer into object, valid only while object lives and is not changed. Null stands for
// both a missing key and a value that is no object.
const base::Json* Member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A flag option: the entry when it is a boolean, else fallback ("false" as
// text leaves a flag at its default).
bool readBool(const base::Json& options, std::string_view key, bool fallback) {
  const base::Json* v = Member(options, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

}  // namespace

std::string readString(const base::Json& options, std::string_view key, std::string_view fallback) {
  const base::Json* v = Member(options, key);
  if (v == nullptr || v->is_null()) return std::string(fallback);
  if (v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    // Blankness decides about the default, but text that is kept is not trimmed: "  padded  "
    // comes back with its spaces.
    return base::IsBlank(text) ? std::string(fallback) : text;
  }
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // All numbers are printed by way of double, so 42 gives "42" and 1000000.0 gives "1e+06".
  if (v->is_number()) return base::FormatFloat(v->get<double>());
  return base::EncodeJSON(*v, {.escape_html = false});
}

std::string normalizeLanguageCode(std::string_view text) {
  // Keys must be written in lower case, since the text is lower-cased before the lookup; a key
  // with capitals would never match.
  static const std::map<std::string, std::string, std::less<>> kCodes = {
      {"zh-cn", "zh"},     {"chinese", "zh"},   {"中文", "zh"},   {"简体中文", "zh"},
      {"zh-hant", "zh-hant"}, {"繁体中文", "zh-hant"},
      {"english", "en"},   {"英文", "en"},      {"英语", "en"},
      {"japanese", "ja"},  {"日文", "ja"},      {"日语", "ja"},
      {"french", "fr"},    {"法文", "fr"},      {"法语", "fr"},
      {"german", "de"},    {"德文", "de"},      {"德语", "de"},
      {"korean", "ko"},    {"韩文", "ko"},      {"韩语", "ko"},
      {"粤语", "yue"},
      {"auto-detect", "auto"}, {"自动识别", "auto"},
  };
  std::string key = base::ToLower(base::TrimSpace(text));
  auto it = kCodes.find(key);
  return it == kCodes.end() ? key : it->second;
}

// Knows codes, not names: "chinese" is false here until normalizeLanguageCode has turned it into
// "zh".
bool isChineseLanguageCode(std::string_view code) {
  std::string c = base::ToLower(base::TrimSpace(code));
  return c == "zh" || c == "yue" || c == "zh-cn" || c == "zh-hant";
}

bool config::useZhTemplate() const {
  return isChineseLanguageCode(source_language_code) || isChineseLanguageCode(target_language_code);
}

config configFromRuntimeState(const agent::session::StateMap& state) {
  // Static, because pass below is a reference that may refer to it for the rest of the function.
  static const base::Json kNone = base::Json::object();
  auto it = state.find(std::string(kRunStatePassThrough));
  const base::Json& pass = it != state.end() && it->second.is_object() ? it->second : kNone;

  config c;
  c.source_language = readString(pass, kPassSourceLanguage, kDefaultSourceLanguage);
  // A missing or blank source code becomes "auto", whatever the source name says. A source name
  // "中文" on its own therefore does not select the Chinese template.
  c.source_language_code = base::ToLower(readString(pass, kPassSourceLanguageCode, kDefaultSourceLanguageCode));
  c.target_language = readString(pass, kPassTargetLanguage, kDefaultTargetLanguage);
  // The empty default marks the code as not sent, so that it is derived from the name further
  // down: "粤语" gives "yue". A code that was sent is lower-cased only, and "ZH-CN" stays "zh-cn".
  c.target_language_code = base::ToLower(readString(pass, kPassTargetLanguageCode, ""));
  c.glossary_enabled = readBool(pass, kPassGlossaryEnabled, false);
  c.realtime_enabled = readBool(pass, kPassRealtimeEnabled, true);
  c.auto_segment_enabled = readBool(pass, kPassAutoSegmentEnabled, true);
  c.bilingual_compare_enabled = readBool(pass, kPassBilingualCompareEnabled, false);
  c.notes = base::TrimmedCopy(readString(pass, kPassNotes, ""));
  if (c.target_language_code.empty()) c.target_language_code = normalizeLanguageCode(c.target_language);
  if (c.source_language_code.empty()) c.source_language_code = normalizeLanguageCode(c.source_language);
  return c;
}

std::string renderSystemPrompt(const config& c) {
  std::vector<std::string> lines;
  // The name is preferred, then the code, then the default name, so the sentence has a target even
  // for a config filled in by hand with a blank name.
  std::string target = !base::IsBlank(c.target_language)  ? c.target_language
                       : !c.target_language_code.empty() ? c.target_language_code
                                                         : std::string(kDefaultTargetLanguage);
  lines.push_back(c.useZhTemplate() ? fmt::format("将下面的文本翻译成{}，不要额外解释。", target)
                                    : fmt::format("将以下段落翻译成{}，不要额外解释。", target));
  // The code decides whether the source is named at all, even though the line prefers to print the
  // name. With the code "auto" there is no such line.
  if (!c.source_language_code.empty() && c.source_language_code != kDefaultSourceLanguageCode) {
    lines.push_back(fmt::format("源语言是{}。", !base::IsBlank(c.source_language) ? c.source_language
                                                                               : c.source_language_code));
  }
  lines.push_back(c.bilingual_compare_enabled ? "输出时保留原文与译文，并按段落或句子对齐。" : "只输出最终译文。");
  if (c.auto_segment_enabled) lines.push_back("按语义自然分段，避免整段堆叠。");
  if (c.glossary_enabled) lines.push_back("保持关键术语和专有名词前后一致。");
  // The notes are appended as plain text, not used as a format string, so braces in them stay as
  // they are.
  if (!c.notes.empty()) lines.push_back("补充要求：" + c.notes);
  if (c.realtime_enabled) lines.push_back("优先快速返回可直接使用的译文。");
  return base::Join(lines, "\n");
}

}  // namespace brindell::api::agui::agents::translate
