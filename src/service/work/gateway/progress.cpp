/*
 * Turns one runner event into a short progress note: a stage, a summary line and a reduced detail
 * of the tool call. progressUpdateFromRunnerEvent picks the call or the tool answer, and
 * toolDetailFromToolCall parses the JSON arguments and reduces them by tool name. Commands go
 * through splitShellSegments, shellFields and segmentDetail, which returns to shellCommandDetail
 * for the script after a shell's -c. The pieces end in safeDetailToken, which rejects a text
 * rather than masking parts of it, so along this path an empty string means there is nothing to
 * show.
 */
#include "service/work/gateway/progress.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "base/text/json.h"
#include "base/text/text.h"
#include "fmt/format.h"
#include "service/work/gwproto/gwproto.h"

namespace brindell::service::work::gateway {

namespace am = agent::model;

namespace {

constexpr std::string_view kQuotes = "\"'`";
// Counted in runes, not bytes: 96 Cyrillic letters take 192 bytes in UTF-8 and still fit, while 97
// letters of any kind do not.
constexpr std::size_t kMaxTokenRunes = 96;
// Limits the arguments that are kept. The command name and dropped arguments do not count.
constexpr int kMaxCommandArgs = 4;

// Strips in rounds because quotes and spaces can be nested: for " 'a' " inside double quotes, one
// round removes the outer quotes and the next finds the inner ones. Every round but the last
// shortens the text, so the loop ends.
std::string trimQuotesAndSpace(std::string_view v) {
  while (true) {
    auto t = base::TrimSpace(v);
    std::size_t b = 0, e = t.size();
    while (b < e && kQuotes.find(t[b]) != std::string_view::npos) ++b;
    while (e > b && kQuotes.find(t[e - 1]) != std::string_view::npos) --e;
    if (b == 0 && e == t.size()) return std::string(t);
    v = t.substr(b, e - b);
  }
}

// Narrower than kQuotes: to the shell splitters a backtick is an ordinary character.
bool isQuote(char c) { return c == '"' || c == '\''; }

// Letters and digits of every script, by the C.UTF-8 classes (glibc puts
// the digits of other scripts among the letters).
bool isLetterOrDigit(char32_t r) {
  // ASCII is answered without the locale, so a failed newlocale costs only the other scripts.
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  // Created on first use and kept for the life of the process. Passing it explicitly makes the
  // answer independent of the locale the process has set.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  const auto w = static_cast<wint_t>(r);
  return iswalpha_l(w, utf8) != 0 || iswdigit_l(w, utf8) != 0;
}

// Characters such as $, =, ?, comma and quotes are left out, so a field like $f or a=b is refused
// by safeDetailToken as a whole.
bool isSafeToolDetailRune(char32_t r) {
  if (isLetterOrDigit(r)) return true;
  return std::u32string_view(U" #*-./:@[]_").find(r) != std::u32string_view::npos;
}

// Arguments arrive as JSON text. Malformed text and valid JSON of another kind, such as [1,2],
// both give nullopt, so callers need a single check before looking up fields.
std::optional<base::Json> argsObject(const am::ToolCall& call) {
  auto j = base::ParseJSON(call.function.arguments);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// An integer argument; a wrong type or a fraction is none.
std::optional<std::int64_t> intArg(const base::Json& args, std::string_view key, bool* wrongType) {
  const auto* v = base::FindField(args, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) {
    // The flag is only ever raised, never cleared, so a caller can pass the same one to several
    // reads and test it once at the end.
    if (wrongType) *wrongType = true;
    return std::nullopt;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 3.0 survives the round trip through an integer and goes on; 2.5 does not and counts as
    // absent, without raising the flag.
    if (d != static_cast<double>(static_cast<std::int64_t>(d))) return std::nullopt;
  }
  return base::IntOf(*v);
}

// Absent, null and wrongly typed all return an empty string; wrongType is the one way to tell the
// last case apart, and it may be null when the caller does not care.
std::string stringArg(const base::Json& args, std::string_view key, bool* wrongType) {
  const auto* v = base::FindField(args, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) {
    if (wrongType) *wrongType = true;
    return "";
  }
  return v->get<std::string>();
}

// Brings spellings together before matching: " X-Api-Key " becomes "x_api_key".
std::string normalizeSensitiveKey(std::string_view key) {
  return base::ReplaceAll(base::ToLower(base::TrimSpace(key)), "-", "_");
}

// The values of one argument: a string, or the string items of a list.
std::vector<std::string> stringValuesFromMap(const base::Json& args, std::string_view key) {
  // Checked on the key before the value is read, so a caller that asks for a sensitive key gets
  // nothing whatever the value looks like.
  if (isSensitiveToolArgKey(key)) return {};
  const auto* v = base::FindField(args, key);
  if (!v) return {};
  std::vector<std::string> out;
  auto take = [&](const base::Json& x) {
    if (!x.is_string()) return;
    auto t = base::TrimmedCopy(x.get<std::string>());
    if (!t.empty()) out.push_back(std::move(t));
  };
  if (v->is_string()) take(*v);
  if (v->is_array()) {
    for (const auto& x : *v) take(x);
  }
  return out;
}

// The order of keys is the priority. A key whose values are all blank or not strings falls through
// to the next one.
std::string firstValue(const base::Json& args, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    auto vs = stringValuesFromMap(args, k);
    if (!vs.empty()) return vs.front();
  }
  return "";
}

// Windows lexical cleaning: a drive prefix kept, separators merged, "." and ".." resolved.
std::string cleanWindowsPath(std::string_view p) {
  std::string vol;
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    vol = std::string(p.substr(0, 2));
    p.remove_prefix(2);
  }
  // Tested after the drive is removed, so C:\a counts as rooted and C:a does not.
  const bool rooted = !p.empty() && (p[0] == '/' || p[0] == '\\');
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      // A ".." cancels the element before it, unless that is itself an unresolved "..". At a root
      // there is nothing above, so it vanishes: /../a gives \a, while ../../a keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(cur);
      }
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char c : p) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  std::string out = vol + (rooted ? "\\" : "") + base::Join(parts, "\\");
  // Nothing left after the drive means the current directory: a/.. gives "." and a bare C: gives
  // "C:.".
  if (out == vol) out += ".";
  return out;
}

