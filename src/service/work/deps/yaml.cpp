/*
 * Types YAML scalars from their tag and spelling, and reads single fields of a mapping into C++
 * values on top of that. The typing tries an explicit tag first, then the null and boolean words,
 * then integers, and floats last. The field readers share one pattern: an absent or null value
 * succeeds without touching the output, a fitting value is stored, and anything else becomes an
 * UnmarshalError that names the line, the kind found and the type wanted.
 */
#include "service/work/deps/yaml.h"

#include "base/text/text.h"

#include <charconv>

namespace brindell::service::work::deps {

namespace {

// An empty text is refused, so a bare "0x" or a lone sign does not count as a number.
bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
              : base == 8 ? (c >= '0' && c <= '7')
                          : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// One sign is taken off before the prefix is looked at, so "-0x1F" becomes "0x1F" and its "1F" is
// checked as hexadecimal.
bool IsInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (base::HasPrefix(s, "0x")) return IsDigits(s.substr(2), 16);
  if (base::HasPrefix(s, "0o")) return IsDigits(s.substr(2), 8);
  return IsDigits(s, 10);
}

bool IsFloat(std::string_view s) {
  static const std::string_view kSpecial[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf",
                                              "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (auto k : kSpecial) {
    if (s == k) return true;
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // Digits on both sides of the point are counted together, so "5." and ".5" both pass while "."
  // alone does not.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // An exponent needs at least one digit: "1e3" passes, "1e" and "1e+" do not.
    if (i == s.size()) return false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  // Leftover characters mean text: "1.2.3" stops at its second point.
  return i == s.size();
}

// Lists and mappings give their tag alone, scalars also their text, so the value in "bins: git"
// reads as !!str `git`.
std::string KindText(const YAML::Node& node) {
  if (node.IsSequence()) return "!!seq";
  if (node.IsMap()) return "!!map";
  std::string tag;
  switch (ScalarTypeOf(node)) {
    case ScalarType::kNull: tag = "!!null"; break;
    case ScalarType::kBool: tag = "!!bool"; break;
    case ScalarType::kInt: tag = "!!int"; break;
    case ScalarType::kFloat: tag = "!!float"; break;
    case ScalarType::kString: tag = "!!str"; break;
  }
  return tag + " `" + node.Scalar() + "`";
}

}  // namespace

ScalarType ScalarTypeOf(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return ScalarType::kNull;
  if (!node.IsScalar()) return ScalarType::kString;
  // The tag is judged before the text, since yaml-cpp gives quoted scalars the tag "!"; '42' would
  // otherwise pass as an integer.
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return ScalarType::kString;  // quoted or tagged text
  if (tag == "tag:yaml.org,2002:int") return ScalarType::kInt;
  if (tag == "tag:yaml.org,2002:float") return ScalarType::kFloat;
  if (tag == "tag:yaml.org,2002:bool") return ScalarType::kBool;
  if (tag == "tag:yaml.org,2002:null") return ScalarType::kNull;
  const std::string& s = node.Scalar();
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarType::kNull;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return ScalarType::kBool;
  }
  // Integers must be tried first, because IsFloat also accepts plain digits such as "42".
  if (IsInt(s)) return ScalarType::kInt;
  if (IsFloat(s)) return ScalarType::kFloat;
  return ScalarType::kString;
}

bool IsTextScalar(const YAML::Node& node) {
  return node.IsDefined() && node.IsScalar() && ScalarTypeOf(node) == ScalarType::kString;
}

base::Result<YAML::Node> LoadYAML(const std::string& text) {
  // yaml-cpp reports syntax errors by throwing; catching here turns them into an ordinary error
  // result.
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Err("yaml: {}", e.what());
  }
}

base::Error UnmarshalError(const YAML::Node& node, std::string_view into) {
  // yaml-cpp counts lines from zero, so one is added for the reader.
  return base::Error(
      fmt::format("yaml: line {}: cannot unmarshal {} into {}", node.Mark().line + 1, KindText(node), into));
}

base::Status DecodeString(const YAML::Node& map, const char* key, std::string& out) {
  YAML::Node v = map[key];
  // IsDefined has to come first: yaml-cpp throws when asked for the type of a missing key's node.
  if (!v.IsDefined() || v.IsNull()) return base::Ok();
  if (!v.IsScalar()) return tl::unexpected(UnmarshalError(v, "string"));
  out = v.Scalar();
  return base::Ok();
}

base::Status DecodeStrings(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
  YAML::Node v = map[key];
  if (!v.IsDefined() || v.IsNull()) return base::Ok();
  if (!v.IsSequence()) return tl::unexpected(UnmarshalError(v, "[]string"));
  // Items are gathered aside and moved over only when the whole list has passed, so a bad third
  // item leaves out untouched. An empty list does replace it.
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (item.IsNull()) {
      // A null item keeps its place as an empty text, so the list's length and order match the
      // YAML.
      items.emplace_back();
      continue;
    }
    if (!item.IsScalar()) return tl::unexpected(UnmarshalError(item, "string"));
    items.push_back(item.Scalar());
  }
  out = std::move(items);
  return base::Ok();
}

base::Status DecodeBool(const YAML::Node& map, const char* key, bool& out) {
  YAML::Node v = map[key];
  if (!v.IsDefined() || v.IsNull()) return base::Ok();
  if (v.IsScalar()) {
    const std::string& s = v.Scalar();
    if (ScalarTypeOf(v) == ScalarType::kBool) {
      out = base::ToLowerASCII(s) == "true";
      return base::Ok();
    }
  }
  return tl::unexpected(UnmarshalError(v, "bool"));
}

base::Status DecodeInt(const YAML::Node& map, const char* key, std::int64_t& out) {
  YAML::Node v = map[key];
  if (!v.IsDefined() || v.IsNull()) return base::Ok();
  if (v.IsScalar() && ScalarTypeOf(v) == ScalarType::kInt) {
    std::string_view s = v.Scalar();
    // std::from_chars takes a minus sign but no plus, so a leading "+" is dropped first.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be consumed; a value beyond 64 bits sets ec and ends in the error below.
    if (ec == std::errc() && p == s.data() + s.size()) {
      out = n;
      return base::Ok();
    }
  }
  return tl::unexpected(UnmarshalError(v, "int"));
}

}  // namespace brindell::service::work::deps
