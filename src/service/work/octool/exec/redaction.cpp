// The output redactor. Its line and inline forms are matched by small
// hand-written scanners: a backtracking regex engine recurses per character
// and overflows the stack on a megabyte-long line.
#include "service/work/octool/exec/redaction.h"

#include "base/text/text.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace brindell::service::work::octool {

namespace {

constexpr std::array<std::string_view, 7> kSensitiveWords = {"TOKEN",  "SECRET",     "PASSWORD",   "PASSWD",
                                                             "API_KEY", "ACCESS_KEY", "PRIVATE_KEY"};

// The regex class \s: space, tab, line feed, form feed, carriage return.
bool IsRxSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

std::size_t SkipRxSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsRxSpace(s[i])) ++i;
  return i;
}

// The end of a name starting at i, or npos when none starts there.
std::size_t NameEnd(std::string_view s, std::size_t i) {
  if (i >= s.size() || !IsNameStart(s[i])) return std::string_view::npos;
  ++i;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return i;
}

// One line cut into the parts a redacted line keeps.
struct KeyValueLine {
  std::string_view prefix, name, separator, value;
};

// "[export |declare -x ]NAME = value" after optional white space.
std::optional<KeyValueLine> ParseAssignmentLine(std::string_view line) {
  const std::size_t start = SkipRxSpace(line, 0);
  auto tail_from = [&](std::size_t prefix_end) -> std::optional<KeyValueLine> {
    std::size_t name_end = NameEnd(line, prefix_end);
    if (name_end == std::string_view::npos) return std::nullopt;
    std::size_t eq = SkipRxSpace(line, name_end);
    if (eq >= line.size() || line[eq] != '=') return std::nullopt;
    std::size_t value_at = SkipRxSpace(line, eq + 1);
    return KeyValueLine{line.substr(start, prefix_end - start), line.substr(prefix_end, name_end - prefix_end),
                        line.substr(name_end, value_at - name_end), line.substr(value_at)};
  };
  for (std::string_view word : {std::string_view("export"), std::string_view("declare -x")}) {
    if (line.compare(start, word.size(), word) != 0) continue;
    std::size_t after = start + word.size();
    if (after < line.size() && IsRxSpace(line[after])) {
      if (auto parsed = tail_from(SkipRxSpace(line, after))) return parsed;
    }
  }
  return tail_from(start);
}

// "[{|"|'] NAME["|'] : value" after optional white space.
std::optional<KeyValueLine> ParseColonLine(std::string_view line) {
  const std::size_t start = SkipRxSpace(line, 0);
  auto tail_from = [&](std::size_t prefix_end) -> std::optional<KeyValueLine> {
    std::size_t name_end = NameEnd(line, prefix_end);
    if (name_end == std::string_view::npos) return std::nullopt;
    std::size_t at = name_end;
    if (at < line.size() && (line[at] == '"' || line[at] == '\'')) ++at;
    at = SkipRxSpace(line, at);
    if (at >= line.size() || line[at] != ':') return std::nullopt;
    std::size_t value_at = SkipRxSpace(line, at + 1);
    return KeyValueLine{line.substr(start, prefix_end - start), line.substr(prefix_end, name_end - prefix_end),
                        line.substr(name_end, value_at - name_end), line.substr(value_at)};
  };
  if (start < line.size() && (line[start] == '{' || line[start] == '"' || line[start] == '\'')) {
    if (auto parsed = tail_from(SkipRxSpace(line, start + 1))) return parsed;
  }
  return tail_from(start);
}