// Skips empty pieces so that a missing path or page leaves no double or leading space.
std::string joinPresent(const std::vector<std::string>& pieces) {
  std::vector<std::string> present;
  for (const auto& p : pieces) {
    if (!p.empty()) present.push_back(p);
  }
  return base::Join(present, " ");
}

// Recognizes the FOO=1 in front of a command. A leading dash is excluded, so --x=1 is left as an
// option, and a field that starts with = has no name.
bool isShellEnvAssignment(std::string_view f) {
  if (f.empty() || f[0] == '-') return false;
  const auto eq = f.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  return std::all_of(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Reduces --api-key=abc to api-key, the form isSensitiveToolArgKey can judge. Without an = the
// find returns npos and substr keeps the whole name.
std::string flagName(std::string_view f) {
  while (!f.empty() && f[0] == '-') f.remove_prefix(1);
  return std::string(f.substr(0, f.find('=')));
}

bool isSensitiveCommandFlag(std::string_view field) {
  auto f = trimQuotesAndSpace(field);
  return base::HasPrefix(f, "-") && isSensitiveToolArgKey(flagName(f));
}

// Matches a header name written as its own field, such as authorization: in an unquoted header.
bool isSensitiveCommandKeyToken(std::string_view field) {
  auto f = base::TrimSpace(field);
  return base::HasSuffix(f, ":") && isSensitiveToolArgKey(f.substr(0, f.size() - 1));
}

// Reduces one argument to a showable form or to an empty string. The credential test comes first
// because shortening a path or URL would change the text it judges.
std::string safeCommandArgDetail(std::string_view field) {
  auto v = trimQuotesAndSpace(field);
  if (v.empty() || looksSensitiveCommandArg(v)) return "";
  // An option with an attached value is dropped whole, even when its name is harmless, as in
  // --color=auto.
  if (base::HasPrefix(v, "-") && base::Contains(v, "=")) return "";
  if (base::Contains(v, "://")) return safeURLDetail(v);
  auto p = safePathDetail(v);
  // The fallback matters for a lone "/", which has no path elements but is a valid token, so du /
  // keeps its argument.
  return p.empty() ? safeDetailToken(v) : p;
}

std::string commandWithSafeArgs(std::string_view name, const std::vector<std::string>& rest) {
  std::vector<std::string> pieces{std::string(name)};
  int skip = 0, taken = 0;
  for (const auto& f : rest) {
    if (skip > 0) {
      --skip;
      continue;
    }
    if (isSensitiveCommandFlag(f)) {
      // The next field is taken for the flag's value and passed over unseen. This also holds for
      // the = form, so in --api-key=abc prod the word prod is dropped too.
      skip = 1;
      continue;
    }
    if (isSensitiveCommandKeyToken(f)) {
      // Two fields follow a header name: the scheme and the credential, as in Bearer abc.
      skip = 2;
      continue;
    }
    // Stands after the skip handling, so passed-over fields use up none of the limit.
    if (taken >= kMaxCommandArgs) break;
    auto d = safeCommandArgDetail(f);
    if (!d.empty()) {
      pieces.push_back(std::move(d));
      ++taken;
    }
  }
  return base::Join(pieces, " ");
}

// Shows one operand for commands that work on files. The search runs from the end because options
// and scripts come before the file: sed -n 5p a.txt gives "sed a.txt". With no usable operand the
// bare name remains, as for ls -la.
std::string commandWithPathArg(std::string_view name, const std::vector<std::string>& rest) {
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    auto f = base::TrimSpace(*it);
    if (f.empty() || f[0] == '-') continue;
    auto p = safePathDetail(f);
    if (!p.empty()) return fmt::format("{} {}", name, p);
  }
  return std::string(name);
}

// Keeps the last path element in lower case, so /usr/bin/Git is matched as git by the tables in
// segmentDetail. A name with characters outside the allowed set, such as $CMD, gives an empty
// string and the segment is passed over.
std::string safeCommandName(std::string_view first) {
  const auto slash = first.find_last_of("/\\");
  if (slash != std::string_view::npos) first = first.substr(slash + 1);
  auto name = base::ToLower(trimQuotesAndSpace(first));
  if (looksSensitiveValue(name) || safeDetailToken(name).empty()) return "";
  return name;
}

// Describes one command of a line. An empty result tells shellCommandDetail to try the next
// segment, so it is the way to pass over commands that say little.
std::string segmentDetail(std::string_view segment) {
  auto fields = shellFields(segment);
  std::size_t start = 0;
  while (start < fields.size() && isShellEnvAssignment(fields[start])) ++start;
  if (start == fields.size()) return "";
  const auto name = safeCommandName(fields[start]);
  if (name.empty()) return "";
  const std::vector<std::string> rest(fields.begin() + static_cast<std::ptrdiff_t>(start) + 1, fields.end());
  // Preparation steps give no detail, so cd repo && pytest is described by pytest.
  static const std::set<std::string, std::less<>> setup{"set", "export", "source", "cd", "."};
  static const std::set<std::string, std::less<>> pathCommands{"ls", "cat", "sed", "find", "head", "tail"};
  static const std::set<std::string, std::less<>> packageManagers{"bun", "npm", "pnpm", "yarn"};
  if (setup.contains(name)) return "";
  if (pathCommands.contains(name)) return commandWithPathArg(name, rest);
  if (name == "sh" || name == "bash" || name == "zsh") {
    // Only an inline script can be described; sh script.sh has no -c and yields nothing.
    auto it = std::find_if(rest.begin(), rest.end(), [](const std::string& f) { return f == "-c" || f == "-lc"; });
    if (it == rest.end() || it + 1 == rest.end()) return "";
    // Goes back to the start with the script text, which shellFields has already freed of its
    // outer quotes. The text is shorter than the segment it came from, so the recursion ends.
    return shellCommandDetail(base::Join(std::vector<std::string>(it + 1, rest.end()), " "));
  }
  if (name == "for") return "shell loop";
  if (name == "python" || name == "python3") {
    if (rest.size() >= 2 && rest[0] == "-m" && rest[1] == "pytest") {
      // Drops the interpreter so that both ways to start pytest look alike: python -m pytest
      // tests/unit becomes "pytest tests/unit".
      return commandWithSafeArgs("pytest", std::vector<std::string>(rest.begin() + 2, rest.end()));
    }
    return commandWithSafeArgs(name, rest);
  }
  if (packageManagers.contains(name) && rest.empty()) return name;
  return commandWithSafeArgs(name, rest);
}

// Lower case and single spaces let execCommandProgressSummary compare plain prefixes.
std::string normalizeExecCommand(std::string_view detail) {
  const std::string lowered = base::ToLower(base::TrimSpace(detail));
  std::vector<std::string> words;
  for (auto w : base::Fields(lowered)) words.emplace_back(w);
  return base::Join(words, " ");
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return base::HasPrefix(s, p); });
}

