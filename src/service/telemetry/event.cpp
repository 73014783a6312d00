/*
 * Turns an event posted by the panel into the JSON body of one OTLP log record. from_json reads
 * the fields leniently, sanitizeEventInput folds names, drops sensitive properties and bounds the
 * rest, and buildOTLPLogsPayload writes the result as text. The last step escapes strings but
 * filters nothing beyond reserved keys, so an event has to pass through sanitizeEventInput first.
 * The user hash and the endpoint address are worked out by separate functions that keep no state.
 */
#include "service/telemetry/event.h"

#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/text/text.h"

#include <array>
#include <cctype>
#include <optional>

namespace brindell::service::telemetry {

namespace {

constexpr std::size_t kMaxTokenChars = 64;
constexpr std::size_t kMaxProperties = 48;
// Counted in runes, not bytes, so that a cut does not split a multi-byte character.
constexpr std::size_t kMaxStringRunes = 120;

// The cast matters: std::isalnum is undefined for a negative char, which bytes of UTF-8 text can
// be.
bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-';
}
bool EdgeChar(char c) { return c == '_' || c == '.' || c == ':' || c == '-'; }

// Keys the record sets itself; a property may not pose as one of them.
bool ReservedKey(std::string_view key) {
  // Compared exactly, and only when the record is written. sanitizeProperties lets these keys
  // through, because pageURL still has to read "page.url" and "page_url" from the properties.
  static constexpr std::array<std::string_view, 10> kReserved = {
      "event.domain", "event.name",   "event.category", "user.id",  "user.name",
      "qelt.version", "qelt.channel", "page.url",       "page_url", "trace_id"};
  for (std::string_view r : kReserved) {
    if (key == r) return true;
  }
  return false;
}

// Null, arrays and objects give nothing, and the caller drops the property. Strings are trimmed
// before they are cut, so leading blanks do not use up the 120 runes.
std::optional<telemetryValue> attributeValue(const nlohmann::json& v) {
  telemetryValue out;
  if (v.is_string()) {
    out.kind = telemetryValue::Kind::kString;
    out.stringValue = std::string(base::TruncateRunes(base::TrimSpace(v.get_ref<const std::string&>()), kMaxStringRunes));
    return out;
  }
  if (v.is_boolean()) {
    out.kind = telemetryValue::Kind::kBool;
    out.boolValue = v.get<bool>();
    return out;
  }
  // The panel's numbers arrive as 64-bit floats, whatever their digits.
  if (v.is_number()) {
    out.kind = telemetryValue::Kind::kDouble;
    out.doubleValue = v.get<double>();
    return out;
  }
  return std::nullopt;
}

// The replace handler puts U+FFFD in place of invalid UTF-8; with the library's default handler,
// dump would throw on such a string.
std::string Quoted(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendAnyValue(std::string& out, const telemetryValue& v) {
  switch (v.kind) {
    case telemetryValue::Kind::kString:
      out += "{\"stringValue\":" + Quoted(v.stringValue) + "}";
      break;
    case telemetryValue::Kind::kDouble:
      out += "{\"doubleValue\":" + base::FormatFloatJSON(v.doubleValue) + "}";
      break;
    case telemetryValue::Kind::kBool:
      out += v.boolValue ? "{\"boolValue\":true}" : "{\"boolValue\":false}";
      break;
  }
}

// first belongs to one attribute list: it must be true before the list's first call and carried
// through the others, or the commas come out wrong.
void AppendAttribute(std::string& out, bool& first, std::string_view key, const telemetryValue& v) {
  if (!first) out += ',';
  first = false;
  out += "{\"key\":" + Quoted(key) + ",\"value\":";
  AppendAnyValue(out, v);
  out += '}';
}

// Sets no kind, so the value is written as a string only as long as kString is the default of
// telemetryValue.
telemetryValue Text(std::string s) {
  telemetryValue v;
  v.stringValue = std::move(s);
  return v;
}

std::string_view StripSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// A field that is absent or of the wrong type is left empty instead of throwing. The reset comes
// first so that a reused object keeps nothing of an earlier event.
void from_json(const nlohmann::json& j, TelemetryEventInput& in) {
  in = {};
  if (!j.is_object()) return;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  in.Name = text("name");
  in.Category = text("category");
  in.OccurredAt = text("occurred_at");
  if (auto it = j.find("properties"); it != j.end() && it->is_object()) in.Properties = *it;
}

// Each run of other bytes becomes one underscore, then punctuation is stripped from both ends: "
// page view!! " folds to "page_view_" and ends as "page_view". A token made only of such bytes
// comes out empty, which callers must handle.
std::string cleanEventToken(std::string_view token) {
  std::string_view s = base::TrimSpace(token);
  std::string folded;
  bool in_run = false;
  for (char c : s) {
    if (TokenChar(c)) {
      folded += c;
      in_run = false;
    } else if (!in_run) {
      folded += '_';
      in_run = true;
    }
  }
  std::string_view out = folded;
  while (!out.empty() && EdgeChar(out.front())) out.remove_prefix(1);
  while (!out.empty() && EdgeChar(out.back())) out.remove_suffix(1);
  // Cutting by bytes splits no character here, since the folding has replaced multi-byte ones.
  return std::string(out.substr(0, kMaxTokenChars));
}

// "prompt" is tested first and settles the answer alone: t2i_prompt_length stays, negative_prompt
// goes, and the word list is not consulted for either. The words match anywhere in the key, so
// context_size is dropped for containing "text".
bool isSensitivePropertyKey(std::string_view key) {
  const std::string k = base::ToLowerASCII(key);
  if (base::Contains(k, "prompt")) {
    return !(k == "t2i_prompt" || base::HasPrefix(k, "t2i_prompt_") || k == "has_negative_prompt");
  }
  static constexpr std::array<std::string_view, 18> kWords = {
      "token",  "authorization", "password", "secret",   "cookie", "email",   "nickname", "phone",  "user_id",
      "userid", "open_id",       "union_id", "content",  "message", "text",   "input",    "output", "response"};
  for (std::string_view w : kWords) {
    if (base::Contains(k, w)) return true;
  }
  return false;
}

std::map<std::string, telemetryValue> sanitizeProperties(const nlohmann::json& properties) {
  std::map<std::string, telemetryValue> out;
  if (!properties.is_object()) return out;
  std::size_t kept = 0;
  // The limit counts accepted properties, not those skipped. The JSON object iterates in key
  // order, so of a larger set the first 48 acceptable keys by name survive.
  for (auto it = properties.begin(); it != properties.end() && kept < kMaxProperties; ++it) {
    std::string key = cleanEventToken(it.key());
    // Tested on the cleaned key, so that "user id" is caught as "user_id".
    if (key.empty() || isSensitivePropertyKey(key)) continue;
    auto value = attributeValue(it.value());
    if (!value) continue;
    // Two raw keys may clean to the same token; the later one then replaces the earlier, and both
    // count towards the limit.
    out[std::move(key)] = std::move(*value);
    ++kept;
  }
  return out;
}

// An empty name is the only reason to refuse an event; an empty category becomes "general". The
// time is only trimmed here, not parsed.
base::Result<sanitizedEvent> sanitizeEventInput(const TelemetryEventInput& in) {
  sanitizedEvent ev;
  ev.name = cleanEventToken(in.Name);
  if (ev.name.empty())
    return base::Err(base::Error("telemetry event name is empty", std::string(base::kInvalidRequestCode)));
  ev.category = cleanEventToken(in.Category);
  if (ev.category.empty()) ev.category = "general";
  ev.properties = sanitizeProperties(in.Properties);
  ev.occurredAt = base::TrimmedCopy(in.OccurredAt);
  return ev;
}

// A ready-made URL wins, "page.url" before "page_url". Otherwise the path is joined from mode and
// menu without their outer slashes: "/chat/" and "history" give "/chat/history", and a menu alone
// gives "/history".
std::string pageURL(const std::map<std::string, telemetryValue>& properties) {
  for (const char* key : {"page.url", "page_url"}) {
    if (auto it = properties.find(key); it != properties.end() && it->second.hasString()) return it->second.stringValue;
  }
  auto part = [&](const char* key) {
    auto it = properties.find(key);
    return it != properties.end() && it->second.hasString() ? std::string(StripSlashes(it->second.stringValue))
                                                            : std::string();
  };
  const std::string mode = part("mode");
  const std::string menu = part("menu");
  if (mode.empty() && menu.empty()) return "";
  if (menu.empty()) return "/" + mode;
  if (mode.empty()) return "/" + menu;
  return "/" + mode + "/" + menu;
}

std::string hashUserID(std::string_view salt, std::string_view user_id) {
  std::string_view id = base::TrimSpace(user_id);
  // A blank id stays blank. Hashing the salt alone would give everyone without an id the same
  // seemingly real identity.
  if (id.empty()) return "";
  return base::Sha256Hex(std::string(salt) + std::string(id));
}

// An empty result means that the address cannot be used, for instance because it has no scheme.
// The path "/otlp/" becomes "/otlp/v1/logs", while one that already ends in "/v1/logs" is kept.
std::string normalizeOTLPLogEndpoint(std::string_view http_addr) {
  std::string_view s = base::TrimSpace(http_addr);
  if (s.empty()) return "";
  const std::size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  const std::string_view scheme = s.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  std::string_view rest = s.substr(sep + 3);
  // The query and fragment go before the slash is looked for, so a slash inside them is not taken
  // for the start of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (host.empty() || host.find_first_of(" \t") != std::string_view::npos) return "";
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Used for the comparison and for appending; a path that already names the logs endpoint is
  // returned as given, trailing slash included.
  std::string_view bare = path;
  while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
  std::string out = base::ToLowerASCII(scheme) + "://" + std::string(host);
  if (bare.empty()) return out + "/v1/logs";
  if (!base::HasSuffix(bare, "/v1/logs")) return out + std::string(bare) + "/v1/logs";
  return out + std::string(path);
}

std::string buildOTLPLogsPayload(const sanitizedEvent& event, const RecordContext& rc) {
  std::string environment = base::TrimmedCopy(rc.environment);
  if (environment.empty()) environment = "prod";

  std::string resource;
  bool first = true;
  AppendAttribute(resource, first, "service.name", Text("brindell"));
  AppendAttribute(resource, first, "service.version", Text(rc.version));
  AppendAttribute(resource, first, "deployment.environment", Text(environment));

  std::string attrs;
  // The second list needs its own start, or it would open with a comma.
  first = true;
  AppendAttribute(attrs, first, "event.domain", Text("brindell"));
  AppendAttribute(attrs, first, "event.name", Text(event.name));
  AppendAttribute(attrs, first, "event.category", Text(event.category));
  AppendAttribute(attrs, first, "user.id", Text(rc.userIDHash));
  AppendAttribute(attrs, first, "user.name", Text(rc.userIDHash));
  AppendAttribute(attrs, first, "qelt.version", Text(rc.version));
  AppendAttribute(attrs, first, "qelt.channel", Text(rc.channel));
  // Derived from the properties even when they hold "page.url" themselves; the loop below then
  // skips that key, so it is not written twice.
  AppendAttribute(attrs, first, "page.url", Text(pageURL(event.properties)));
  AppendAttribute(attrs, first, "trace_id", Text(rc.sessionID));
  for (const auto& [key, value] : event.properties) {
    if (!ReservedKey(key)) AppendAttribute(attrs, first, key, value);
  }

  std::string out;
  out.reserve(resource.size() + attrs.size() + 512);
  out += "{\"resourceLogs\":[{\"resource\":{\"attributes\":[" + resource + "]},";
  out += "\"scopeLogs\":[{\"scope\":{\"name\":\"brindell-analytics\",\"version\":" + Quoted(rc.version) + "},";
  // The time is written as a string because the protobuf JSON mapping does so for 64-bit integers,
  // which a reader using doubles would otherwise round.
  out += "\"logRecords\":[{\"timeUnixNano\":\"" + std::to_string(rc.timeUnixNano) + "\",\"severityText\":\"INFO\",";
  out += "\"body\":{\"stringValue\":" + Quoted(event.name) + "},\"attributes\":[" + attrs + "]}]}]}]}";
  return out;
}

}  // namespace brindell::service::telemetry
