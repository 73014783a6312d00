/*
 * Checks the names and order of both sets, the one tool in the fetch set, and that a repeated call
 * gives the same list object, compared by address.
 */
#include "api/agui/tools/builtin/toolsets.h"

#include <gtest/gtest.h>

namespace brindell::api::agui::tools::builtin {
namespace {

TEST(BuiltinToolSetsTest, FileAndHTTPFetchSets) {
  const auto& sets = BuiltinToolSets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]->Name(), "file");
  EXPECT_EQ(sets[1]->Name(), "httpfetch");
  auto fetch = sets[1]->Tools(base::Context());
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0]->Declaration().name, "web_fetch");
  EXPECT_TRUE(sets[1]->Close());
  EXPECT_EQ(&BuiltinToolSets(), &sets) << "one list for the process";
}

}  // namespace
}  // namespace brindell::api::agui::tools::builtin