// Used for tools without a branch of their own. Only keys in the table are looked at, so an
// unknown key never reaches the detail.
std::string genericToolDetail(const base::Json& args) {
  enum class kind { token, path, url };
  struct row {
    std::string_view key;
    kind k;
    std::string_view prefix;
  };
  // Row order is priority, since the search stops after two texts: with both url and id given, the
  // URL comes first. The prefix gives meaning to values that say little alone, such as "job j9".
  static constexpr row kTable[] = {
      {"skill", kind::token, ""},      {"docs", kind::path, ""},         {"action", kind::token, ""},
      {"operation", kind::token, ""},  {"query", kind::token, ""},       {"pattern", kind::token, ""},
      {"url", kind::url, ""},          {"urls", kind::url, ""},          {"path", kind::path, ""},
      {"file_path", kind::path, ""},   {"file_name", kind::path, ""},    {"file", kind::path, ""},
      {"filename", kind::path, ""},    {"id", kind::token, ""},          {"name", kind::token, ""},
      {"title", kind::token, ""},      {"target", kind::token, ""},      {"element", kind::token, ""},
      {"selector", kind::token, ""},   {"ref", kind::token, "ref "},     {"key", kind::token, "key "},
      {"job_id", kind::token, "job "}, {"session_id", kind::token, "session "},
  };
  std::vector<std::string> taken;
  for (const auto& r : kTable) {
    for (const auto& v : stringValuesFromMap(args, r.key)) {
      const std::string safe = r.k == kind::token ? safeDetailToken(v)
                               : r.k == kind::path ? safePathDetail(v)
                                                   : safeURLDetail(v);
      if (safe.empty()) continue;
      auto text = std::string(r.prefix) + safe;
      // Compared after reduction, so two URLs that differ only in their query count as one.
      if (std::ranges::find(taken, text) != taken.end()) continue;
      taken.push_back(std::move(text));
      if (taken.size() == 2) return base::Join(taken, " ");
    }
  }
  return base::Join(taken, " ");
}

