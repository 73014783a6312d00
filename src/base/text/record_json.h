// The JSON visitors over records that declare their fields once (see
// base/text/fields.h): a writer, a strict reader that fails on the first value of
// a wrong type, and a lenient reader that skips such values. Include this
// only from .cpp files: it pulls in the whole of nlohmann/json.
//
// Field types the visitors know: std::string, bool, integers, floating point,
// base::Time (RFC 3339 text), base::Json (an object, or any value with
// kAnyJson), std::shared_ptr<const base::OrderedJson> (a document passed
// through whole), std::optional<T>, std::vector<T>, std::map<std::string, T>,
// list or map types with presence (IsNull/MarkPresent, such as the
// manifests' Nullable), and records that declare Fields.
#pragma once

#include "base/error/error.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/time.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace brindell::base {

namespace record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A list or map that remembers whether it was ever given a value.
template <class T>
concept WithPresence = requires(T& t, const T& c) {
  { c.IsNull() } -> std::convertible_to<bool>;
  t.MarkPresent();
};

template <class T>
concept ListType = requires { typename T::value_type; } && std::derived_from<T, std::vector<typename T::value_type>>;

template <class T>
concept MapType = requires { typename T::mapped_type; } &&
                  std::derived_from<T, std::map<std::string, typename T::mapped_type>>;

template <class T>
concept Number = (std::is_integral_v<T> || std::is_floating_point_v<T>) && !std::is_same_v<T, bool>;

using Document = std::shared_ptr<const OrderedJson>;

// The JSON type's name as the strict reader's errors give it.
inline const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// The member of obj named key: the exact key, else with kIgnoreCase the first
// key equal to it under case folding; obj.end() when there is none.
inline Json::const_iterator FindKey(const Json& obj, const char* key, bool ignore_case) {
  auto it = obj.find(key);
  if (it != obj.end() || !ignore_case) return it;
  std::string_view want(key);
  for (it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), want)) return it;
  }
  return obj.end();
}

}  // namespace record_detail

// How the readers find a field's key in an object.
enum class KeyMatch {
  kExact,
  // The exact key first, else one equal to it ignoring letter case, so files
  // written by hand or by other tools with "Name" for "name" still read.
  kIgnoreCase,
};

// Writes a record as a JSON object (J is Json or OrderedJson): fields in
// declaration order (Json sorts them anyway), kOmitEmpty fields left out at
// their zero value. A list or map field that holds nothing and has no
// presence is written null, as it never received a value; lists and maps
// inside a list or map are written as they are. Unset optionals and pointers
// are null; times are RFC 3339 with up to nine fractional digits.
template <class J>
class JsonWriter {
 public:
  explicit JsonWriter(J& out) : out_(out) {
    if (!out_.is_object()) out_ = J::object();
  }

  template <class T>
  static J Record(const T& record) {
    J out = J::object();
    JsonWriter w(out);
    VisitFields(w, record);
    return out;
  }

  template <class F>
  void operator()(const char* key, const F& field, unsigned flags = kFieldPlain) {
    if ((flags & kOmitEmpty) && IsEmpty(field, flags)) return;
    if constexpr (record_detail::ListType<F> || record_detail::MapType<F>) {
      if constexpr (!record_detail::WithPresence<F>) {
        if (field.empty()) {
          out_[key] = nullptr;
          return;
        }
      }
    }
    out_[key] = Value(field, flags);
  }

  // The value of one field or element.
  template <class F>
  static J Value(const F& v, unsigned flags = kFieldPlain) {
    using namespace record_detail;
    if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, bool> || Number<F>) {
      return J(v);
    } else if constexpr (std::is_same_v<F, Time>) {
      return J(v.FormatRFC3339Nano());
    } else if constexpr (std::is_same_v<F, Json> || std::is_same_v<F, OrderedJson>) {
      return J(v);
    } else if constexpr (std::is_same_v<F, Document>) {
      if (!v) return J(nullptr);
      return J(*v);
    } else if constexpr (IsOptional<F>::value) {
      if (!v) return J(nullptr);
      return Value(*v, flags);
    } else if constexpr (WithPresence<F> && (ListType<F> || MapType<F>)) {
      if (v.IsNull()) return J(nullptr);
      return Container(v, flags);
    } else if constexpr (ListType<F> || MapType<F>) {
      return Container(v, flags);
    } else {
      static_assert(DeclaresFields<F>, "field type has no JSON form");
      return Record(v);
    }
  }

  // True iff kOmitEmpty leaves v out.
  template <class F>
  static bool IsEmpty(const F& v, unsigned flags) {
    using namespace record_detail;
    if constexpr (std::is_same_v<F, std::string> || ListType<F> || MapType<F>) {
      return v.empty();
    } else if constexpr (std::is_same_v<F, bool>) {
      return !v;
    } else if constexpr (Number<F>) {
      return v == 0;
    } else if constexpr (IsOptional<F>::value || std::is_same_v<F, Document>) {
      return !v;
    } else if constexpr (std::is_same_v<F, Json> || std::is_same_v<F, OrderedJson>) {
      if (v.is_null()) return true;
      return !(flags & kAnyJson) && (v.is_object() || v.is_array()) && v.empty();
    } else {
      return false;
    }
  }

 private:
  template <class C>
  static J Container(const C& c, unsigned flags) {
    if constexpr (record_detail::MapType<C>) {
      J out = J::object();
      for (const auto& [k, e] : c) out[k] = Value(e, flags);
      return out;
    } else {
      J out = J::array();
      for (const auto& e : c) out.push_back(Value(e, flags));
      return out;
    }
  }

  J& out_;
};

