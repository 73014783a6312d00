#include "service/work/skills/list_tool.h"

#include "service/work/skills/test_util.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

namespace brindell::service::work::skills {
namespace {

using base::Json;
using testutil::SkillText;
using testutil::WriteSkill;

class ListToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSkill(dir_.path(), "1", SkillText("beta", ""));
    WriteSkill(dir_.path(), "2", SkillText("Alpha", "{emoji: ' x ', homepage: ' https://h.test '}"));
    WriteSkill(dir_.path(), "3", SkillText("gamma", "{requires: {bins: [skilltest-no-such-bin], env: [' E ']}}"));
    WriteSkill(dir_.path(), "4", SkillText("Zed", "{os: [darwin]}"));
    auto repo = FileRepository::New({dir_.path()});
    ASSERT_TRUE(repo);
    tool_ = std::make_shared<ListTool>(*repo);
  }

  Json Call(const Json& args) {
    auto r = tool_->Call(base::Context{}, args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Json();
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  std::shared_ptr<ListTool> tool_;
};

TEST_F(ListToolTest, ListsEverySkillInByteOrder) {
  Json all = Call(nullptr);
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["enabled"], 2);
  EXPECT_EQ(all["disabled"], 2);
  ASSERT_EQ(all["skills"].size(), 4u);
  EXPECT_EQ(all["skills"][0], (Json{{"name", "Alpha"},
                                    {"description", "About Alpha"},
                                    {"enabled", true},
                                    {"emoji", "x"},
                                    {"homepage", "https://h.test"}}));
  EXPECT_EQ(all["skills"][1]["name"], "Zed");
  EXPECT_EQ(all["skills"][1]["reason"], "os mismatch (allowed: darwin)");
  EXPECT_EQ(all["skills"][1]["requires"], (Json{{"os", {"darwin"}}}));
  EXPECT_EQ(all["skills"][2], (Json{{"name", "beta"}, {"description", "About beta"}, {"enabled", true}}));
  const Json& gamma = all["skills"][3];
  EXPECT_FALSE(gamma["enabled"]);
  EXPECT_TRUE(gamma["reason"].get<std::string>().starts_with("missing bins: skilltest-no-such-bin; "));
  EXPECT_EQ(gamma["requires"], (Json{{"bins", {"skilltest-no-such-bin"}}, {"env", {" E "}}}));
}

TEST_F(ListToolTest, ModesFilterAndCount) {
  struct Case {
    Json args;
    int total, enabled, disabled;
    std::string first;
  } cases[] = {
      {Json{{"mode", "  Enabled "}}, 2, 2, 0, "Alpha"},
      {Json{{"mode", "disabled"}}, 2, 0, 2, "Zed"},
      {Json{{"mode", "everything"}}, 4, 2, 2, "Alpha"},
      {Json{{"mode", nullptr}}, 4, 2, 2, "Alpha"},
      {Json::object(), 4, 2, 2, "Alpha"},
  };
  for (const auto& c : cases) {
    Json got = Call(c.args);
    EXPECT_EQ(got["total"], c.total) << c.args.dump();
    EXPECT_EQ(got["enabled"], c.enabled) << c.args.dump();
    EXPECT_EQ(got["disabled"], c.disabled) << c.args.dump();
    EXPECT_EQ(got["skills"][0]["name"], c.first) << c.args.dump();
  }
}

TEST_F(ListToolTest, ABadModeIsInvalidArgs) {
  for (const Json& args : {Json{{"mode", 3}}, Json{{"mode", {"all"}}}, Json("all")}) {
    auto r = tool_->Call(base::Context{}, args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_TRUE(r.error().message().starts_with("invalid args: ")) << r.error().message();
  }
}

TEST(ListTool, WithoutSkillsOrRepositoryOnlyCounts) {
  testkit::TempDir dir;
  auto repo = FileRepository::New({dir.path() / "missing"});
  ASSERT_TRUE(repo);
  const Json empty{{"total", 0}, {"enabled", 0}, {"disabled", 0}};
  EXPECT_EQ(ListTool(*repo).Call(base::Context{}, nullptr).value(), empty);
  EXPECT_EQ(ListTool(nullptr).Call(base::Context{}, Json{{"mode", "enabled"}}).value(), empty);
}

TEST(ListTool, DeclaresItsSchemas) {
  auto decl = ListTool(nullptr).Declaration();
  EXPECT_EQ(decl.name, "skill_list");
  EXPECT_EQ(decl.description, "List all discovered skills and whether each is enabled.");
  EXPECT_EQ(decl.input_schema, (Json{{"type", "object"},
                                     {"description", "List skills input"},
                                     {"properties",
                                      {{"mode", {{"type", "string"},
                                                 {"description", "all (default), enabled, or disabled"}}}}}}));
  ASSERT_TRUE(decl.output_schema);
  EXPECT_EQ(*decl.output_schema, (Json{{"type", "object"},
                                       {"description", "Skill list result"},
                                       {"properties",
                                        {{"total", {{"type", "number"}}},
                                         {"enabled", {{"type", "number"}}},
                                         {"disabled", {{"type", "number"}}},
                                         {"skills", {{"type", "array"}, {"items", {{"type", "object"}, {"properties", Json::object()}}}}}}}}));
}

}  // namespace
}  // namespace brindell::service::work::skills
