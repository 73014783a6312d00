/*
 * Pins down the JSON form of the manifests and the path rules. Fixtures are decoded and encoded
 * again and must match byte for byte, while records built in code are compared with literal text
 * to fix field order and the omit rules. Other cases cover type errors with their field paths,
 * broken UTF-8 and relative paths that climb out of their folder.
 */
#include "manifest/codec.h"

#include <gtest/gtest.h>

#include "base/file.h"

namespace brindell::manifest {
namespace {

// A fixture that can't be read marks the test as failed but doesn't stop it; the caller goes on
// with an empty string.
std::string Fixture(const char* name) {
  auto data = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(data) << name;
  return data ? *data : std::string();
}

TEST(CodecTest, ReencodingAnImportedManifestGivesTheSameBytes) {
  std::string text = Fixture("imported.json");
  auto m = DecodeModelManifest(text);
  ASSERT_TRUE(m) << m.error().message();
  // The encoder leaves out the final line feed and the fixture ends with one, so it is added
  // before the comparison.
  EXPECT_EQ(EncodeModelManifest(*m) + "\n", text);

  // What the bytes say survives in memory: a present 0 size, null vs [] and {}.
  const auto& xpu = m->architectures[0].xpus[0];
  EXPECT_EQ(xpu.downloads.at("hugging_face")[0].file_size, 0);
  // Null and empty are different states: this list was null in the text, while the description
  // below was an empty map. Folding one into the other would change the bytes on encoding.
  EXPECT_TRUE(m->architectures[1].xpus.IsNull());
  EXPECT_FALSE(m->description.IsNull());
  EXPECT_TRUE(m->description.empty());
  EXPECT_EQ(m->playground->parameters[0].default_value, 0);
  EXPECT_TRUE(m->playground->parameters[0].options[1].value.is_null());
}

// Sets only a few fields, so the expected text shows what happens to the rest: plain strings and
// numbers are written as "" and 0, unset lists and maps that can't be omitted as null, and
// omittable ones such as parameters don't appear at all.
TEST(CodecTest, AbsentFieldsAreOmittedOrNull) {
  ModelManifest m;
  m.name = "x";
  ModelArchitecture a;
  a.arch = "amd64";
  a.os = "linux";
  ModelXPU x;
  x.vendor = "all";
  x.type = "cpu";
  a.xpus.push_back(x);
  m.architectures.push_back(a);
  EXPECT_EQ(EncodeModelManifest(m), R"({
  "name": "x",
  "version": "",
  "type": "",
  "display_name": null,
  "description": null,
  "architectures": [
    {
      "arch": "amd64",
      "os": "linux",
      "xpus": [
        {
          "vendor": "all",
          "type": "cpu",
          "downloads": null,
          "requirements": {
            "recommended_ram": 0,
            "recommended_vram": 0
          }
        }
      ]
    }
  ],
  "parameter_count": 0,
  "is_moe": false,
  "num_experts": 0,
  "active_experts": 0,
  "active_parameters": 0
})");
}

TEST(CodecTest, WholeFloatsAndEmptyParameterMaps) {
  ModelManifest m;
  m.parameter_count = 8;
  m.active_parameters = 0.5;
  m.parameters = base::Json::object();
  std::string out = EncodeModelManifest(m);
  // The comma is part of the search text, so "8.0," would not match: a whole floating-point value
  // has to be written without a fraction.
  EXPECT_NE(out.find("\"parameter_count\": 8,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"active_parameters\": 0.5"), std::string::npos) << out;
  // An empty object counts as empty for the omit rule, so the key must be gone and not written as
  // {}.
  EXPECT_EQ(out.find("\"parameters\""), std::string::npos) << out;
}

TEST(CodecTest, DecodingIgnoresUnknownKeysAndRejectsWrongTypes) {
  // 8.0 is accepted for an integer field because it has no fraction; 1.5 is refused in the cases
  // below. A null list element is not an error and still takes up a place, hence the size of 1.
  auto ok = DecodeModelManifest(R"({"name": "n", "metadata": {"x": 1}, "Unknown": [], "num_experts": 8.0,
    "display_name": null, "architectures": [null]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->num_experts, 8);
  EXPECT_TRUE(ok->display_name.IsNull());
  ASSERT_EQ(ok->architectures.size(), 1u);

  struct Case {
    const char* json;
    const char* want;  // part of the message
  };
  // List positions appear in the error path as plain numbers, as in "architectures.0.xpus.0", and
  // map keys appear as they are.
  const Case cases[] = {
      {R"([])", "want object, got array"},
      {R"({"name": 1})", R"(field "name": want string, got number)"},
      {R"({"num_experts": 1.5})", "want integer"},
      {R"({"is_moe": "yes"})", "want boolean"},
      {R"({"parameters": [1]})", R"(field "parameters": want object)"},
      {R"({"architectures": [{"xpus": [{"downloads": {"hugging_face": [{"file_size": "1"}]}}]}]})",
       R"(field "architectures.0.xpus.0.downloads.hugging_face.0.file_size": want integer, got string)"},
      {R"({"display_name": {"en": 3}})", R"(field "display_name.en")"},
      {R"({"name": "x",)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto m = DecodeModelManifest(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_NE(m.error().message().find(c.want), std::string::npos) << c.json << " -> " << m.error().message();
  }
}

TEST(CodecTest, BrokenUTF8BecomesReplacementCharacters) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and "b" is one; joined, it would be read as \xffb. The expected string is split for the same
  // reason.
  auto m = DecodeModelManifest(
      "{\"name\": \"a\xff"
      "b\"}");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(CodecTest, RuntimeAndAppOmitRules) {
  RuntimeManifest r;
  r.name = "r";
  Architecture a;
  a.arch = "amd64";
  a.os = "linux";
  XPU x;
  x.vendor = "cpu";
  x.type = "cpu";
  // Setting this field to "" makes it appear in the output, while rocm_backend, left unset, is
  // omitted. So an unset backend and an empty one are told apart.
  x.cuda_backend = "";
  XPUVersion v;
  v.version = "b1";
  x.versions.push_back(v);
  a.xpus.push_back(x);
  r.architectures.push_back(a);
  // Unset downloads of a runtime version and unset commands are written as {}, unlike the null
  // that a model's downloads get in the test above.
  EXPECT_EQ(EncodeRuntimeManifest(r), R"({
  "name": "r",
  "architectures": [
    {
      "arch": "amd64",
      "os": "linux",
      "xpus": [
        {
          "vendor": "cpu",
          "type": "cpu",
          "cuda_backend": "",
          "versions": [
            {
              "version": "b1",
              "downloads": {},
              "file_size": 0,
              "sha_256": ""
            }
          ],
          "requirements": {
            "recommended_ram": 0,
            "recommended_vram": 0
          }
        }
      ]
    }
  ],
  "commands": {}
})");

  AppManifest app;
  app.name = "a";
  UIModeDef ui;
  ui.type = "desktop";
  app.ui_modes.push_back(ui);
  EXPECT_EQ(EncodeAppManifest(app), R"({
  "name": "a",
  "display_name": null,
  "description": null,
  "ui_modes": [
    {
      "type": "desktop",
      "label": null
    }
  ],
  "architectures": null
})");
  // The nulls in the text must come back as null members, or the equality below would fail.
  auto back = DecodeAppManifest(EncodeAppManifest(app));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, app);
}

