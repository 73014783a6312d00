/*
 * Pins down the SKILL.md reader from the outside: documents go in as strings, and the tests
 * compare error texts, filled definitions and rebuilt documents. One sample with stray blanks in
 * many fields is parsed with both kinds of line ending. Runtime blocks are compared as JSON text,
 * which fixes field order and omission as well as values. Documents rebuilt by the repair path are
 * fed back to ParseDefinition, so the strict reader has to accept them. The tests share no mutable
 * state and can run in any order.
 */
#include "service/work/skills/definition.h"

#include "base/text/json.h"
#include "base/text/record_json.h"

#include <gtest/gtest.h>

namespace brindell::service::work::skills {
namespace {

// Folds the result into one string so that success and failure fit the same table column. No
// expected error text equals "ok", so the two can't be confused.
std::string Error(std::string_view text) {
  auto d = ParseDefinition(text);
  return d ? "ok" : d.error().message();
}

// Name and description count only as YAML strings: a bare 42 or true is reported as missing, while
// '42' in quotes passes. List fields take no single word in place of a list.
TEST(ParseDefinition, FailsWithTheExactMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"no fence", "name: x\n", "no yaml front matter"},
      {"closing fence without line feed", "---\nname: x\ndescription: y\n---", "no yaml front matter"},
      {"bare number name", "---\nname: 42\ndescription: d\n---\n", "skill front matter name is required"},
      {"boolean name", "---\nname: true\ndescription: d\n---\n", "skill front matter name is required"},
      {"blank description", "---\nname: x\ndescription: '  '\n---\n", "skill front matter description is required"},
      {"os as one word", "---\nname: x\ndescription: d\nmetadata:\n  zuduvozu:\n    os: linux\n---\n",
       "cannot unmarshal !!str `linux` into []string"},
      {"bins as one word", "---\nname: x\ndescription: d\nmetadata: {zuduvozu: {requires: {bins: git}}}\n---\n",
       "cannot unmarshal !!str `git` into []string"},
      {"block not a mapping", "---\nname: x\ndescription: d\nmetadata: {zuduvozu: [a]}\n---\n",
       "cannot unmarshal !!seq into skills.zuduVozuMetadata"},
      {"quoted number name", "---\nname: '42'\ndescription: d\n---\n", "ok"},
  };
  // The reader's own messages are matched from "cannot" on; the rest names the line.
  for (const auto& c : cases) {
    std::string got = Error(c.text);
    // find gives npos when "cannot" is absent, and substr throws for a start past the end. The min
    // turns that case into an empty string, so the row fails its comparison instead of throwing.
    if (c.want.starts_with("cannot")) got = got.substr(std::min(got.find("cannot"), got.size()));
    EXPECT_EQ(got, c.want) << c.name;
  }
  // These two check failure alone, not the wording: one header is broken YAML, the other is valid
  // YAML whose top level is a list instead of a mapping.
  EXPECT_FALSE(ParseDefinition("---\nname: [unclosed\n---\n"));
  EXPECT_FALSE(ParseDefinition("---\n- a list\n---\n"));
}

// Blank list entries, padded values, a mixed-case config key and the v before the git version each
// exercise one normalising step. The node part sets allowScripts and nothing else, to show that
// the flag alone brings in no manager or project.
constexpr std::string_view kFull =
    "---\n"
    "name: ' Weather '\n"
    "description: Shows the weather\n"
    "metadata:\n"
    "  zuduvozu:\n"
    "    primaryEnv: ' WEATHER_KEY '\n"
    "    homepage: https://example.test\n"
    "    emoji: x\n"
    "    os: [linux, ' ', darwin]\n"
    "    requires:\n"
    "      bins: [' curl ', '']\n"
    "      env: [WEATHER_KEY]\n"
    "      config: [' Weather.Units ']\n"
    "      python: [requests]\n"
    "    runtime:\n"
    "      python: {version: '3.12'}\n"
    "      node: {allowScripts: true}\n"
    "      git: {version: v2.45.1}\n"
    "---\n"
    "Body {baseDir}\n";