std::string redactedStructuredValue(std::string_view value) {
  std::size_t end = value.size();
  while (end > 0 && (value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
  std::string_view tail = value.substr(end);
  std::string_view rest = value.substr(0, end);
  bool comma = false;
  if (base::HasSuffix(rest, ",")) {
    rest = base::TrimSpace(rest.substr(0, rest.size() - 1));
    comma = true;
  }
  std::string out;
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
    out = "\"[REDACTED]\"";
  } else if (rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'') {
    out = "'[REDACTED]'";
  } else {
    out = "[REDACTED]";
  }
  if (comma) out += ',';
  out.append(tail);
  return out;
}

std::optional<std::string> RedactedKeyValueLine(std::string_view line) {
  auto parsed = ParseAssignmentLine(line);
  if (!parsed || !isSensitiveEnvName(parsed->name)) parsed = ParseColonLine(line);
  if (!parsed || !isSensitiveEnvName(parsed->name)) return std::nullopt;
  std::string out;
  out.append(parsed->prefix).append(parsed->name).append(parsed->separator);
  out += redactedStructuredValue(parsed->value);
  return out;
}

// The line's own assignment, or one behind the "path:" or "path:line:" that
// grep and its kin put in front of a file's line.
std::string redactSensitiveKeyValueLine(std::string_view line) {
  if (auto out = RedactedKeyValueLine(line)) return *out;
  std::size_t at = 0;
  for (int prefixes = 0; prefixes < 2; ++prefixes) {
    at = line.find(':', at);
    if (at == std::string_view::npos) break;
    ++at;
    if (auto out = RedactedKeyValueLine(line.substr(at))) return std::string(line.substr(0, at)) + *out;
  }
  return std::string(line);
}

// An environment value that is plainly a setting, not a secret.
bool IsPlainSetting(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  if (v == "true" || v == "false" || v == "yes" || v == "no" || v == "on" || v == "off") return true;
  return !v.empty() && v.size() <= 5 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsInlineBoundary(char c) { return IsRxSpace(c) || c == ';' || c == '|' || c == '&'; }

// The end of an inline value starting at i: a double- or single-quoted text,
// or a run of characters that are neither white space nor ; | &.
std::size_t InlineValueEnd(std::string_view s, std::size_t i) {
  if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
    auto close = s.find(s[i], i + 1);
    if (close != std::string_view::npos) return close + 1;
  }
  std::size_t end = i;
  while (end < s.size() && !IsInlineBoundary(s[end])) ++end;
  return end == i ? std::string_view::npos : end;
}

struct InlineAssignment {
  std::string_view name, value;
  std::size_t end = 0;
};

// "[export ]NAME=value" starting at i ("export" in any letter case).
std::optional<InlineAssignment> ParseInlineAssignment(std::string_view s, std::size_t i) {
  auto from = [&](std::size_t at) -> std::optional<InlineAssignment> {
    std::size_t name_end = NameEnd(s, at);
    if (name_end == std::string_view::npos || name_end >= s.size() || s[name_end] != '=') return std::nullopt;
    std::size_t value_end = InlineValueEnd(s, name_end + 1);
    if (value_end == std::string_view::npos) return std::nullopt;
    return InlineAssignment{s.substr(at, name_end - at), s.substr(name_end + 1, value_end - name_end - 1), value_end};
  };
  if (s.size() > i + 6 && base::EqualFoldASCII(s.substr(i, 6), "export") && IsRxSpace(s[i + 6])) {
    if (auto parsed = from(SkipRxSpace(s, i + 6))) return parsed;
  }
  return from(i);
}

// Every non-overlapping inline assignment of the command, in order.
std::vector<InlineAssignment> InlineAssignments(std::string_view command) {
  std::vector<InlineAssignment> out;
  std::size_t pos = 0;
  while (pos < command.size()) {
    std::optional<InlineAssignment> found;
    for (std::size_t s = pos; s < command.size() && !found; ++s) {
      if (s == 0) found = ParseInlineAssignment(command, 0);
      if (!found && IsInlineBoundary(command[s])) found = ParseInlineAssignment(command, s + 1);
    }
    if (!found) break;
    pos = found->end;
    out.push_back(*found);
  }
  return out;
}

// Replaces every occurrence of from in text, leaving text untouched (and
// uncopied) when there is none.
void ReplaceEvery(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (; at != std::string::npos; at = text.find(from, last)) {
    out.append(text, last, at - last);
    out.append(to);
    last = at + from.size();
  }
  out.append(text, last, std::string::npos);
  text = std::move(out);
}

}  // namespace

bool isSensitiveEnvName(std::string_view name) {
  std::string upper = base::ToUpperASCII(name);
  return std::any_of(kSensitiveWords.begin(), kSensitiveWords.end(),
                     [&](std::string_view w) { return upper.find(w) != std::string::npos; });
}

std::string redactSensitiveKeyValueLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    auto nl = text.find('\n');
    out += redactSensitiveKeyValueLine(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<sensitiveValue> knownSensitiveValues(const CommandRequest& request) {
  std::map<std::string, sensitiveValue> by_name;
  for (const auto& [name, value] : request.Env) {
    if (!isSensitiveEnvName(name) || base::IsBlank(value) || IsPlainSetting(value)) continue;
    std::string upper = base::ToUpperASCII(name);
    by_name[upper] = {upper, value, true};
  }
  for (const auto& a : InlineAssignments(request.Command)) {
    std::string upper = base::ToUpperASCII(a.name);
    if (!isSensitiveEnvName(upper)) continue;
    std::string_view v = base::TrimSpace(a.value);
    if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    if (v.empty()) continue;
    by_name[upper] = {upper, std::string(v), false};
  }
  std::vector<sensitiveValue> out;
  for (auto& [name, entry] : by_name) {
    if (entry.AllowShort || entry.Value.size() >= 6) out.push_back(std::move(entry));
  }
  // The map gave name order; longer values go first so a value containing a shorter one is replaced whole.
  std::stable_sort(out.begin(), out.end(),
                   [](const sensitiveValue& a, const sensitiveValue& b) { return a.Value.size() > b.Value.size(); });
  return out;
}

std::string redactCommandOutput(const CommandRequest& request, const std::string& output) {
  if (base::IsBlank(output)) return output;
  std::string text = redactSensitiveKeyValueLines(output);
  for (const auto& entry : knownSensitiveValues(request)) {
    if (entry.Value.empty()) continue;
    ReplaceEvery(text, entry.Value, "[REDACTED:" + base::ToUpperASCII(base::TrimSpace(entry.Name)) + "]");
  }
  return text;
}

}  // namespace brindell::service::work::octool

namespace brindell::service::work::octool {

OutputRedactor NewCommandOutputRedactor(std::shared_ptr<const SecretValueSource> secrets) {
  return [secrets = std::move(secrets)](const CommandRequest& request, const std::string& output) {
    std::string text = redactCommandOutput(request, output);
    if (!secrets || base::IsBlank(text)) return text;
    std::vector<std::string> values = secrets->SecretValues();
    std::erase_if(values, [](const std::string& v) { return v.size() < kMinHeldSecretBytes; });
    // Longer first, so that a value containing a shorter one goes whole.
    std::sort(values.begin(), values.end(),
              [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (const auto& value : values) ReplaceEvery(text, value, "[REDACTED]");
    return text;
  };
}

}  // namespace brindell::service::work::octool