// record as an OrderedJson object (see JsonWriter).
template <class T>
OrderedJson RecordToJSON(const T& record) {
  return JsonWriter<OrderedJson>::Record(record);
}

// Reads a record strictly. A missing key or an explicit null leaves a field
// as it is; a value of the wrong type fails the whole read, naming the path
// of the value ("field \"a.0.b\": want integer, got string"). Integers take
// integer numbers and whole floats; std::uint64_t takes any number (see
// AsUnsigned); floats take any number; a list's or
// map's null element reads as the element's zero value. Unknown keys are
// ignored. Fields that were read before a failure keep what they read.
class StrictJsonReader {
 public:
  // Reads j (an object, or null for nothing) into record; keys of nested
  // records are matched the same way.
  template <class T>
  static Status Read(const Json& j, T& record, KeyMatch match = KeyMatch::kExact) {
    StrictJsonReader r;
    r.ignore_case_ = match == KeyMatch::kIgnoreCase;
    r.ReadValue(j, record, kFieldPlain);
    if (r.error_) return tl::unexpected(std::move(*r.error_));
    return Ok();
  }

  template <class F>
  void operator()(const char* key, F& field, unsigned flags = kFieldPlain) {
    if (error_) return;
    auto it = record_detail::FindKey(*obj_, key, ignore_case_);
    if (it == obj_->end() || it->is_null()) return;
    Scope s(this, key);
    ReadValue(*it, field, flags);
  }

 private:
  struct Scope {
    Scope(StrictJsonReader* r, std::string name) : r_(r) { r_->path_.push_back(std::move(name)); }
    ~Scope() { r_->path_.pop_back(); }
    StrictJsonReader* r_;
  };

  template <class F>
  void ReadValue(const Json& v, F& out, unsigned flags) {
    using namespace record_detail;
    if (error_ || v.is_null()) return;
    if constexpr (std::is_same_v<F, std::string>) {
      if (!v.is_string()) return Fail("string", v);
      out = v.get<std::string>();
    } else if constexpr (std::is_same_v<F, bool>) {
      if (!v.is_boolean()) return Fail("boolean", v);
      out = v.get<bool>();
    } else if constexpr (std::is_same_v<F, std::uint64_t>) {
      if (!v.is_number()) return Fail("number", v);
      out = AsUnsigned(v);
    } else if constexpr (std::is_integral_v<F>) {
      std::optional<std::int64_t> i = AsInt(v);
      if (!i) return Fail("integer", v);
      out = static_cast<F>(*i);
    } else if constexpr (std::is_floating_point_v<F>) {
      if (!v.is_number()) return Fail("number", v);
      out = v.get<F>();
    } else if constexpr (std::is_same_v<F, Time>) {
      if (!v.is_string()) return Fail("time", v);
      Result<Time> t = ParseRFC3339(v.get<std::string>());
      if (!t) return Fail("time", v);
      out = *t;
    } else if constexpr (std::is_same_v<F, Json>) {
      if (!(flags & kAnyJson) && !v.is_object()) return Fail("object", v);
      out = v;
    } else if constexpr (std::is_same_v<F, Document>) {
      out = std::make_shared<const OrderedJson>(OrderedJson(v));
    } else if constexpr (IsOptional<F>::value) {
      typename F::value_type value{};
      ReadValue(v, value, flags);
      out = std::move(value);
    } else if constexpr (MapType<F>) {
      if (!v.is_object()) return Fail("object", v);
      out.clear();
      for (auto it = v.begin(); it != v.end() && !error_; ++it) {
        Scope s(this, it.key());
        ReadValue(it.value(), out[it.key()], flags);
      }
      if constexpr (WithPresence<F>) out.MarkPresent();
    } else if constexpr (ListType<F>) {
      if (!v.is_array()) return Fail("array", v);
      out.clear();
      out.reserve(v.size());
      for (std::size_t i = 0; i < v.size() && !error_; ++i) {
        Scope s(this, std::to_string(i));
        out.emplace_back();
        ReadValue(v[i], out.back(), flags);
      }
      if constexpr (WithPresence<F>) out.MarkPresent();
    } else {
      static_assert(DeclaresFields<F>, "field type has no JSON form");
      if (!v.is_object()) return Fail("object", v);
      const Json* outer = obj_;
      obj_ = &v;
      Fields(*this, out);
      obj_ = outer;
    }
  }

