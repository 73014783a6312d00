/*
 * Checks replacement on single strings first, then a whole render, then loading from hand-made
 * trees, and last the templates built into the program. The first three tests carry their own
 * data; the last depends on node ids and placeholder names in the built-in files, so editing those
 * files can require changes here.
 */
#include "runtime/comfyui/workflows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logger/logger.h"

namespace brindell::runtime::comfyui {
namespace {

using nlohmann::json;

// Loading logs through the manager's logger, so even a test that ignores the log has to supply
// one. This handler reports every level as disabled and drops what it is given.
std::shared_ptr<logger::Logger> QuietLog() {
  class Null : public logger::Handler {
   public:
    bool Enabled(logger::Level) const override { return false; }
    void Handle(const logger::Record&) override {}
  };
  return std::make_shared<logger::Logger>(std::make_shared<Null>());
}

TEST(ReplacePlaceholderString, TypedWholeValuesAndTextInsideLongerStrings) {
  // "seed" and "text_seed" read the same as text and differ only in type. "loop" holds a
  // placeholder itself, which shows that inserted values are not expanded a second time.
  const WorkflowValues values{{"seed", std::int64_t{123}}, {"text_seed", std::string("123")},
                              {"steps", std::int64_t{5}},  {"cfg", 7.0},
                              {"denoise", 0.75},           {"loop", std::string("{{steps}}")}};
  struct Case {
    std::string in;
    json want;
  };
  const Case cases[] = {
      {"{{seed}}", 123},
      {"{{text_seed}}", "123"},
      {"{{cfg}}", 7.0},
      {"{{missing}}", "{{missing}}"},
      {"a {{steps}} b", "a 5 b"},
      {"a {{missing}} b {{steps}}", "a {{missing}} b 5"},
      {"x{{denoise}}/{{cfg}}", "x0.75/7"},
      {"{{ seed }}", "{{ seed }}"},
      {"{{a-b}}", "{{a-b}}"},
      {"{{}}", "{{}}"},
      {"{{{steps}}}", "{5}"},
      {"{{loop}}", "{{steps}}"},
      {"<{{loop}}>", "<{{steps}}>"},
      {"no placeholder", "no placeholder"},
  };
  for (const auto& c : cases) {
    json got = replacePlaceholderString(c.in, values);
    EXPECT_EQ(got, c.want) << c.in;
    // nlohmann compares numbers by value, so 7 equals 7.0 and the check above would accept a float
    // that had turned into an integer. Comparing the types catches that.
    EXPECT_EQ(got.type(), c.want.type()) << c.in;
  }
}

TEST(RenderWorkflow, KeepsExactIntegersAndLeavesMemberNamesAlone) {
  WorkflowManager wm(QuietLog());
  // RenderWorkflow uses the template it is handed and never consults the loaded ones, so nothing
  // needs loading here. The outer member name looks like a placeholder on purpose.
  WorkflowTemplate t{"t", "t", R"({"{{seed}}": {"seed": "{{seed}}", "cfg": "{{cfg}}", "link": ["4", 0],
                                   "list": ["{{seed}}", 1.5, null, true]}})"};
  // 2^62 + 1 needs 63 significant bits and a double has 53, so any detour through floating point
  // would lose the final 1.
  const std::int64_t big = (std::int64_t{1} << 62) + 1;
  auto out = wm.RenderWorkflow(t, {{"seed", big}, {"cfg", 7.0}});
  ASSERT_TRUE(out) << out.error().message();
  // Members come out sorted by name, so "seed" is last although the template has it first.
  EXPECT_EQ(*out, R"({"{{seed}}":{"cfg":7,"link":["4",0],"list":[4611686018427387905,1.5,null,true],)"
                  R"("seed":4611686018427387905}})");
  // Each render starts from the stored bytes.
  auto second = wm.RenderWorkflow(t, {{"seed", std::int64_t{1}}});
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(*second)["{{seed}}"]["seed"], 1);
  // A missing value is no error: the placeholder stays as written. It also shows that the 7 of the
  // first render was not kept.
  EXPECT_EQ(json::parse(*second)["{{seed}}"]["cfg"], "{{cfg}}");
  EXPECT_EQ(t.RawJSON.find("4611686018427387905"), std::string::npos);
}

