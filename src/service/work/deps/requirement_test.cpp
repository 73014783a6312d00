/*
 * Checks how requirement blocks and install actions decode from YAML and encode to JSON, how the
 * managed folders are joined, and how plain and quoted scalars are typed. Requirement decoding
 * goes through one helper that starts from a filled record, so each failing input also tests that
 * nothing was overwritten. The tables name the input in their failure messages.
 */
#include "service/work/deps/requirement.h"

#include "base/text/json.h"
#include "base/text/record_json.h"
#include "service/work/deps/yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace brindell::service::work::deps {
namespace {

// Bins is seeded before decoding so that a failure which had already written some fields would
// show up as a changed list. On success the caller gets the same record, with the seed still in
// Bins unless the YAML set that key.
base::Result<Requirement> Decode(const std::string& yaml) {
  Requirement r;
  r.Bins = {"kept"};
  auto st = r.UnmarshalYAML(YAML::Load(yaml));
  if (!st) {
    EXPECT_EQ(r.Bins, std::vector<std::string>{"kept"}) << "a failed decode leaves the requirement as it was";
    return tl::unexpected(st.error());
  }
  return r;
}

// One bare word serves as both module and package, so "requests" gives {"requests", "requests",
// ""}. A blank word, a null value and an absent key all give an empty list and no error.
TEST(Requirement, PythonTakesFourForms) {
  struct Case {
    const char* yaml;
    std::vector<PythonPackage> want;
  } cases[] = {
      {"python: requests", {{"requests", "requests", ""}}},
      {"python: [requests, {module: yaml, package: PyYAML}]", {{"requests", "requests", ""}, {"yaml", "PyYAML", ""}}},
      {"python: {module: cv2, package: opencv-python, label: OpenCV}", {{"cv2", "opencv-python", "OpenCV"}}},
      {"python: '  '", {}},
      {"python:", {}},
      {"bins: [git]", {}},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.yaml);
    // An assertion rather than an expectation, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().message();
    EXPECT_EQ(r->Python, c.want) << c.yaml;
  }
}

TEST(Requirement, ListsDecodeAndSingleWordsFail) {
  // Entries are kept exactly as quoted, so ' jq ' keeps its spaces, and a key the record does not
  // know is passed over without an error.
  auto r = Decode("bins: [git, ' jq ']\nanyBins: [rg]\nenv: [TOKEN]\nconfig: [A.b]\npackages: [numpy]\nunknown: 1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Bins, (std::vector<std::string>{"git", " jq "}));
  EXPECT_EQ(r->AnyBins, std::vector<std::string>{"rg"});
  EXPECT_EQ(r->Config, std::vector<std::string>{"A.b"});
  EXPECT_EQ(r->Packages, std::vector<std::string>{"numpy"});
  // In turn: a word where a list belongs, twice; a list where the module's text belongs; and a
  // mapping where a list belongs.
  for (const char* bad : {"bins: git", "env: TOKEN", "python: [{module: [x]}]", "anyBins: {a: b}"}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
  EXPECT_NE(Decode("bins: git").error().message().find("cannot unmarshal !!str `git` into []string"),
            std::string::npos);
}

TEST(Requirement, JSONLeavesEmptyKeysOut) {
  EXPECT_EQ(base::EncodeJSON(base::RecordToJSON(Requirement{})), "{}");
  Requirement r{.AnyBins = {"rg"}, .Python = {{.Module = "yaml", .Package = "PyYAML"}}};
  EXPECT_EQ(base::EncodeJSON(base::RecordToJSON(r)),
            R"({"any_bins":["rg"],"python":[{"module":"yaml","package":"PyYAML"}]})");
  // "requires" is written without the omit-empty flag, so an empty requirement still appears as
  // {}, while the empty install list disappears.
  Source s{.Name = "x"};
  EXPECT_EQ(base::EncodeJSON(base::RecordToJSON(s)), R"({"name":"x","requires":{}})");
}

TEST(InstallAction, DecodesCamelCaseAndWritesSnakeCase) {
  InstallAction a;
  ASSERT_TRUE(a.UnmarshalYAML(YAML::Load(
      "kind: download\nurl: https://example.test/x.zip\ntargetDir: tools\nstripComponents: 1\nextract: true\n"
      "bins: [x]\nos: [linux]")));
  EXPECT_EQ(base::EncodeJSON(base::RecordToJSON(a)),
            R"({"kind":"download","bins":["x"],"url":"https://example.test/x.zip","target_dir":"tools",)"
            R"("os":["linux"],"extract":true,"strip_components":1})");
  // "many" is a text scalar, so the integer field refuses it.
  EXPECT_FALSE(a.UnmarshalYAML(YAML::Load("stripComponents: many")));
}

TEST(ManagedFolders, JoinBelowTheTrimmedBase) {
  EXPECT_EQ(ManagedBinDir(""), "");
  EXPECT_EQ(ManagedBinDir("   "), "");
  EXPECT_EQ(ManagedToolchainRoot(" /data/work "), "/data/work/toolchain");
  EXPECT_EQ(ManagedPythonRoot(" /data/work "), "/data/work/toolchain/python");
  EXPECT_EQ(ManagedBinDir(" /data/work "), "/data/work/toolchain/python/bin");
}

// The last rows are near misses: "yes" is no boolean here, "1.2.3" has a second point, and the
// !!str tag makes a 7 text.
TEST(ScalarTypeOf, FollowsTheCoreSchema) {
  struct Case {
    const char* yaml;
    ScalarType want;
  } cases[] = {
      {"42", ScalarType::kInt},      {"-0x1F", ScalarType::kInt},   {"3.5", ScalarType::kFloat},
      {"1e3", ScalarType::kFloat},   {".inf", ScalarType::kFloat},  {"true", ScalarType::kBool},
      {"False", ScalarType::kBool},  {"~", ScalarType::kNull},      {"null", ScalarType::kNull},
      {"'42'", ScalarType::kString}, {"\"true\"", ScalarType::kString}, {"!!str 7", ScalarType::kString},
      {"yes", ScalarType::kString},  {"v1.2", ScalarType::kString}, {"1.2.3", ScalarType::kString},
  };
  for (const auto& c : cases) {
    // The scalar is loaded as a mapping's value, the position in which the field readers meet it.
    EXPECT_EQ(ScalarTypeOf(YAML::Load(std::string("k: ") + c.yaml)["k"]), c.want) << c.yaml;
  }
}

}  // namespace
}  // namespace brindell::service::work::deps
