// Records declared once. A record lists its fields in one function template,
//
//   template <class V> void Fields(V& v, T& record);
//
// placed in the record's namespace (so that argument-dependent lookup finds
// it), which calls v(key, field) or v(key, field, flags) for each field in
// the order the formats write them. Every codec is a visitor over that one
// list: the JSON writer and the strict and lenient JSON readers in
// base/text/record_json.h, and format-specific ones such as the configuration's
// YAML codec. A new format is a new visitor; a new field is one new line.
//
// Example:
//
//   struct Point {
//     std::string Label;
//     std::int64_t X = 0;
//     std::optional<double> Weight;
//   };
//   template <class V>
//   void Fields(V& v, Point& p) {
//     v("label", p.Label);
//     v("x", p.X);
//     v("weight", p.Weight, base::kOmitEmpty);
//   }
//
//   base::OrderedJson j = base::RecordToJSON(point);      // {"label":"","x":0}
//   base::Status st = base::ReadJSONStrict(json, point);  // fails on {"x":"1"}
//   base::ReadJSONLenient(json, point);                   // skips {"x":"1"}
//
// This header is light on purpose (no JSON or YAML headers): records'
// public headers may include it; only the .cpp files that encode or decode
// include the visitors.
#pragma once

namespace brindell::base {

// Per-field rules, or-ed together as the third argument of a visitor call.
enum FieldFlags : unsigned {
  kFieldPlain = 0,
  // Writers leave the field out at its zero value: an empty text, list or map,
  // 0, false, an unset optional or pointer, a null JSON value (and an empty
  // JSON object unless kAnyJson). Records and times are never left out.
  kOmitEmpty = 1u << 0,
  // A JSON-valued field that takes any JSON value. Without it a JSON field is
  // an object: the strict reader requires one and the lenient reader skips
  // anything else.
  kAnyJson = 1u << 1,
};

// A visitor that accepts every field and does nothing.
struct FieldProbe {
  template <class F>
  void operator()(const char*, F&, unsigned = kFieldPlain) {}
};

// True for the types that declare Fields.
template <class T>
concept DeclaresFields = requires(FieldProbe& probe, T& record) { Fields(probe, record); };

// Runs the record's Fields with a visitor that only reads the fields, so that
// writers can take const records while each record declares Fields once.
template <class V, class T>
void VisitFields(V& visitor, const T& record) {
  Fields(visitor, const_cast<T&>(record));
}

}  // namespace brindell::base