// One wrongly typed field empties the whole detail: page "3" as a string hides the path as well.
std::string readDocumentDetail(const base::Json& args) {
  bool wrong = false;
  auto path = stringArg(args, "path", &wrong);
  auto page = intArg(args, "page", &wrong);
  if (wrong) return "";
  return joinPresent({safePathDetail(path), page && *page > 0 ? fmt::format("page {}", *page) : ""});
}

std::string readSpreadsheetDetail(const base::Json& args) {
  bool wrong = false;
  auto path = stringArg(args, "path", &wrong);
  auto sheet = stringArg(args, "sheet", &wrong);
  auto row = intArg(args, "row", &wrong).value_or(0);
  auto a = intArg(args, "start_row", &wrong).value_or(0);
  auto b = intArg(args, "end_row", &wrong).value_or(0);
  if (wrong) return "";
  auto sheetToken = safeDetailToken(sheet);
  std::string rows;
  // A single row wins over a range, and a range needs an end not below its start: start 5 with end
  // 3 becomes "row 5". Zero stands for absent, since the readers fall back to it.
  if (row > 0) {
    rows = fmt::format("row {}", row);
  } else if (a > 0 && b >= a) {
    rows = fmt::format("rows {}-{}", a, b);
  } else if (a > 0) {
    rows = fmt::format("row {}", a);
  }
  return joinPresent({safePathDetail(path), sheetToken.empty() ? "" : "sheet " + sheetToken, rows});
}