  // Integers as written; a float only when it is whole and fits.
  static std::optional<std::int64_t> AsInt(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
      double f = v.get<double>();
      if (std::trunc(f) == f && std::fabs(f) < 9.2e18) return static_cast<std::int64_t>(f);
    }
    return std::nullopt;
  }

  // Sizes and counts as system tools print them: exact when written as an
  // unsigned integer, otherwise truncated, with negatives at 0 and values past
  // the range at the largest one (converting such a double is undefined).
  static std::uint64_t AsUnsigned(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    double f = v.get<double>();
    if (!(f > 0)) return 0;
    if (f >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(f);
  }

  void Fail(const char* want, const Json& got) {
    if (error_) return;
    if (path_.empty()) {
      error_ = Error(fmt::format("want object, got {}", record_detail::TypeName(got)));
      return;
    }
    error_ = Error(fmt::format("field {}: want {}, got {}", Quote(Join(path_, ".")), want,
                               record_detail::TypeName(got)));
  }

  const Json* obj_ = nullptr;
  bool ignore_case_ = false;
  std::vector<std::string> path_;
  std::optional<Error> error_;
};

// Reads a record leniently: a missing key or a value of another type leaves
// the field as it is, so nothing ever fails. Integers take any number (a
// float is truncated toward zero, out-of-range values clamp), floats any
// number, texts and booleans only their own type, a time only an RFC 3339
// text; a list or map that is read replaces the old one and keeps only the
// elements of the right type.
class LenientJsonReader {
 public:
  // Reads the fields of j when it is an object; anything else reads nothing.
  template <class T>
  static void Read(const Json& j, T& record) {
    LenientJsonReader r;
    r.ReadValue(j, record, kFieldPlain);
  }

  // One value; true iff it had the field's type and was taken.
  template <class F>
  static bool ReadValue(const Json& v, F& out, unsigned flags = kFieldPlain) {
    using namespace record_detail;
    if constexpr (std::is_same_v<F, std::string>) {
      if (!v.is_string()) return false;
      out = v.get<std::string>();
    } else if constexpr (std::is_same_v<F, bool>) {
      if (!v.is_boolean()) return false;
      out = v.get<bool>();
    } else if constexpr (std::is_integral_v<F>) {
      std::optional<std::int64_t> i = IntOf(v);
      if (!i) return false;
      out = static_cast<F>(*i);
    } else if constexpr (std::is_floating_point_v<F>) {
      std::optional<double> f = NumberOf(v);
      if (!f) return false;
      out = static_cast<F>(*f);
    } else if constexpr (std::is_same_v<F, Time>) {
      if (!v.is_string()) return false;
      Result<Time> t = ParseRFC3339(v.get<std::string>());
      if (!t) return false;
      out = *t;
    } else if constexpr (std::is_same_v<F, Json>) {
      if (v.is_null() || (!(flags & kAnyJson) && !v.is_object())) return false;
      out = v;
    } else if constexpr (std::is_same_v<F, Document>) {
      if (v.is_null()) return false;
      out = std::make_shared<const OrderedJson>(OrderedJson(v));
    } else if constexpr (IsOptional<F>::value) {
      typename F::value_type value{};
      if (!ReadValue(v, value, flags)) return false;
      out = std::move(value);
    } else if constexpr (MapType<F>) {
      if (!v.is_object()) return false;
      out.clear();
      for (auto it = v.begin(); it != v.end(); ++it) {
        typename F::mapped_type e{};
        if (ReadValue(it.value(), e, flags)) out[it.key()] = std::move(e);
      }
      if constexpr (WithPresence<F>) out.MarkPresent();
    } else if constexpr (ListType<F>) {
      if (!v.is_array()) return false;
      out.clear();
      for (const Json& item : v) {
        typename F::value_type e{};
        if (ReadValue(item, e, flags)) out.push_back(std::move(e));
      }
      if constexpr (WithPresence<F>) out.MarkPresent();
    } else {
      static_assert(DeclaresFields<F>, "field type has no JSON form");
      if (!v.is_object()) return false;
      LenientJsonReader r;
      r.obj_ = &v;
      Fields(r, out);
    }
    return true;
  }

  template <class F>
  void operator()(const char* key, F& field, unsigned flags = kFieldPlain) {
    auto it = obj_->find(key);
    if (it != obj_->end()) ReadValue(*it, field, flags);
  }

 private:
  const Json* obj_ = nullptr;
};

// obj[key] read leniently into out (see LenientJsonReader); true iff taken.
// False when obj is no object or has no such key.
template <class F>
bool ReadFieldLenient(const Json& obj, std::string_view key, F& out, unsigned flags = kFieldPlain) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  return LenientJsonReader::ReadValue(*it, out, flags);
}

// Shorthands.
template <class T>
Status ReadJSONStrict(const Json& j, T& record, KeyMatch match = KeyMatch::kExact) {
  return StrictJsonReader::Read(j, record, match);
}
template <class T>
void ReadJSONLenient(const Json& j, T& record) {
  LenientJsonReader::Read(j, record);
}

}  // namespace brindell::base