TEST(WorkflowManager, LoadsJSONFilesOfTheFolderAndFailsBadOnesAtRender) {
  // The last three entries must not load: the suffix test is case-sensitive, ".txt" does not
  // match, and inner.json lies one folder deeper, where loading does not descend.
  base::EmbeddedTree tree({{"workflows/comfyui/a.json", R"({"1": {"inputs": {"text": "{{prompt}}"}}})"},
                           {"workflows/comfyui/empty.json", "{}"},
                           {"workflows/comfyui/nothing.json", "null"},
                           {"workflows/comfyui/broken.json", "{not json"},
                           {"workflows/comfyui/UPPER.JSON", "{}"},
                           {"workflows/comfyui/notes.txt", "{}"},
                           {"workflows/comfyui/sub/inner.json", "{}"}});
  WorkflowManager wm(QuietLog());
  // Succeeds despite broken.json, since loading stores the text unparsed; the failure is expected
  // from the render further down.
  ASSERT_TRUE(wm.LoadTemplatesFrom(tree));
  for (const char* absent : {"UPPER", "notes", "sub", "inner"}) {
    auto t = wm.GetTemplate(absent);
    ASSERT_FALSE(t) << absent;
    EXPECT_EQ(t.error().message(), fmt::format("workflow template '{}' not found", absent));
  }
  auto a = wm.GetTemplate("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Type, "a");
  EXPECT_EQ(*wm.RenderWorkflow(*a, {{"prompt", std::string("cat")}}), R"({"1":{"inputs":{"text":"cat"}}})");
  // Both texts are valid JSON and would render without complaint if RenderWorkflow did not reject
  // them explicitly.
  for (const char* name : {"empty", "nothing"}) {
    auto r = wm.RenderWorkflow(*wm.GetTemplate(name), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("workflow template '{}' is not configured, please provide workflow content", name));
  }
  auto broken = wm.RenderWorkflow(*wm.GetTemplate("broken"), {});
  ASSERT_FALSE(broken);
  // Only the prefix is compared, because the rest is the parser's own wording. The cause checked
  // next shows that the parser's error stays attached.
  EXPECT_TRUE(broken.error().message().starts_with("failed to parse workflow template 'broken': "))
      << broken.error().message();
  ASSERT_NE(broken.error().cause(), nullptr);

  WorkflowManager none(QuietLog());
  // The only file lies outside the template folder, so listing fails and nothing is stored.
  auto st = none.LoadTemplatesFrom(base::EmbeddedTree({{"other/x.json", "{}"}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to read workflow templates directory: "));
  EXPECT_FALSE(none.GetTemplate("x"));
}

TEST(WorkflowManager, BuiltinTemplatesRenderWithoutLeftoverPlaceholders) {
  WorkflowManager wm(QuietLog());
  ASSERT_TRUE(wm.LoadTemplates());
  // A placeholder with a new name in one of these templates needs a value here, or the search for
  // "{{" below fails. No value contains braces, so a leftover can only come from the template.
  const WorkflowValues values{{"prompt", std::string("p")},
                              {"negative_prompt", std::string("n")},
                              {"width", std::int64_t{640}},
                              {"height", std::int64_t{480}},
                              {"steps", std::int64_t{20}},
                              {"cfg_scale", 7.5},
                              {"seed", std::int64_t{42}},
                              {"batch_size", std::int64_t{3}},
                              {"checkpoint_name", std::string("c")},
                              {"sampler_name", std::string("euler")},
                              {"scheduler", std::string("normal")},
                              {"input_image", std::string("i")},
                              {"mask_image", std::string("m")},
                              {"denoise", 0.5}};
  // sampler and save are node ids within the named graph, so renumbering a template's nodes means
  // updating its row.
  struct Case {
    std::string name;
    std::string sampler;
    std::string save;
    std::string prefix;
  };
  for (const Case& c : {Case{"txt2img", "3", "9", "ComfyUI"}, Case{"img2img", "6", "8", "brindell"},
                        Case{"image_edit", "9", "11", "brindell"}}) {
    auto t = wm.GetTemplate(c.name);
    ASSERT_TRUE(t) << c.name;
    auto out = wm.RenderWorkflow(*t, values);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->find("{{"), std::string::npos) << c.name << ": " << *out;
    json g = json::parse(*out);
    // On a non-const json, operator[] inserts null for a missing member, so an absent node shows
    // up as a failed comparison and the loop goes on.
    EXPECT_EQ(g[c.sampler]["class_type"], "KSampler") << c.name;
    EXPECT_EQ(g[c.sampler]["inputs"]["seed"], 42) << c.name;
    EXPECT_EQ(g[c.sampler]["inputs"]["steps"], 20) << c.name;
    EXPECT_EQ(g[c.save]["inputs"]["filename_prefix"], c.prefix) << c.name;
  }
  json txt = json::parse(*wm.RenderWorkflow(*wm.GetTemplate("txt2img"), values));
  // The whole object is compared, so an extra input fails the test as well as a wrong one.
  EXPECT_EQ(txt["5"]["inputs"], json({{"width", 640}, {"height", 480}, {"batch_size", 3}}));
  json edit = json::parse(*wm.RenderWorkflow(*wm.GetTemplate("image_edit"), values));
  // A link is a node id and an output index: the mask comes from output 1 of node "5", and the
  // sampler's latent image from output 0 of node "7".
  EXPECT_EQ(edit["7"]["inputs"]["mask"], json::parse(R"(["5", 1])"));
  EXPECT_EQ(edit["9"]["inputs"]["latent_image"], json::parse(R"(["7", 0])"));
}

}  // namespace
}  // namespace brindell::runtime::comfyui