TEST(ParseDefinition, FillsTheDefinition) {
  auto d = ParseDefinition(kFull);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Name, "Weather");
  // The block has no skillKey, so the trimmed name takes its place.
  EXPECT_EQ(d->SkillKey, "Weather");
  EXPECT_EQ(d->PrimaryEnv, "WEATHER_KEY");
  EXPECT_EQ(d->Homepage, "https://example.test");
  EXPECT_EQ(d->Requirements.OS, (std::vector<std::string>{"linux", "darwin"}));
  EXPECT_EQ(d->Requirements.Bins, std::vector<std::string>{"curl"});
  EXPECT_EQ(d->Requirements.Config, std::vector<std::string>{"weather.units"});
  // A bare package word fills the first two fields alike and leaves the third empty.
  EXPECT_EQ(d->Requirements.Python, (std::vector<deps::PythonPackage>{{"requests", "requests", ""}}));
  EXPECT_TRUE(d->Requirements.AnyBins.empty());
  // Python gets "uv" and "." because it has a version, node keeps just its flag, and git loses the
  // leading v.
  EXPECT_EQ(base::EncodeJSON(base::RecordToJSON(d->Runtime)),
            R"({"python":{"version":"3.12","manager":"uv","project":"."},"node":{"allowScripts":true},)"
            R"("git":{"version":"2.45.1"}})");

  // No carriage return may survive in a fence line or a value, or these comparisons would differ.
  std::string crlf = base::ReplaceAll(kFull, "\n", "\r\n");
  auto d2 = ParseDefinition(crlf);
  ASSERT_TRUE(d2) << d2.error().message();
  EXPECT_EQ(d2->Requirements, d->Requirements);
  EXPECT_EQ(d2->Runtime, d->Runtime);

  auto keyed = ParseDefinition("---\nname: x\ndescription: d\nmetadata: {zuduvozu: {skillKey: ' k '}}\n---\n");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->SkillKey, "k");
  // A python version alone is enough to bring in the default manager and project.
  auto partial = ParseDefinition("---\nname: x\ndescription: d\nmetadata: {zuduvozu: {runtime: {python: {version: "
                                 "'3.12'}}}}\n---\n");
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(base::EncodeJSON(base::RecordToJSON(partial->Runtime)),
            R"({"python":{"version":"3.12","manager":"uv","project":"."},"node":{},"git":{}})");
  auto plain = ParseDefinition("---\nname: x\ndescription: d\n---\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->SkillKey, "x");
  // Without a block no defaults are added. The three sections still appear as empty objects,
  // because the omit option sits on their inner fields and not on the sections.
  EXPECT_EQ(base::EncodeJSON(base::RecordToJSON(plain->Runtime)), R"({"python":{},"node":{},"git":{}})");
}

TEST(ParseDefinition, MetadataAsJSONTextEqualsTheMapping) {
  // The same block is given once as a nested mapping and once as a quoted string holding JSON;
  // both have to end in equal requirements.
  auto yaml = ParseDefinition(
      "---\nname: x\ndescription: d\nmetadata:\n  zuduvozu:\n    os: [linux]\n    requires: {env: [A]}\n---\n");
  auto json = ParseDefinition(
      "---\nname: x\ndescription: d\nmetadata: '{\"zuduvozu\": {\"os\": [\"linux\"], \"requires\": {\"env\": "
      "[\"A\"]}}}'\n---\n");
  ASSERT_TRUE(yaml && json);
  EXPECT_EQ(json->Requirements, yaml->Requirements);
  EXPECT_EQ(json->Requirements.OS, std::vector<std::string>{"linux"});
  // Metadata text that is no YAML mapping is no metadata, not an error.
  auto junk = ParseDefinition("---\nname: x\ndescription: d\nmetadata: 'not: [a mapping'\n---\n");
  ASSERT_TRUE(junk) << junk.error().message();
  EXPECT_TRUE(junk->Requirements.OS.empty());
}