// Returns a pointer into the response, valid only while that response lives. Within a choice a
// full message comes before a delta.
const am::ToolCall* firstToolCall(const am::Response& r) {
  for (const auto& c : r.choices) {
    if (!c.message.tool_calls.empty()) return &c.message.tool_calls.front();
    if (!c.delta.tool_calls.empty()) return &c.delta.tool_calls.front();
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string_view>& sensitiveTokenPrefixes() {
  // A cloud model service's secret keys, one code host's personal access
  // tokens, another code host's access tokens.
  static const std::vector<std::string_view> prefixes{"sk-", "ghp_", "glpt_"};
  return prefixes;
}

// Matches by substring, so access_token and Cookie both count. An empty key is never sensitive.
bool isSensitiveToolArgKey(std::string_view key) {
  const auto k = normalizeSensitiveKey(key);
  if (k.empty()) return false;
  for (std::string_view part : {"token", "secret", "password", "authorization", "bearer", "api_key", "apikey", "cookie"}) {
    if (base::Contains(k, part)) return true;
  }
  // Needs the underscore: ssh_key matches, while key and monkey do not. The "key" row of
  // genericToolDetail depends on this.
  return k.size() > 3 && base::HasSuffix(k, "_key");
}

// Judges shape alone, without decoding: at least 32 bytes, exactly three dot-separated parts, each
// of 8 or more base64url characters.
bool looksLikeJWT(std::string_view value) {
  if (value.size() < 32) return false;
  const auto parts = base::Split(value, ".");
  if (parts.size() != 3) return false;
  return std::ranges::all_of(parts, [](const std::string& p) {
    return p.size() >= 8 && std::ranges::all_of(p, [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
           });
  });
}

// The text is lowered before the prefix test, so an entry in sensitiveTokenPrefixes with a capital
// letter would never match. The prefixes are tested at the start only, so callers strip quotes
// first.
bool looksSensitiveValue(std::string_view value) {
  const auto v = base::ToLower(base::TrimSpace(value));
  if (v.empty()) return false;
  if (base::Contains(v, "bearer")) return true;
  if (std::ranges::any_of(sensitiveTokenPrefixes(), [&](std::string_view p) { return base::HasPrefix(v, p); })) {
    return true;
  }
  return looksLikeJWT(base::TrimSpace(value));
}

bool looksSensitiveCommandArg(std::string_view value) {
  if (looksSensitiveValue(value)) return true;
  return base::HasPrefix(value, "-") && base::Contains(value, "=") && isSensitiveToolArgKey(flagName(value));
}

// The last gate for a text: blank, too long, credential-like or holding one refused character, it
// comes back empty. Otherwise it returns trimmed but unchanged.
std::string safeDetailToken(std::string_view value) {
  const auto v = base::TrimSpace(value);
  if (v.empty() || base::RuneCount(v) > kMaxTokenRunes || looksSensitiveValue(v)) return "";
  for (std::size_t i = 0; i < v.size();) {
    std::size_t n = 0;
    const char32_t r = base::DecodeRune(v, i, &n);
    if (!isSafeToolDetailRune(r)) return "";
    // Moves on at least one byte even if the decoder reports no length, so the loop cannot stall.
    i += n == 0 ? 1 : n;
  }
  return std::string(v);
}

// Resolves the path, drops its outer slashes and keeps at most three elements: /a/b/../c/./d//e
// resolves to /a/c/d/e and is shown as ".../c/d/e". Both slash kinds separate elements on every
// platform.
std::string safePathDetail(std::string_view value) {
  const auto v = trimQuotesAndSpace(value);
  if (v.empty() || looksSensitiveValue(v)) return "";
  // Cleaning would remove the leading "./" and leave "...", so this package pattern is returned
  // before that.
  if (v == "./...") return v;
  auto p = base::ReplaceAll(cleanWindowsPath(v), "\\", "/");
  if (p == "." || p == "..") return p;
  std::string_view t = p;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return "";
  auto parts = base::Split(t, "/");
  std::string out(t);
  if (parts.size() >= 4) {
    out = ".../" + base::Join(std::vector<std::string>(parts.end() - 3, parts.end()), "/");
  }
  return safeDetailToken(out);
}

std::string safeURLDetail(std::string_view value) {
  const auto v = trimQuotesAndSpace(value);
  if (v.empty() || looksSensitiveValue(v)) return "";
  // scheme "://" authority path; anything else is treated as a path.
  const auto sep = v.find("://");
  const bool schemeOK = sep != std::string::npos && sep > 0 &&
                        std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                        });
  if (!schemeOK) return safePathDetail(v);
  std::string_view rest = std::string_view(v).substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view pathAndMore = end == std::string_view::npos ? "" : rest.substr(end);
  // Searches for the last @, so user information that itself contains one is removed completely.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return safePathDetail(v);
  const auto pathEnd = pathAndMore.find_first_of("?#");
  const auto path = pathAndMore.substr(0, pathEnd);
  std::string out(authority);
  const auto pd = safePathDetail(path);
  if (!pd.empty() && pd != ".") out += "/" + pd;
  return safeDetailToken(out);
}

