/*
 * Turns a browser driver's JSON reply into plain text and tab records, and a finished Result back
 * into JSON. extractText first opens the reply with unwrapContent and joins its text items. A tab
 * listing then passes from parseTabs through parseTabLine to splitTitleURL, line by line, while
 * page text passes through wrapUntrustedText, which trims before it cuts with truncateString.
 * parseTargetID reads back the "tab-N" ids that parseTabLine builds. The functions share no
 * mutable state, so they can be called in any order.
 */
#include "service/work/browser/result.h"

#include "base/text/number.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

namespace brindell::service::work::browser {

namespace {

using base::Json;

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

bool startsWithHTTP(std::string_view s) { return base::HasPrefix(s, "http://") || base::HasPrefix(s, "https://"); }

}  // namespace

const std::vector<std::string>& supportedActions() {
  static const std::vector<std::string> actions{
      "status",   "start",   "stop",     "profiles", "tabs",         "open",   "focus",       "close",
      "snapshot", "screenshot", "navigate", "console", "cookies",     "storage", "pdf",         "download",
      "waitDownload", "upload", "dialog", "offline", "headers",      "credentials", "geolocation", "media",
      "timezone", "locale",  "device",   "act",
  };
  return actions;
}

Json toJSON(const Result& r) {
  Json j;
  // Assigned without a check. This also turns j from null into an object, so a default Result
  // gives {"action": ""} and not null.
  j["action"] = r.Action;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("profile", r.Profile);
  text("defaultProfile", r.DefaultProfile);
  text("driver", r.Driver);
  text("state", r.State);
  if (r.ToolCount != 0) j["toolCount"] = r.ToolCount;
  if (r.EvaluateEnabled) j["evaluateEnabled"] = true;
  if (!r.Supported.empty()) j["supportedActions"] = r.Supported;
  text("targetId", r.TargetID);
  if (!r.Profiles.empty()) {
    Json list = Json::array();
    for (const auto& p : r.Profiles) {
      Json e;
      e["name"] = p.Name;
      if (!p.Description.empty()) e["description"] = p.Description;
      if (p.Default) e["default"] = true;
      e["driver"] = p.Driver;
      if (!p.State.empty()) e["state"] = p.State;
      if (p.ToolCount != 0) e["toolCount"] = p.ToolCount;
      if (!p.Supported.empty()) e["supportedActions"] = p.Supported;
      list.push_back(std::move(e));
    }
    j["profiles"] = std::move(list);
  }
  if (!r.Tabs.empty()) {
    Json list = Json::array();
    for (const auto& t : r.Tabs) {
      Json e;
      e["targetId"] = t.TargetID;
      // Written even at 0, because 0 is a real index and not a missing one.
      e["index"] = t.Index;
      if (!t.Title.empty()) e["title"] = t.Title;
      if (!t.URL.empty()) e["url"] = t.URL;
      if (t.Active) e["active"] = true;
      if (!t.Raw.empty()) e["raw"] = t.Raw;
      list.push_back(std::move(e));
    }
    j["tabs"] = std::move(list);
  }
  if (r.Untrusted) j["untrusted"] = true;
  text("text", r.Text);
  // Tested for null and not for emptiness, so an empty array still appears as "content": [].
  if (!r.Content.is_null()) j["content"] = r.Content;
  text("warning", r.Warning);
  return j;
}

std::string truncateString(std::string_view text, int n) {
  if (n <= 0 || base::RuneCount(text) <= static_cast<std::size_t>(n)) return std::string(text);
  std::string out;
  std::size_t i = 0;
  // Counts code points while i counts bytes. With "héllo wörld" and n = 4, 11 code points exceed
  // 4, the loop copies h, é, l, l (5 bytes), and the result is "héll...". The dots come on top of
  // n.
  for (int kept = 0; kept < n && i < text.size(); ++kept) {
    std::size_t size = 0;
    char32_t r = base::DecodeRune(text, i, &size);
    base::AppendRune(out, r);
    i += size;
  }
  return out + "...";
}

std::string wrapUntrustedText(std::string_view text, int limit) {
  // Trimmed before the cut, so outer spaces use up none of the limit: " abcdefgh " with limit 5
  // keeps "abcde".
  std::string t(base::TrimSpace(text));
  if (t.empty()) return std::string(kUntrustedWarning);
  if (limit > 0) t = truncateString(t, limit);
  return std::string(kUntrustedWarning) + "\n\n" + t;
}

Json unwrapContent(const Json& value) {
  if (value.is_object()) {
    if (auto it = value.find("content"); it != value.end()) return *it;
  }
  return value;
}

std::string extractText(const Json& value) {
  Json v = unwrapContent(value);
  if (v.is_null()) return {};
  if (!v.is_array()) return {};
  // The list is checked in full before any text is taken, so one malformed item voids the good
  // ones before it: a text item followed by the number 5 gives "". Null items are passed over.
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : v) {
    if (item.is_null()) continue;
    if (!item.is_object()) return {};
    std::string type, text;
    for (auto [key, out] : {std::pair<const char*, std::string*>{"type", &type}, {"text", &text}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return {};  // not a content item: no text at all
      *out = it->get<std::string>();
    }
    items.emplace_back(std::move(type), std::move(text));
  }
  std::vector<std::string> parts;
  for (const auto& [type, text] : items) {
    if (base::TrimSpace(type) != "text" || base::IsBlank(text)) continue;
    parts.emplace_back(base::TrimSpace(text));
  }
  return base::Join(parts, "\n\n");
}

std::pair<std::string, std::string> splitTitleURL(std::string_view text) {
  for (std::string_view sep : {" - ", " | "}) {
    auto pos = text.find(sep);
    if (pos == std::string_view::npos) continue;
    std::string_view after = base::TrimSpace(text.substr(pos + sep.size()));
    if (startsWithHTTP(after)) return {base::TrimmedCopy(text.substr(0, pos)), std::string(after)};
  }
  if (startsWithHTTP(text)) return {"", std::string(text)};
  return {std::string(text), ""};
}

std::optional<TabInfo> parseTabLine(std::string_view raw) {
  std::string_view line = base::TrimSpace(raw);
  if (line.empty()) return std::nullopt;
  // ^\s*([>*]?)\s*(?:tab\s+)?(\d+)[\]:.)-]?\s*(.*)$
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < line.size() && asciiSpace(line[i])) ++i;
  };
  skipSpace();
  bool active = i < line.size() && (line[i] == '>' || line[i] == '*');
  if (active) ++i;
  skipSpace();
  // The space after "tab" is required: "tab 3" goes on to the digits, while "tab3" stays at the
  // letter t and fails the digit check. i never passes line.size(), so substr cannot throw.
  if (line.substr(i, 3) == "tab" && i + 3 < line.size() && asciiSpace(line[i + 3])) {
    i += 3;
    skipSpace();
  }
  std::size_t digits = i;
  while (i < line.size() && asciiDigit(line[i])) ++i;
  if (i == digits) return std::nullopt;
  auto number = base::ParseInt<std::int64_t>(line.substr(digits, i - digits));
  if (!number) return std::nullopt;
  // One separator at most is dropped, and none is needed: "6-Title" leaves "Title", but "2.) Docs"
  // leaves ") Docs".
  if (i < line.size() && std::string_view("]:.)-").find(line[i]) != std::string_view::npos) ++i;
  skipSpace();
  TabInfo t{.TargetID = "tab-" + std::to_string(*number), .Index = *number, .Active = active, .Raw = std::string(line)};
  std::string_view rest = base::TrimSpace(line.substr(i));
  if (!rest.empty()) std::tie(t.Title, t.URL) = splitTitleURL(rest);
  return t;
}

std::vector<TabInfo> parseTabs(std::string_view text) {
  std::vector<TabInfo> tabs;
  for (const auto& line : base::Split(text, "\n")) {
    if (auto t = parseTabLine(line)) tabs.push_back(std::move(*t));
  }
  return tabs;
}

base::Result<std::int64_t> parseTargetID(std::string_view id) {
  std::string_view t = base::TrimSpace(id);
  if (t.empty()) return base::Err("targetId is empty");
  if (base::HasPrefix(t, "tab-")) t.remove_prefix(4);
  std::string_view digits = t;
  // One sign is set aside for the digit check, so "-2" passes and "1.5" does not. "tab-" leaves
  // nothing, which makes numeric false and keeps t.front() from being read on an empty view.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), asciiDigit);
  auto n = numeric ? base::ParseInt<std::int64_t>(t.front() == '+' ? t.substr(1) : t) : std::nullopt;
  // Quotes the id as it was passed in, with its outer spaces and any "tab-" prefix.
  if (!n) return base::Err("invalid targetId {}", base::Quote(id));
  return *n;
}

}  // namespace brindell::service::work::browser
