/*
 * Exercises the file tools from outside, calling them by name with JSON arguments on a real
 * temporary tree in which symbolic links point out of the root. A fixture rebuilds that tree for
 * each test and holds the tool set its call helper uses, so a test that needs other limits swaps
 * the set. Expected results are checked twice where it matters: in the JSON or error text that
 * comes back, and on disk, inside and outside the root. The last test adds a second thread that
 * keeps changing the tree during the calls.
 */
#include "agent/tools/file/file.h"

#include "base/file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

namespace brindell::agent::tools {
namespace {

namespace fs = std::filesystem;
using base::Json;

// The tree has two sibling folders under base_: root, which the tools are given, and outside,
// which they must not touch. Tests compare whole listings, so a new entry in SetUp changes the
// expected lists below.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel processes out of each
    // other's folders.
    base_ = fs::temp_directory_path() / ("file-tools-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run may have left a folder under the same name, since process ids are reused.
    fs::remove_all(base_);
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "docs");
    fs::create_directories(outside_);
    ASSERT_TRUE(base::WriteFileAtomic(root_ / "docs" / "a.txt", "alpha\nbeta\ngamma\n"));
    ASSERT_TRUE(base::WriteFileAtomic(root_ / "notes.md", "# Notes\nBeta release\n"));
    ASSERT_TRUE(base::WriteFileAtomic(outside_ / "secret.txt", "secret beta\n"));
    fs::create_directory_symlink(outside_, root_ / "link_out");
    fs::create_symlink(outside_ / "secret.txt", root_ / "file_link_out");
    // The target is never created by SetUp, so a write that went through this link would show up
    // as a new file outside.
    fs::create_symlink(outside_ / "planted.txt", root_ / "dangling_out");
    fs::create_symlink(root_ / "docs" / "a.txt", root_ / "inner_link");
    auto set = NewFileToolSet(root_);
    ASSERT_TRUE(set) << set.error().message();
    set_ = *set;
  }
  // remove_all deletes symbolic links themselves and does not follow them.
  void TearDown() override { fs::remove_all(base_); }

  // Looks the tool up in whatever set_ holds at the time. An unknown name comes back as an error
  // just as a refusal does, so a test that expects failure must spell the tool right or check the
  // message.
  base::Result<Json> Call(const std::string& name, const Json& args) {
    for (const auto& t : set_->Tools(base::Context())) {
      if (t->Declaration().name != name) continue;
      return dynamic_cast<tool::CallableTool&>(*t).Call(base::Context(), args);
    }
    return base::Err("no tool {}", name);
  }

  fs::path base_, root_, outside_;
  // Made with default options in SetUp; tests replace it to call tools with other limits.
  std::shared_ptr<tool::ToolSet> set_;
};

TEST_F(FileToolsTest, RootMustBeAnExistingFolder) {
  EXPECT_FALSE(NewFileToolSet(base_ / "missing"));
  EXPECT_FALSE(NewFileToolSet(root_ / "notes.md"));
  EXPECT_FALSE(NewFileToolSet(""));
}

TEST_F(FileToolsTest, OffersTheSevenToolsInTheSetNamedFile) {
  std::vector<std::string> names;
  for (const auto& t : set_->Tools(base::Context())) {
    names.push_back(t->Declaration().name);
    EXPECT_EQ(tool::ToolSetNameOf(*t), "file");
  }
  // The order is compared too, so reordering the tools breaks this test.
  EXPECT_EQ(names, (std::vector<std::string>{"list_file", "read_file", "read_multiple_files", "search_file",
                                             "search_content", "save_file", "replace_content"}));
}