// Cuts a line at newline, semicolon, pipe and &&, outside quotes. Quotes and backslashes stay in
// the segments because shellFields still needs them. A single & does not cut.
std::vector<std::string> splitShellSegments(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  auto end = [&] {
    auto t = base::TrimmedCopy(cur);
    if (!t.empty()) out.push_back(std::move(t));
    cur.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Copies the escaped byte without looking at it, so neither \; nor \" has its usual effect,
    // inside quotes or out.
    if (c == '\\' && i + 1 < line.size()) {
      cur += c;
      cur += line[++i];
      continue;
    }
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (isQuote(c)) {
      quote = c;
      cur += c;
    } else if (c == '\n' || c == ';' || c == '|') {
      // For || this runs twice; the second time the segment is empty and end() drops it.
      end();
    } else if (c == '&' && i + 1 < line.size() && line[i + 1] == '&') {
      end();
      ++i;
    } else {
      cur += c;
    }
  }
  end();
  return out;
}

std::vector<std::string> shellFields(std::string_view segment) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (std::size_t i = 0; i < segment.size();) {
    std::size_t n = 0;
    const char32_t r = base::DecodeRune(segment, i, &n);
    if (n == 0) n = 1;
    const char c = segment[i];
    // Comes before the quote test, so an escaped quote is kept as text and neither opens nor
    // closes a quotation. A backslash at the very end has nothing to escape and stays as a
    // character.
    if (c == '\\' && i + 1 < segment.size()) {
      std::size_t m = 0;
      base::DecodeRune(segment, i + 1, &m);
      if (m == 0) m = 1;
      cur.append(segment.substr(i + 1, m));
      i += 1 + m;
      continue;
    }
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur.append(segment.substr(i, n));
      }
    } else if (isQuote(c)) {
      quote = c;
    } else if (base::IsSpace(r)) {
      // Blank fields are dropped, so runs of spaces yield nothing, and neither does an argument
      // written as "".
      if (!base::IsBlank(cur)) out.push_back(cur);
      cur.clear();
    } else {
      cur.append(segment.substr(i, n));
    }
    i += n;
  }
  if (!base::IsBlank(cur)) out.push_back(cur);
  return out;
}

// The first segment with a detail stands for the whole line; later ones are not looked at.
std::string shellCommandDetail(std::string_view commandLine) {
  for (const auto& seg : splitShellSegments(base::TrimSpace(commandLine))) {
    auto d = segmentDetail(seg);
    if (!d.empty()) return d;
  }
  return "";
}

std::string toolDetailFromToolCall(const am::ToolCall& call) {
  const auto name = base::TrimmedCopy(call.function.name);
  auto args = argsObject(call);
  if (!args) return "";
  std::string detail;
  if (name == "fs_search") {
    detail = safeDetailToken(firstValue(*args, {"query", "pattern"}));
  } else if (name == "fs_list_dir" || name == "fs_read_file" || name == "fs_save_file") {
    detail = safePathDetail(firstValue(*args, {"path", "file_path", "file_name", "file", "filename"}));
  } else if (name == "exec_command") {
    bool wrong = false;
    auto cmd = stringArg(*args, "command", &wrong);
    // Returns early with no detail, as for a command given as the number 7.
    if (wrong) return "";
    detail = shellCommandDetail(cmd);
  } else if (name == "read_document") {
    detail = readDocumentDetail(*args);
  } else if (name == "read_spreadsheet") {
    detail = readSpreadsheetDetail(*args);
  } else {
    detail = genericToolDetail(*args);
  }
  // Each piece has passed the check alone, but the joined text can still exceed the length limit.
  // It is then dropped as a whole, not cut.
  return safeDetailToken(detail);
}

std::string execCommandProgressSummary(const am::ToolCall& call) {
  auto args = argsObject(call);
  if (!args) return "Running local tool";
  // Works from the reduced detail, not the raw command, so leading steps such as cd and variable
  // assignments are already gone. A wrongly typed command reads as empty and gets the general
  // summary.
  const auto d = normalizeExecCommand(shellCommandDetail(stringArg(*args, "command", nullptr)));
  if (d.empty()) return "Running local tool";
  if (base::HasPrefix(d, "go test")) return "Running go test";
  if (startsWithAny(d, {"pytest", "python -m pytest"})) return "Running pytest";
  if (startsWithAny(d, {"npm test", "npm run test", "pnpm test", "pnpm run test", "yarn test", "yarn run test",
                        "bun test", "bun run test"})) {
    // One label covers all four package managers: yarn run test also reads "Running npm test".
    return "Running npm test";
  }
  if (base::HasPrefix(d, "git ")) return "Running git command";
  if (startsWithAny(d, {"ls", "find", "rg ", "cat ", "sed ", "head ", "tail ", "pwd"})) return "Inspecting workspace";
  return "Running local tool";
}

