/*
 * Pins the mapping between C++ records and JSON by passing one record with a wide mix of field
 * types through the writer, the strict reader and the lenient reader. The two Fields templates
 * describe the records once for both directions, so a changed key or flag there shifts the
 * expectations of several tests. Written JSON is compared as exact text, which makes key order
 * part of the contract.
 */
#include "base/text/record_json.h"

#include <gtest/gtest.h>

namespace brindell::base {
namespace {

// A list that remembers whether it was given a value, like the manifests' Nullable.
struct Present : std::vector<std::string> {
  // A list with elements counts as non-null even when unmarked, so the flag only matters for
  // telling an empty list from an unset one.
  bool IsNull() const { return !present && empty(); }
  void MarkPresent() { present = true; }
  bool present = false;
};

struct Inner {
  std::int64_t N = 0;
};
template <class V>
void Fields(V& v, Inner& r) {
  v("n", r.N);
}

struct Sample {
  std::string Text;
  std::string Skip;
  int Small = 0;
  double F = 0;
  bool B = false;
  std::optional<std::int64_t> Opt;
  std::vector<std::string> List;
  std::map<std::string, std::vector<Inner>> Map;
  Present Maybe;
  Json Obj;
  Json Any;
  Time When;
  Inner Sub;
  std::vector<Inner> Subs;
};
template <class V>
void Fields(V& v, Sample& r) {
  // The order of these calls is the key order in the written JSON. The flags decide which unset
  // fields vanish: list has none and is written as null, while skip is left out.
  v("text", r.Text);
  v("skip", r.Skip, kOmitEmpty);
  v("small", r.Small);
  v("f", r.F);
  v("b", r.B, kOmitEmpty);
  v("opt", r.Opt);
  v("list", r.List);
  v("map", r.Map, kOmitEmpty);
  v("maybe", r.Maybe);
  v("obj", r.Obj, kOmitEmpty);
  v("any", r.Any, kAnyJson | kOmitEmpty);
  v("when", r.When);
  v("sub", r.Sub);
  v("subs", r.Subs, kOmitEmpty);
}

TEST(RecordJSON, WriterKeepsOrderOmitsAndWritesNullForUnsetValues) {
  Sample s;
  EXPECT_EQ(EncodeJSON(RecordToJSON(s)),
            R"({"text":"","small":0,"f":0,"opt":null,"list":null,"maybe":null,"when":"0001-01-01T00:00:00Z",)"
            R"("sub":{"n":0}})");
  s.Maybe.MarkPresent();
  // operator[] inserts an empty vector; under a map key it is written as [], while the empty list
  // field comes out as null.
  s.Map["k"];
  s.Obj = Json::object();  // an empty object counts as empty
  s.Any = Json::array();   // any value but null is kept
  s.F = 2.5;
  // An optional holding 0 is written as 0; only an empty one gives null.
  s.Opt = 0;
  EXPECT_EQ(EncodeJSON(RecordToJSON(s)),
            R"({"text":"","small":0,"f":2.5,"opt":0,"list":null,"map":{"k":[]},"maybe":[],"any":[],)"
            R"("when":"0001-01-01T00:00:00Z","sub":{"n":0}})");
}

TEST(RecordJSON, StrictReaderNamesThePathOfTheFirstWrongValue) {
  Sample s;
  // 4.0 passes as an integer because it has no fraction, a null list element becomes an empty
  // string, and the unknown key is ignored.
  auto ok = ReadJSONStrict(*ParseJSON(R"({"text":"t","small":4.0,"list":["a",null],"maybe":[],"unknown":1,
    "map":{"k":null,"l":[null,{"n":2}]},"any":[1],"opt":null,"when":"2024-01-02T03:04:05Z"})"),
                           s);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(s.Small, 4);
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(s.Maybe.IsNull());
  EXPECT_TRUE(s.Map.at("k").empty());
  EXPECT_EQ(s.Map.at("l")[1].N, 2);
  EXPECT_FALSE(s.Opt);
  EXPECT_EQ(s.When.FormatRFC3339Nano(), "2024-01-02T03:04:05Z");

  // Map keys and array indexes join the path with dots, so map.k.0.n is member n of element 0
  // under key k.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "want object, got array"},
      {R"({"small":1.5})", R"(field "small": want integer, got number)"},
      {R"({"b":1})", R"(field "b": want boolean, got number)"},
      {R"({"obj":[]})", R"(field "obj": want object, got array)"},
      {R"({"map":{"k":[{"n":"x"}]}})", R"(field "map.k.0.n": want integer, got string)"},
      {R"({"subs":[3]})", R"(field "subs.0": want object, got number)"},
  };
  for (const auto& [text, want] : cases) {
    Sample t;
    auto st = ReadJSONStrict(*ParseJSON(text), t);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().message(), want);
  }
}

TEST(RecordJSON, StrictReaderCanMatchKeysIgnoringCaseExactKeyFirst) {
  const char* text = R"({"TEXT":"upper","text":"exact","SMALL":3,"Sub":{"N":7},"Subs":[{"n":1}]})";
  Sample exact;
  ASSERT_TRUE(ReadJSONStrict(*ParseJSON(text), exact));
  EXPECT_EQ(exact.Text, "exact");
  EXPECT_EQ(exact.Small, 0);  // exact matching stays the default
  EXPECT_EQ(exact.Sub.N, 0);

  Sample folded;
  ASSERT_TRUE(ReadJSONStrict(*ParseJSON(text), folded, KeyMatch::kIgnoreCase));
  EXPECT_EQ(folded.Text, "exact");
  EXPECT_EQ(folded.Small, 3);
  EXPECT_EQ(folded.Sub.N, 7);  // nested records match the same way
  ASSERT_EQ(folded.Subs.size(), 1u);
  EXPECT_EQ(folded.Subs[0].N, 1);

  Sample bad;
  auto st = ReadJSONStrict(*ParseJSON(R"({"Small":"x"})"), bad, KeyMatch::kIgnoreCase);
  ASSERT_FALSE(st);
  // The path shows the record's own spelling, small, not the input's Small.
  EXPECT_EQ(st.error().message(), R"(field "small": want integer, got string)");
}

TEST(RecordJSON, LenientReaderSkipsWrongTypesAndTruncatesNumbers) {
  Sample s;
  s.Text = "kept";
  // A wrong type leaves a scalar field as it was, while wrong elements are dropped from a list, so
  // five of "subs" goes and one entry stays.
  ReadJSONLenient(*ParseJSON(R"({"text":1,"small":8.9,"f":3,"b":"yes","list":["a",2,"b"],"obj":[1],
    "when":"not a time","sub":{"n":1e30},"subs":[{"n":1},5]})"),
                  s);
  EXPECT_EQ(s.Text, "kept");
  EXPECT_EQ(s.Small, 8);
  EXPECT_EQ(s.F, 3);
  EXPECT_FALSE(s.B);
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.Obj.is_null());
  EXPECT_TRUE(s.When.IsZero());
  // 1e30 is beyond the int64 range and is clamped to its maximum.
  EXPECT_EQ(s.Sub.N, std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(s.Subs.size(), 1u);

  std::optional<double> f;
  EXPECT_TRUE(ReadFieldLenient(*ParseJSON(R"({"x":2})"), "x", f));
  EXPECT_EQ(f, 2.0);
  // False covers both a value of the wrong type and an input that is not an object.
  EXPECT_FALSE(ReadFieldLenient(*ParseJSON(R"({"x":"2"})"), "x", f));
  EXPECT_FALSE(ReadFieldLenient(*ParseJSON("[]"), "x", f));
}

}  // namespace
}  // namespace brindell::base
