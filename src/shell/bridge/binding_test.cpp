/*
 * Binds the methods of a small in-memory catalogue and calls them by name with JSON arguments,
 * checking results and refusals. The calls share one catalogue and run in order: the count, the
 * searches and the final size check rely on the three adds before them.
 */
#include "shell/bridge/binding.h"

#include "base/error/invalid_request.h"

#include <gtest/gtest.h>

namespace brindell::shell {
namespace {

struct Item {
  std::string name;
  int size = 0;
};
// Written for the ordered type alone, so PanelJSON converts an Item by dumping and parsing it
// again.
void to_json(base::OrderedJson& j, const Item& i) { j = {{"name", i.name}, {"size", i.size}}; }

class Catalogue {
 public:
  base::Result<std::vector<Item>> Find(const base::Context&, const std::string& prefix, int limit) {
    if (limit < 0) return base::Err("limit must not be negative");
    std::vector<Item> out;
    for (const auto& i : items) {
      // Searching backwards from position 0 can match only at the start, so this tests a prefix; a
      // limit of 0, which a missing argument yields, keeps nothing.
      if (i.name.rfind(prefix, 0) == 0 && static_cast<int>(out.size()) < limit) out.push_back(i);
    }
    return out;
  }
  base::Status Add(const base::Context&, const std::string& name, int size) {
    items.push_back({name, size});
    return base::Ok();
  }
  int Count(const base::Context&) const { return static_cast<int>(items.size()); }
  std::vector<Item> items;
};

TEST(BindTest, PositionalArgumentsResultsAndErrors) {
  auto cat = std::make_shared<Catalogue>();
  FrontendService fs("Catalogue");
  Bind(fs, "Find", cat, &Catalogue::Find);
  Bind(fs, "Add", cat, &Catalogue::Add);
  Bind(fs, "Count", cat, &Catalogue::Count);
  base::Context ctx;
  auto call = [&](const char* m, const nlohmann::json& args) { return (*fs.FindMethod(m))(ctx, args); };

  // A successful Status carries no value and arrives as JSON null.
  EXPECT_EQ(call("Add", nlohmann::json::array({"qwen-7b", 7})).value(), nullptr);
  EXPECT_TRUE(call("Add", nlohmann::json::array({"qwen-14b", 14})));
  EXPECT_TRUE(call("Add", nlohmann::json::array({"llama", 8})));
  EXPECT_EQ(call("Count", nullptr).value(), 3);
  EXPECT_EQ(call("Find", nlohmann::json::array({"qwen", 1})).value(),
            nlohmann::json::parse(R"([{"name":"qwen-7b","size":7}])"));
  // A single value is the first parameter; the rest take their defaults.
  EXPECT_EQ(call("Find", "qwen").value(), nlohmann::json::array());

  auto wrong = call("Add", nlohmann::json::array({"x", "not a number"}));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("argument 2"), std::string::npos);
  // The page's mistake, which the bridge answers 400.
  EXPECT_TRUE(base::Is(wrong.error(), base::kInvalidRequestCode));
  // Both arguments parse, so the method's own error comes through without an argument number.
  EXPECT_EQ(call("Find", nlohmann::json::array({"", -1})).error().message(), "limit must not be negative");
  // Still three: Invoke parses every argument before calling, so the mistyped Add never ran.
  EXPECT_EQ(cat->items.size(), 3u);
}

}  // namespace
}  // namespace brindell::shell
