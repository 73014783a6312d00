/*
 * Moves single values between JSON maps and typed fields. Each Read function changes its output
 * and returns true only when the key holds an accepted kind of value, so a caller can keep a
 * default or try another key on false. The Put functions fill plain maps, and the Json functions
 * fill ordered JSON, where keys come out in the order they were added. Nothing is shared between
 * calls.
 */
#include "runtime/options_map.h"

#include "base/text.h"

namespace brindell::runtime::optmap {

namespace {

// The result points into m, so it is valid only while m lives and is not changed. Null, arrays and
// scalars have no keys and give nullptr.
const base::Json* At(const base::Json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

}  // namespace

// A refused value leaves out untouched; it does not reset an optional that was already set.
bool ReadInt(const base::Json& m, std::string_view key, std::optional<std::int64_t>& out) {
  std::optional<std::int64_t> v = base::GetInt(m, key);
  if (!v) return false;
  out = v;
  return true;
}

bool ReadInt(const base::Json& m, std::string_view key, std::int64_t& out) {
  std::optional<std::int64_t> v = base::GetInt(m, key);
  if (!v) return false;
  out = *v;
  return true;
}

bool ReadFloat(const base::Json& m, std::string_view key, std::optional<double>& out) {
  std::optional<double> v = base::GetNumber(m, key);
  if (!v) return false;
  out = v;
  return true;
}

bool ReadFloat(const base::Json& m, std::string_view key, double& out) {
  std::optional<double> v = base::GetNumber(m, key);
  if (!v) return false;
  out = *v;
  return true;
}

bool ReadBool(const base::Json& m, std::string_view key, std::optional<bool>& out) {
  std::optional<bool> v = base::GetBool(m, key);
  if (!v) return false;
  out = v;
  return true;
}

bool ReadBool(const base::Json& m, std::string_view key, bool& out) {
  std::optional<bool> v = base::GetBool(m, key);
  if (!v) return false;
  out = *v;
  return true;
}

// Empty text comes back as a set "", distinct from nullopt.
std::optional<std::string> StringAt(const base::Json& m, std::string_view key) { return base::GetString(m, key); }

// Empty text is accepted and clears out.
bool ReadString(const base::Json& m, std::string_view key, std::string& out) {
  std::optional<std::string> v = base::GetString(m, key);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// Blank text is accepted here: "  " sets out to "" and returns true, where ReadNonBlank would keep
// the old value.
bool ReadTrimmed(const base::Json& m, std::string_view key, std::string& out) {
  std::optional<std::string> v = base::GetString(m, key);
  if (!v) return false;
  out = std::string(base::TrimSpace(*v));
  return true;
}

bool ReadNonBlank(const base::Json& m, std::string_view key, std::string& out) {
  std::optional<std::string> v = base::GetString(m, key);
  if (!v) return false;
  std::string_view t = base::TrimSpace(*v);
  if (t.empty()) return false;
  // t is a view into v, so the text is copied before v goes away.
  out = std::string(t);
  return true;
}

// An empty object is accepted and replaces out; null and arrays are refused.
bool ReadObject(const base::Json& m, std::string_view key, base::Json& out) {
  const base::Json* v = At(m, key);
  if (v == nullptr || !v->is_object()) return false;
  out = *v;
  return true;
}

void PutIfSet(base::Json& m, const char* key, const std::optional<std::int64_t>& v) {
  if (v) m[key] = *v;
}
void PutIfSet(base::Json& m, const char* key, const std::optional<double>& v) {
  if (v) m[key] = *v;
}
// A set false is written, unlike in PutIfTrue.
void PutIfSet(base::Json& m, const char* key, const std::optional<bool>& v) {
  if (v) m[key] = *v;
}
void PutIfNotEmpty(base::Json& m, const char* key, const std::string& v) {
  if (!v.empty()) m[key] = v;
}
void PutIfTrue(base::Json& m, const char* key, bool v) {
  if (v) m[key] = true;
}

namespace {
template <typename T>
void JsonOptionalImpl(base::OrderedJson& j, const char* key, const std::optional<T>& v, bool omit) {
  // Tests whether a value is set, not what it is, so 0 and false are written.
  if (v) {
    j[key] = *v;
  } else if (!omit) {
    j[key] = nullptr;
  }
}
}  // namespace

void JsonOptional(base::OrderedJson& j, const char* key, const std::optional<std::int64_t>& v, bool omit) {
  JsonOptionalImpl(j, key, v, omit);
}
void JsonOptional(base::OrderedJson& j, const char* key, const std::optional<double>& v, bool omit) {
  JsonOptionalImpl(j, key, v, omit);
}
void JsonOptional(base::OrderedJson& j, const char* key, const std::optional<bool>& v, bool omit) {
  JsonOptionalImpl(j, key, v, omit);
}
void JsonOmitEmpty(base::OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void JsonOmitFalse(base::OrderedJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void JsonOmitZero(base::OrderedJson& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
// Converts recursively, rebuilding nested objects and arrays value by value.
base::OrderedJson ToOrdered(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::object: {
      base::OrderedJson o = base::OrderedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = ToOrdered(it.value());
      return o;
    }
    case base::Json::value_t::array: {
      base::OrderedJson a = base::OrderedJson::array();
      for (const base::Json& e : v) a.push_back(ToOrdered(e));
      return a;
    }
    case base::Json::value_t::string:
      return v.get<std::string>();
    case base::Json::value_t::boolean:
      return v.get<bool>();
    case base::Json::value_t::number_integer:
      return v.get<std::int64_t>();
    // Kept apart from signed integers so that values above the int64 maximum survive.
    case base::Json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case base::Json::value_t::number_float:
      return v.get<double>();
    // Null lands here, as does any kind not listed above.
    default:
      return nullptr;
  }
}

// Null and other non-objects are left out as well.
void JsonOmitEmptyObject(base::OrderedJson& j, const char* key, const base::Json& v) {
  if (v.is_object() && !v.empty()) j[key] = ToOrdered(v);
}

}  // namespace brindell::runtime::optmap
