/*
 * Pulls the spoken text out of output that mixes log lines and JSON, and separately puts text into
 * a plain one-line form. parseSherpaTextOutput goes from the last line to the first, handing each
 * to parseSherpaJSONTextLine, which finds a JSON value and passes it to extractSherpaJSONText.
 * Plain lines are read only when no line held JSON.
 */
#include "runtime/sherpa_onnx/output.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/text/text.h"

namespace brindell::runtime::sherpa_onnx {

namespace {

// One JSON value read from the start of text; what follows it is ignored.
std::optional<base::Json> ReadLeadingJSON(std::string_view text) {
  std::istringstream in{std::string(text)};
  base::Json value;
  try {
    in >> value;
  } catch (const base::Json::exception&) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> Lines(std::string_view output) {
  return base::Split(base::ReplaceAll(output, "\r\n", "\n"), "\n");
}

}  // namespace

std::string extractSherpaJSONText(const base::Json& value) {
  if (value.is_object()) {
    for (const char* key : {"text", "result", "transcript", "sentence"}) {
      auto it = value.find(key);
      if (it == value.end() || !it->is_string()) continue;
      std::string_view text = base::TrimSpace(it->get_ref<const std::string&>());
      // A blank value does not end the search: {"text": " ", "result": "hi"} gives "hi".
      if (!text.empty()) return std::string(text);
    }
    // Nested values are tried only when no direct key gave text, so a full text wins over its
    // parts.
    for (const char* key : {"segments", "results", "tokens"}) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      std::string text = extractSherpaJSONText(*it);
      if (!text.empty()) return text;
    }
    return "";
  }
  if (value.is_array()) {
    std::string joined;
    for (const auto& e : value) joined += extractSherpaJSONText(e);
    return std::string(base::TrimSpace(joined));
  }
  return "";
}

std::optional<std::string> parseSherpaJSONTextLine(std::string_view line) {
  std::vector<std::string_view> candidates = {line};
  // A log prefix may stand before the JSON: with INFO {"text":"hi"} the whole line fails to parse,
  // and the part from the brace gives "hi". Position 0 is skipped because the whole line already
  // covers it.
  for (char open : {'{', '['}) {
    std::size_t at = line.find(open);
    if (at != std::string_view::npos && at != 0) candidates.push_back(line.substr(at));
  }
  for (std::string_view c : candidates) {
    if (auto value = ReadLeadingJSON(c)) return extractSherpaJSONText(*value);
  }
  // nullopt means no JSON was found, while an empty string means JSON without text;
  // parseSherpaTextOutput relies on the difference.
  return std::nullopt;
}

bool looksLikeJSONTail(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return t.empty() || t == "{}" || t == "[]" || t == "[]}" || t == "null" || t == "}" || t == "]";
}

std::string parseSherpaTextOutput(std::string_view output) {
  const std::vector<std::string> lines = Lines(output);
  bool saw_json = false;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = base::TrimSpace(*it);
    if (line.empty()) continue;
    auto text = parseSherpaJSONTextLine(line);
    if (!text) continue;
    if (!text->empty()) return *text;
    saw_json = true;
  }
  // A tool that spoke JSON said nothing: its plain lines are log output.
  if (saw_json) return "";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = base::TrimSpace(*it);
    if (line.empty()) continue;
    std::size_t colon = line.rfind(':');
    // The part after the last colon is taken, so "text: hello" gives "hello"; a line ending in a
    // colon has no such part and is considered whole.
    if (colon != std::string_view::npos && colon + 1 < line.size()) {
      std::string_view after = base::TrimSpace(line.substr(colon + 1));
      if (!looksLikeJSONTail(after)) return std::string(after);
    }
    if (!looksLikeJSONTail(line)) return std::string(line);
  }
  return "";
}

std::string normalizeSherpaTTSText(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kReplace[] = {
      {"\r\n", " "},   {"\r", " "},     {"\n", " "},      {"欸", "诶"},     {"誒", "诶"},    {"\u2026", "."},
      {"\u2014", "-"}, {"\u2013", "-"}, {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"}, {"\u2019", "'"},
  };
  std::string replaced;
  replaced.reserve(text.size());
  // Entries are tried at each byte, and substr stops at the end of text, so a short tail cannot
  // match a longer entry.
  for (std::size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const auto& [from, to] : kReplace) {
      if (text.substr(i, from.size()) == from) {
        replaced += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) replaced += text[i++];
  }
  // Joining the fields folds runs of blanks and trims the ends: "a \r\n b" becomes "a b".
  std::string out;
  for (std::string_view field : base::Fields(replaced)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

}  // namespace brindell::runtime::sherpa_onnx