TEST_F(FileToolsTest, RefusesPathsThatLeaveTheRootLinksIncluded) {
  struct Case {
    std::string tool;
    Json args;
  };
  // Covers plain "..", an absolute path, a folder link, a file link, and ".." after a real folder:
  // docs/../../outside climbs from docs to the root, then to base_, then down into outside.
  std::vector<Case> cases = {
      {"read_file", {{"path", "../outside/secret.txt"}}},
      {"read_file", {{"path", (outside_ / "secret.txt").string()}}},
      {"read_file", {{"path", "link_out/secret.txt"}}},
      {"read_file", {{"path", "file_link_out"}}},
      {"read_file", {{"path", "docs/../../outside/secret.txt"}}},
      {"list_file", {{"path", "link_out"}}},
      {"search_content", {{"pattern", "beta"}, {"path", "link_out"}}},
      {"save_file", {{"path", "link_out/new.txt"}, {"content", "x"}}},
      {"save_file", {{"path", "../escape.txt"}, {"content", "x"}}},
      {"replace_content", {{"path", "file_link_out"}, {"old_string", "secret"}, {"new_string", "x"}}},
  };
  for (const auto& c : cases) {
    auto r = Call(c.tool, c.args);
    ASSERT_FALSE(r) << c.tool << " " << c.args.dump();
    // The wording is checked because a mere "no such file" would also be a failure, without
    // showing that the path was refused for leaving the root.
    EXPECT_NE(r.error().message().find("outside the root"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(*base::ReadFile(outside_ / "secret.txt"), "secret beta\n");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_FALSE(fs::exists(base_ / "escape.txt"));
}

TEST_F(FileToolsTest, SavingOverALinkReplacesTheLinkInsteadOfWritingOut) {
  for (const char* link : {"dangling_out", "file_link_out"}) {
    auto r = Call("save_file", {{"path", link}, {"content", "mine"}, {"overwrite", true}});
    ASSERT_TRUE(r) << link << ": " << r.error().message();
    // Checked before the content: had the write gone through the link, reading back by the same
    // name could give "mine" as well.
    EXPECT_FALSE(fs::is_symlink(root_ / link));
    EXPECT_EQ(*base::ReadFile(root_ / link), "mine");
  }
  EXPECT_FALSE(fs::exists(outside_ / "planted.txt"));
  EXPECT_EQ(*base::ReadFile(outside_ / "secret.txt"), "secret beta\n");
}

// A link is never followed, even one that stays inside: what the check saw
// is then what is opened, whatever a command renames meanwhile.
TEST_F(FileToolsTest, LinksAreNotFollowedEvenInsideTheRoot) {
  auto r = Call("read_file", {{"path", "inner_link"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path \"inner_link\" is outside the root or passes through a link");
  auto edit = Call("replace_content", {{"path", "inner_link"}, {"old_string", "beta"}, {"new_string", "x"}});
  ASSERT_FALSE(edit);
  EXPECT_EQ(*base::ReadFile(root_ / "docs" / "a.txt"), "alpha\nbeta\ngamma\n");
}

TEST_F(FileToolsTest, ListsWithoutEnteringFolderLinks) {
  auto r = Call("list_file", {{"recursive", true}});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> paths;
  for (const auto& e : (*r)["entries"]) paths.push_back(e["path"]);
  // Links appear as entries, even the dangling one, but nothing beneath link_out does. The
  // comparison also fixes the sorted order.
  EXPECT_EQ(paths, (std::vector<std::string>{"dangling_out", "docs", "docs/a.txt", "file_link_out", "inner_link",
                                             "link_out", "notes.md"}));
}

TEST_F(FileToolsTest, ReadsLineRangesAndSeveralFiles) {
  auto r = Call("read_file", {{"path", "docs/a.txt"}, {"start_line", 2}, {"num_lines", 1}});
  ASSERT_TRUE(r) << r.error().message();
  // Lines count from 1 and keep their newline: starting at 2 for one line of alpha, beta, gamma
  // gives "beta\n".
  EXPECT_EQ((*r)["content"], "beta\n");
  auto many = Call("read_multiple_files", {{"paths", {"notes.md", "missing.txt", "link_out/secret.txt"}}});
  // One bad path does not fail the call. Results stay in request order, and a missing or refused
  // file carries its own "error" entry.
  ASSERT_TRUE(many) << many.error().message();
  const Json& files = (*many)["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["content"], "# Notes\nBeta release\n");
  EXPECT_TRUE(files[1].contains("error"));
  EXPECT_TRUE(files[2].contains("error"));
  // The list is bounded as a listing is: each file may bring its whole cap.
  auto too_many = Call("read_multiple_files", {{"paths", Json(std::vector<std::string>(1001, "notes.md"))}});
  // Repeated names count separately: 1001 copies of one path exceed the default max_results of
  // 1000.
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "at most 1000 paths at once, got 1001");
}

TEST_F(FileToolsTest, SearchesNamesAndContentWithoutFollowingLinksOut) {
  auto names = Call("search_file", {{"pattern", "*.txt"}});
  ASSERT_TRUE(names) << names.error().message();
  std::vector<std::string> found = (*names)["files"];
  // The pattern is matched against the file name, so "*.txt" finds a.txt inside docs. Entering
  // link_out would have added secret.txt.
  EXPECT_EQ(found, (std::vector<std::string>{"docs/a.txt"}));

  auto hits = Call("search_content", {{"pattern", "beta"}});
  ASSERT_TRUE(hits) << hits.error().message();
  std::vector<std::string> where;
  for (const auto& m : (*hits)["matches"]) where.push_back(m["path"].get<std::string>() + ":" + std::to_string(m["line"].get<int>()));
  std::sort(where.begin(), where.end());
  // "Beta release" matches "beta" because case is ignored by default. The secret file also holds
  // "beta", so a followed link would add a third hit.
  EXPECT_EQ(where, (std::vector<std::string>{"docs/a.txt:2", "notes.md:2"}));
}

TEST_F(FileToolsTest, SearchPatternsRunInLinearTimeAndLongLinesAreNamedNotSearched) {
  // One minified line of 200 KB: a backtracking engine overflowed the stack on "a.*z".
  const std::string bundle = "a" + std::string(200000, 'x') + "z";
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "docs" / "app.min.js", "short az\n" + bundle + "\n"));

  // The long line is 200002 bytes, under this limit of 1048576 but over the default of 16384 used
  // further down.
  auto wide = NewFileToolSet(root_, {.max_line_bytes = 1u << 20});
  ASSERT_TRUE(wide) << wide.error().message();
  set_ = *wide;
  auto all = Call("search_content", {{"pattern", "a.*z"}, {"file_pattern", "*.js"}});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ((*all)["matches"].size(), 2u) << (*all).dump().substr(0, 300);
  EXPECT_EQ((*all)["matches"][1]["line"], 2);
  // The key is left out altogether when no line was skipped.
  EXPECT_FALSE(all->contains("skipped_long_lines"));

  auto capped = NewFileToolSet(root_);
  ASSERT_TRUE(capped) << capped.error().message();
  set_ = *capped;
  auto hits = Call("search_content", {{"pattern", "a.*z"}, {"file_pattern", "*.js"}});
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ((*hits)["matches"].size(), 1u);
  EXPECT_EQ((*hits)["matches"][0]["text"], "short az");
  EXPECT_EQ((*hits)["skipped_long_lines"],
            (Json{{"note", "Lines longer than 16384 bytes are not searched."},
                  {"count", 1},
                  {"lines", {{{"path", "docs/app.min.js"}, {"line", 2}, {"bytes", bundle.size()}}}}}));

  // Case folding by default, exact case on request; a bad pattern is named.
  EXPECT_EQ((*Call("search_content", {{"pattern", "^BETA$"}}))["matches"].size(), 1u);  // a.txt; inner_link is not followed
  // The anchors hold per line: "beta" is the second line of a.txt and matches whole, while "Beta
  // release" fails at the "$".
  EXPECT_EQ((*Call("search_content", {{"pattern", "^BETA$"}, {"case_sensitive", true}}))["matches"].size(), 0u);
  auto bad = Call("search_content", {{"pattern", "(unclosed"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid pattern \"(unclosed\": missing ): (unclosed");
}

TEST_F(FileToolsTest, SavesAndReplaces) {
  auto saved = Call("save_file", {{"path", "new/deep/file.txt"}, {"content", "one two one"}});
  ASSERT_TRUE(saved) << saved.error().message();
  // Without overwrite an existing file is refused; had "again" been written, the next edit would
  // find no "one".
  EXPECT_FALSE(Call("save_file", {{"path", "new/deep/file.txt"}, {"content", "again"}}));
  auto once = Call("replace_content", {{"path", "new/deep/file.txt"}, {"old_string", "one"}, {"new_string", "1"}, {"count", 1}});
  ASSERT_TRUE(once) << once.error().message();
  // A count of 1 changes only the first match from the start; the later call without a count takes
  // the "one" that is left.
  EXPECT_EQ(*base::ReadFile(root_ / "new/deep/file.txt"), "1 two one");
  auto all = Call("replace_content", {{"path", "new/deep/file.txt"}, {"old_string", "one"}, {"new_string", "1"}});
  ASSERT_TRUE(all);
  EXPECT_EQ(*base::ReadFile(root_ / "new/deep/file.txt"), "1 two 1");
  auto none = Call("replace_content", {{"path", "new/deep/file.txt"}, {"old_string", "zzz"}, {"new_string", "1"}});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("not found"), std::string::npos);

  // An edit near the start of a file just under the bound, whose rest would
  // take the edited text past it, leaves the file as it was.
  const std::string near_bound = "one" + std::string((64u << 20) - 8, 'x');
  // The file is 3 + 67108864 - 8 = 67108859 bytes. Swapping "one" for "one two three" adds 10,
  // giving 67108869, which is 5 past 64 MiB.
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "big.txt", near_bound));
  auto grown = Call("replace_content", {{"path", "big.txt"}, {"old_string", "one"}, {"new_string", "one two three"}});
  ASSERT_FALSE(grown);
  EXPECT_NE(grown.error().message().find("grow it past"), std::string::npos) << grown.error().message();
  EXPECT_EQ(fs::file_size(root_ / "big.txt"), near_bound.size());
}

// A command swaps a folder of the root with a link to outside as fast as it
// can (renameat2 RENAME_EXCHANGE) while the tools read and write in it: no
// call reads the outside file, and nothing is written there.
TEST_F(FileToolsTest, AFolderSwappedForALinkNeverLeadsOutside) {
  fs::create_directories(root_ / "d");
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "d" / "f.txt", "inside\n"));
  ASSERT_TRUE(base::WriteFileAtomic(outside_ / "f.txt", "OUTSIDE\n"));
  fs::create_directory_symlink(outside_, root_ / "swap");
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string a = (root_ / "d").string(), b = (root_ / "swap").string();
    while (!stop) {
      // The exchange is atomic, so "d" exists at every moment, as either the folder or the link.
      // Only successful swaps are counted.
      if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int read = 0, saved = 0, leaked = 0;
  for (int i = 0; i < 3000; ++i) {
    // The multi-file tool is used because a refused path becomes an entry in the result, so the
    // call itself succeeds whichever way "d" points.
    auto many = Call("read_multiple_files", {{"paths", {"d/f.txt"}}});
    ASSERT_TRUE(many) << many.error().message();
    const Json& f = (*many)["files"][0];
    if (f.contains("content")) {
      ++read;
      if (f["content"] != "inside\n") ++leaked;
    }
    // Overwrite is needed since new.txt remains from earlier rounds. Saves that meet the link may
    // fail and are simply not counted.
    auto s = Call("save_file", {{"path", "d/new.txt"}, {"content", "x"}, {"overwrite", true}});
    if (s) ++saved;
  }
  stop = true;
  // The thread uses this function's locals by reference, so it must end before they go out of
  // scope.
  swapper.join();
  // Without swaps, reads and saves that really happened, the absence of leaks would prove nothing;
  // a file system that cannot exchange names fails here.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(leaked, 0) << "of " << read << " reads";
  EXPECT_GT(read, 0);
  EXPECT_GT(saved, 0);
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(outside_)) outside.push_back(e.path().filename().string());
  std::sort(outside.begin(), outside.end());
  // The full listing is compared, so a stray temporary file outside would be caught as well as
  // new.txt.
  EXPECT_EQ(outside, (std::vector<std::string>{"f.txt", "secret.txt"}));
  EXPECT_EQ(*base::ReadFile(outside_ / "f.txt"), "OUTSIDE\n");
}

}  // namespace
}  // namespace brindell::agent::tools