TEST(NormalizeRuntimeSpec, FillsManagersAndProjects) {
  RuntimeSpec in;
  in.Python.Project = " app ";
  in.Python.Manager = "";
  in.Node.Version = " v20 ";
  // Trimming leaves "v" and removing the prefix leaves nothing, so a lone v counts as no version.
  in.Git.Version = " v ";
  RuntimeSpec got = NormalizeRuntimeSpec(in);
  EXPECT_EQ(got.Python.Manager, "uv");
  EXPECT_EQ(got.Python.Project, "app");
  EXPECT_EQ(got.Node.PackageManager, "pnpm");
  // Only git drops the v; a node version keeps it.
  EXPECT_EQ(got.Node.Version, "v20");
  EXPECT_EQ(got.Node.Project, ".");
  EXPECT_EQ(got.Git.Version, "");
  // Normalising a second time must change nothing, so callers may pass a spec that has already
  // been through it.
  EXPECT_EQ(NormalizeRuntimeSpec(got), got);

  RuntimeSpec pip;
  // The manager is matched without regard to case or blanks, and naming one is enough for the
  // project to default to ".".
  pip.Python.Manager = " PIP ";
  pip.Node.AllowScripts = true;
  RuntimeSpec p = NormalizeRuntimeSpec(pip);
  EXPECT_EQ(p.Python.Manager, "pip");
  EXPECT_EQ(p.Python.Project, ".");
  EXPECT_EQ(p.Node.PackageManager, "");
  EXPECT_EQ(p.Node.Project, "");
}

TEST(NormalizeMarrowickDocument, RepairsOrPassesThrough) {
  // Each input fails the strict parse first. The rebuilt header holds the two scalars in double
  // quotes and nothing else, so even valid metadata keys are lost; the body is kept. A continued
  // line keeps its line feed and indent, written as \n and two spaces.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"multi-line unquoted description",
       "---\nname: tool\ndescription: Does this: and that\n  over two lines\n---\nBody\n",
       "---\nname: \"tool\"\ndescription: \"Does this: and that\\n  over two lines\"\n---\nBody\n"},
      {"capitalised key and quotes", "---\nName: \"Quoted\"\ndescription: 'plain'\nbad: [\n---\nB",
       "---\nname: \"Quoted\"\ndescription: \"plain\"\n---\nB"},
      {"closing fence without line feed", "---\nname: a\ndescription: b: c\n---",
       "---\nname: \"a\"\ndescription: \"b: c\"\n---\n"},
      {"broken block drops all metadata",
       "---\nname: n\ndescription: d\nmetadata:\n  zuduvozu:\n    os: linux\n---\nbody",
       "---\nname: \"n\"\ndescription: \"d\"\n---\nbody"},
      {"bare number name", "---\nname: 42\ndescription: d\n---\n", "---\nname: \"42\"\ndescription: \"d\"\n---\n"},
      {"non-ASCII kept, quote escaped", "---\nname: café\ndescription: say \"hi\": now\n---\n",
       "---\nname: \"café\"\ndescription: \"say \\\"hi\\\": now\"\n---\n"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeMarrowickDocument(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_TRUE(ParseDefinition(*got)) << c.name;
  }
  // A document that parses comes back byte for byte, carriage returns included.
  const std::string valid = "---\r\nname: ok\r\ndescription: fine\r\n---\r\nBody\r\n";
  EXPECT_EQ(NormalizeMarrowickDocument(valid).value(), valid);

  // Repair still needs both fences and both fields. The second colon in "d: e" makes that header
  // invalid YAML, so the row reaches the repair path and fails there for want of a name.
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {"no fences", "no yaml front matter"},
      {"---\nname: x\n", "no yaml front matter"},
      {"---\ndescription: d: e\n---\n", "skill front matter name is required"},
      {"---\nname: n: m\n---\n", "skill front matter description is required"},
  };
  for (const auto& b : bad) {
    auto got = NormalizeMarrowickDocument(b.in);
    ASSERT_FALSE(got) << b.in;
    EXPECT_EQ(got.error().message(), b.want) << b.in;
  }
}

TEST(ExtractMalformedScalar, ReadsUpToTheNextKeyLine) {
  // "name" occurs twice under different case, and the first one wins. The "key:" inside the note
  // isn't at a line start and "more" is indented, so the note runs on until the NAME line.
  const std::string header = "name: first\nnote: has key: inside\n  more\nNAME: second";
  EXPECT_EQ(ExtractMalformedScalar(header, "name"), "first");
  EXPECT_EQ(ExtractMalformedScalar(header, "note"), "has key: inside\n  more");
  EXPECT_EQ(ExtractMalformedScalar(header, "missing"), "");
  // The case of the argument is ignored too, and both layers of quotes come off after the trailing
  // blank is trimmed.
  EXPECT_EQ(ExtractMalformedScalar("k: \"'both'\" ", "K"), "both");
}

}  // namespace
}  // namespace brindell::service::work::skills