std::string readDocumentProgressSummary(const am::ToolCall& call) {
  constexpr std::string_view kBase = "Reading document";
  auto args = argsObject(call);
  // Unlike readDocumentDetail, a bad argument costs only the page number here; the base text
  // always remains.
  if (!args) return std::string(kBase);
  auto page = intArg(*args, "page", nullptr);
  if (page && *page > 0) return fmt::format("{} page {}", kBase, *page);
  return std::string(kBase);
}

std::string readSpreadsheetProgressSummary(const am::ToolCall& call) {
  constexpr std::string_view kBase = "Reading spreadsheet";
  auto args = argsObject(call);
  if (!args) return std::string(kBase);
  auto row = intArg(*args, "row", nullptr).value_or(0);
  auto a = intArg(*args, "start_row", nullptr).value_or(0);
  auto b = intArg(*args, "end_row", nullptr).value_or(0);
  if (row > 0) return fmt::format("{} row {}", kBase, row);
  if (a > 0 && b >= a) return fmt::format("{} rows {}-{}", kBase, a, b);
  // Also reached when the end lies before the start: start 5 with end 3 reads "from row 5", while
  // the detail says "row 5".
  if (a > 0) return fmt::format("{} from row {}", kBase, a);
  auto sheet = base::TrimmedCopy(stringArg(*args, "sheet", nullptr));
  if (!sheet.empty()) return fmt::format("{} sheet {}", kBase, sheet);
  return std::string(kBase);
}

// Tool calls are looked for first, whatever the object kind of the response; only then does a tool
// answer count. Any other event gives nullopt.
std::optional<progressUpdate> progressUpdateFromRunnerEvent(const agent::event::Event& ev) {
  if (!ev.response) return std::nullopt;
  const auto& r = *ev.response;
  if (!r.choices.empty() && (!r.choices.front().message.tool_calls.empty() ||
                             !r.choices.front().delta.tool_calls.empty())) {
    // Cannot be null here: the condition above has found a call in the first choice, and that is
    // where the search begins.
    const auto* call = firstToolCall(r);
    const auto name = base::TrimmedCopy(call->function.name);
    // A call without a name gives no note at all.
    if (name.empty()) return std::nullopt;
    progressUpdate u{.stage = std::string(gwproto::kStageRunningTool),
                     .summary = "Running local tool",
                     .toolName = name,
                     .toolDetail = toolDetailFromToolCall(*call),
                     .toolCallID = base::TrimmedCopy(call->id),
                     .toolStatus = std::string(gwproto::kToolRunning)};
    if (name == "exec_command") {
      u.summary = execCommandProgressSummary(*call);
    } else if (name == "read_document") {
      u.stage = gwproto::kStageReadingDocument;
      u.summary = readDocumentProgressSummary(*call);
    } else if (name == "read_spreadsheet") {
      u.stage = gwproto::kStageReadingSpreadsheet;
      u.summary = readSpreadsheetProgressSummary(*call);
    }
    return u;
  }
  if (r.object != agent::event::kObjectToolResponse) return std::nullopt;
  progressUpdate u{.stage = std::string(gwproto::kStageSummarizing), .summary = "Preparing final answer"};
  // A partial answer reports only the stage and summary, with no tool name, id or completed
  // status.
  if (r.is_partial) return u;
  for (const auto& c : r.choices) {
    const am::Message* m = nullptr;
    if (!c.message.tool_id.empty() || !c.message.tool_name.empty()) {
      m = &c.message;
    } else if (!c.delta.tool_id.empty() || !c.delta.tool_name.empty()) {
      m = &c.delta;
    }
    if (!m) continue;
    u.toolName = base::TrimmedCopy(m->tool_name);
    u.toolCallID = base::TrimmedCopy(m->tool_id);
    // Tested after trimming, so an id or name of blanks alone does not mark a tool as completed.
    if (!u.toolName.empty() || !u.toolCallID.empty()) u.toolStatus = gwproto::kToolCompleted;
    // Only the first choice that carries a tool id or name is used.
    break;
  }
  return u;
}

}  // namespace brindell::service::work::gateway
