#include "base/text/json.h"

#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <semaphore>

namespace brindell::base {

namespace {

// The most values (containers and scalars at any depth; keys not counted) a
// parsed value may hold. A text of tiny values costs a hundred times its
// size in memory, so its size alone does not bound the parse.
constexpr std::size_t kMaxJSONElements = 1'000'000;
// Parses that pass this many values take turns: at most kMaxLargeJSONParses
// of them build at once and the others wait for a turn before they go on.
// Waiting rather than failing: a parse under the cap is short, and a client
// of a busy server should not have to retry. Small parses never wait.
constexpr std::size_t kLargeJSONElements = 50'000;
constexpr int kMaxLargeJSONParses = 2;

// The turns of large parses, process-wide: whatever route or store a text
// comes through, only a few values of many elements are built at once.
std::counting_semaphore<kMaxLargeJSONParses>& LargeParseTurns() {
  static std::counting_semaphore<kMaxLargeJSONParses> turns(kMaxLargeJSONParses);
  return turns;
}

// Holds a turn from the moment a parse grows large until it has ended.
class LargeParseTurn {
 public:
  LargeParseTurn() = default;
  LargeParseTurn(const LargeParseTurn&) = delete;
  LargeParseTurn& operator=(const LargeParseTurn&) = delete;
  ~LargeParseTurn() {
    if (held_) LargeParseTurns().release();
  }
  void Take() {
    if (held_) return;
    LargeParseTurns().acquire();
    held_ = true;
  }

 private:
  bool held_ = false;
};

// Builds the value as nlohmann's own reader does, refusing what is too deep
// or holds too many values before it is built. (nlohmann's callback form of
// the reader walks the parent container at the end of every object, which
// makes an array of many objects quadratic in time.)
template <typename J>
class CappedReader {
 public:
  CappedReader(J& result, LargeParseTurn& turn) : dom_(result, true), turn_(turn) {}

  bool null() { return Count() && dom_.null(); }
  bool boolean(bool v) { return Count() && dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return Count() && dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return Count() && dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return Count() && dom_.number_float(v, s);
  }
  bool string(typename J::string_t& v) { return Count() && dom_.string(v); }
  bool binary(typename J::binary_t& v) { return Count() && dom_.binary(v); }
  bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
  bool key(typename J::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

  bool too_deep = false;
  bool too_many = false;

 private:
  bool Count() {
    if (++elements_ > kMaxJSONElements) {
      too_many = true;
      return false;
    }
    if (elements_ == kLargeJSONElements) turn_.Take();
    return true;
  }
  bool Open() {
    if (depth_ >= kMaxJSONDepth) {
      too_deep = true;
      return false;
    }
    ++depth_;
    return Count();
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  LargeParseTurn& turn_;
  int depth_ = 0;
  std::size_t elements_ = 0;
};

// nlohmann parses and destroys without recursion, but copying, comparing,
// encoding and walking a value recurse once per level, so an over-deep value
// has to be refused while it is read; the element cap ends the read at the
// first value past it.
template <typename J>
Result<J> ParseAny(std::string_view text) {
  LargeParseTurn turn;
  try {
    J v;
    CappedReader<J> reader(v, turn);
    bool ok = J::sax_parse(text.begin(), text.end(), &reader);
    if (reader.too_deep) return Err("invalid JSON: nesting deeper than {} levels", kMaxJSONDepth);
    if (reader.too_many) return Err("invalid JSON: more than {} values", kMaxJSONElements);
    if (!ok) return Err("invalid JSON");
    return v;
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the readable part.
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return Err("invalid JSON: {}", what);
  }
}

void EncodeString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Line and paragraph separators break JavaScript string literals.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

template <typename J>
void Encode(std::string& out, const J& v, const EncodeOptions& opt, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(opt.indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatFloatJSON(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      EncodeString(out, v.template get_ref<const std::string&>(), opt.escape_html);
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (opt.indent >= 0) newline(depth + 1);
        Encode(out, e, opt, depth + 1);
      }
      if (opt.indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (opt.indent >= 0) newline(depth + 1);
        EncodeString(out, it.key(), opt.escape_html);
        out += opt.indent >= 0 ? ": " : ":";
        Encode(out, it.value(), opt, depth + 1);
      }
      if (opt.indent >= 0) newline(depth);
      out += '}';
      return;
    }
  }
}

template <typename J>
std::string EncodeAny(const J& v, EncodeOptions opt) {
  std::string out;
  Encode(out, v, opt, 0);
  return out;
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) { return ParseAny<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return ParseAny<OrderedJson>(text); }

std::optional<double> NumberOf(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<std::int64_t> IntOf(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double f = v.get<double>();
    if (std::isnan(f)) return std::nullopt;
    if (f >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (f <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(f));
  }
  return std::nullopt;
}

const Json* FindField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<double> GetNumber(const Json& obj, std::string_view key) {
  const Json* f = FindField(obj, key);
  return f ? NumberOf(*f) : std::nullopt;
}

std::optional<std::int64_t> GetInt(const Json& obj, std::string_view key) {
  const Json* f = FindField(obj, key);
  return f ? IntOf(*f) : std::nullopt;
}

std::optional<std::string> GetString(const Json& obj, std::string_view key) {
  const Json* f = FindField(obj, key);
  if (!f || !f->is_string()) return std::nullopt;
  return f->get<std::string>();
}

std::optional<bool> GetBool(const Json& obj, std::string_view key) {
  const Json* f = FindField(obj, key);
  if (!f || !f->is_boolean()) return std::nullopt;
  return f->get<bool>();
}

Json NumberValue(double f) {
  if (std::isfinite(f) && std::trunc(f) == f && std::fabs(f) < 9.007199254740992e15) {
    return Json(static_cast<std::int64_t>(f));
  }
  return Json(f);
}

std::string EncodeJSON(const Json& v, EncodeOptions options) { return EncodeAny(v, options); }
std::string EncodeJSON(const OrderedJson& v, EncodeOptions options) { return EncodeAny(v, options); }
std::string EncodeJSONIndent(const Json& v) { return EncodeAny(v, EncodeOptions{.indent = 2}); }
std::string EncodeJSONIndent(const OrderedJson& v) { return EncodeAny(v, EncodeOptions{.indent = 2}); }

std::string_view FirstJSONValue(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r')) {
    ++start;
  }
  text.remove_prefix(start);
  if (text.empty()) return text;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return text.substr(0, i + 1);
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return text.substr(0, i + 1);
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':')) {
      return text.substr(0, i);
    }
  }
  return text;
}

}  // namespace brindell::base