TEST(SafePathTest, RelativePathsThatStayInside) {
  struct Case {
    const char* path;
    bool safe;
  };
  // "a/../b" returns to its start without going above it and passes; "a/../../b" goes one level
  // too far. The backslash cases must give the same answers on every platform, since the check
  // works on characters and not on the file system.
  const Case cases[] = {
      {"model.gguf", true},
      {"sub/dir/model.gguf", true},
      {"./a", true},
      {"a/../b", true},
      {"", true},
      {"../evil.gguf", false},
      {"a/../../b", false},
      {"..", false},
      {"a\\..\\..\\b", false},
      {"/etc/passwd", false},
      {"\\x.exe", false},
      {"C:\\x.exe", false},
      {"c:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeRelativePath(c.path), c.safe) << c.path;

  auto m = DecodeModelManifest(R"({"name": "n", "architectures": [{"xpus": [{"downloads":
    {"hugging_face": [{"file_name": "../../x"}]}}]}]})");
  // Decoding accepts the climbing name; only the separate check refuses it.
  ASSERT_TRUE(m);
  auto safe = CheckSafeFileNames(*m);
  ASSERT_FALSE(safe);
  EXPECT_EQ(safe.error().message(), R"(unsafe file_name "../../x")");
  // Covers the second loop of the check, over files, with a manifest that has no architectures at
  // all.
  auto files = DecodeModelManifest(R"({"files": [{"path": "/abs"}]})");
  ASSERT_TRUE(files);
  EXPECT_FALSE(CheckSafeFileNames(*files));
}

}  // namespace
}  // namespace brindell::manifest

namespace brindell::manifest {
namespace {

TEST(CodecTest, RuntimeAndAppManifestsWithEveryFieldReencodeToTheSameBytes) {
  std::string runtime_text = Fixture("runtime_full.json");
  auto r = DecodeRuntimeManifest(runtime_text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(EncodeRuntimeManifest(*r) + "\n", runtime_text);
  EXPECT_EQ(r->architectures[0].xpus[0].rocm_backend, "");
  // The second architecture has an empty xpus list and the third a null one; both must survive the
  // round trip.
  EXPECT_FALSE(r->architectures[1].xpus.IsNull());
  EXPECT_TRUE(r->architectures[2].xpus.IsNull());

  std::string app_text = Fixture("app_full.json");
  auto a = DecodeAppManifest(app_text);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(EncodeAppManifest(*a) + "\n", app_text);
  EXPECT_TRUE(a->config_overrides[1].mappings.IsNull());
  EXPECT_FALSE(a->config_overrides[2].mappings.IsNull());

  // Wrong types deep inside both kinds name their path.
  auto bad_runtime = DecodeRuntimeManifest(R"({"architectures":[{"xpus":[{"versions":[{"manual_install":1}]}]}]})");
  ASSERT_FALSE(bad_runtime);
  EXPECT_EQ(bad_runtime.error().message(),
            R"(field "architectures.0.xpus.0.versions.0.manual_install": want boolean, got number)");
  auto bad_app = DecodeAppManifest(R"({"config_overrides":[{"mappings":{"a":[]}}]})");
  ASSERT_FALSE(bad_app);
  EXPECT_EQ(bad_app.error().message(), R"(field "config_overrides.0.mappings.a": want string, got array)");
  // A bare null document decodes to a default record, whereas the "[]" case of the model test is a
  // type error.
  auto null_doc = DecodeAppManifest("null");
  ASSERT_TRUE(null_doc);
  EXPECT_EQ(*null_doc, AppManifest{});
}

}  // namespace
}  // namespace brindell::manifest
