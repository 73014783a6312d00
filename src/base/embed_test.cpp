/*
 * Checks lookup, listing and walking on a small generated tree, including path spellings that must
 * be normalised and names that are missing or of the wrong kind.
 */
#include "embedded/fixture.h"

#include <gtest/gtest.h>

namespace brindell::base {
namespace {

const EmbeddedTree& Tree() { return embedded::fixture(); }

TEST(EmbedTest, ReadsFilesByPath) {
  EXPECT_EQ(Tree().Read("hello.txt"), "hello, tree\n");
  EXPECT_EQ(Tree().Read("./sub/nested.json"), "{\"name\": \"nested\"}\n");
  // The explicit length of 10 is needed because the content starts with a NUL. The literal is
  // split so that the "b" isn't read as part of the \x02 escape.
  EXPECT_EQ(Tree().Read("sub/blob.bin"), std::string_view("\x00\x01\x02" "binary\xff", 10));
  EXPECT_EQ(Tree().Read("missing.txt"), std::nullopt);
  EXPECT_EQ(Tree().Read("sub"), std::nullopt);
}

TEST(EmbedTest, ListsFoldersLikeADirectory) {
  auto root = Tree().List("");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].name, "hello.txt");
  EXPECT_FALSE((*root)[0].is_dir);
  EXPECT_EQ((*root)[1].name, "sub");
  EXPECT_TRUE((*root)[1].is_dir);

  auto sub = Tree().List("sub/");
  ASSERT_TRUE(sub);
  std::vector<std::string> names;
  for (auto& e : *sub) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"blob.bin", "deeper", "nested.json"}));
  EXPECT_FALSE(Tree().List("nothing"));
  EXPECT_FALSE(Tree().List("hello.txt"));
  // Walk counts files, not folders: two directly in "sub" and one below "deeper".
  EXPECT_EQ(Tree().Walk("sub").size(), 3u);
  EXPECT_TRUE(Tree().IsDir("sub/deeper"));
}

}  // namespace
}  // namespace brindell::base
