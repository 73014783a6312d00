/*
 * Exercises the store on real files in a temporary folder for each test. The tests cover the exact
 * text and modes of a new record, clean-up after an interrupted write, appending and reading back,
 * missing and damaged files, and the order of a listing. Two of them run threads, one through two
 * store objects that share no lock and one through a single object whose lock must hold.
 */
#include "api/openai/shared/store/conversation_store.h"

#include "base/file.h"
#include "testing/common/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <thread>

namespace brindell::api::openai {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// A one-part text message with a fixed time, so that tests vary only the id, role and text.
ConversationItem Item(const std::string& id, const std::string& role, const std::string& text) {
  return {.ID = id, .Type = "message", .Role = role, .Content = {{.Type = "input_text", .Text = text}}, .CreatedAt = 7};
}

TEST(ConversationStore, ANewConversationIsWrittenWithAnEmptyItemList) {
  testkit::TempDir dir;
  // The subfolder does not exist yet, so Create has to make it, which the folder mode check below
  // relies on.
  ConversationStore store(dir.path() / "conversations");
  auto c = store.Create({});
  ASSERT_TRUE(c) << c.error().message();
  // 128 random bits, not the clock: the id alone reads it back.
  EXPECT_THAT(c->ID, ::testing::MatchesRegex("conv_[0-9a-f]{32}"));
  EXPECT_EQ(c->Object, "conversation");
  EXPECT_GT(c->CreatedAt, 0);

  auto text = base::ReadFile(store.getFilename(c->ID));
  ASSERT_TRUE(text);
  // Compared as exact text: it pins the member order and the two-space indent, shows "items" as []
  // and shows that empty metadata is left out.
  EXPECT_EQ(*text, "{\n  \"id\": \"" + c->ID + "\",\n  \"object\": \"conversation\",\n  \"created_at\": " +
                       std::to_string(c->CreatedAt) + ",\n  \"items\": []\n}");
  // Only the record itself is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store.dir())) names.push_back(e.path().filename().string());
  // A staged file that Create failed to unlink would show up here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{c->ID + ".json"});
  // The owner's conversation: no other account reads it, nor lists the folder,
  // and a record written again keeps that.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const fs::perms owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(mode(store.getFilename(c->ID)), owner_rw);
  EXPECT_EQ(mode(store.dir()), fs::perms::owner_all);
  // Appending rewrites the file through save, a different path from Create's link, so the mode is
  // checked again after it.
  ASSERT_TRUE(store.AddItems(c->ID, {Item("i1", "user", "hi")}));
  EXPECT_EQ(mode(store.getFilename(c->ID)), owner_rw);
}

TEST(ConversationStore, WhatAKilledWriteLeftIsRemovedAndRecordsStay) {
  testkit::TempDir dir;
  ConversationStore store(dir.path());
  auto c = store.Create({});
  ASSERT_TRUE(c) << c.error().message();
  // A kill before the link leaves the staged record, one before a rename
  // the temporary file of the atomic write.
  const std::vector<fs::path> leftovers = {dir.path() / ".conv_1.json.new",
                                           dir.path() / "..conv_2.json.new.tmp-a1B2c3",
                                           dir.path() / ".conv_3.json.tmp-XyZ789"};
  for (const auto& p : leftovers) ASSERT_TRUE(base::WriteFileAtomic(p, "{}"));
  // Ends like a staged record but lacks the ".conv_" start, so the clean-up must leave it.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "notes.json.new", "mine"));
  std::vector<fs::path> removed = store.RemoveWriteLeftovers();
  // Folder iteration has no set order, so both lists are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> want = leftovers;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store.dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{c->ID + ".json", "notes.json.new"}));
  // The real record is still readable, not merely present by name.
  EXPECT_TRUE(store.Get(c->ID));
}

TEST(ConversationStore, ItemsAppendInOrderAndReadBack) {
  testkit::TempDir dir;
  ConversationStore store(dir.path());
  auto c = store.Create({{"topic", "weather"}});
  ASSERT_TRUE(c);
  ASSERT_TRUE(store.AddItems(c->ID, {Item("i1", "user", "hi")}));
  // Two items in one call after one in an earlier call: the result must be i1, i2, i3, which
  // checks the order both across calls and within one.
  ASSERT_TRUE(store.AddItems(c->ID, {Item("i2", "assistant", "hello"), Item("i3", "user", "bye")}));
  auto got = store.Get(c->ID);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Items.size(), 3u);
  EXPECT_EQ(got->Items[0].ID, "i1");
  EXPECT_EQ(got->Items[1].Content[0].Text, "hello");
  EXPECT_EQ(got->Items[2].Role, "user");
  // Metadata was given only to Create, so it must survive two rewrites of the file.
  EXPECT_EQ(got->Metadata.at("topic"), "weather");
  EXPECT_EQ(store.GetItems(c->ID)->size(), 3u);
}

TEST(ConversationStore, MissingAndDamagedConversations) {
  testkit::TempDir dir;
  ConversationStore store(dir.path());
  EXPECT_EQ(store.Get("conv_1").error().message(), "conversation not found: conv_1");
  EXPECT_EQ(store.Delete("conv_1").error().message(), "conversation not found: conv_1");
  // Appending to a conversation that is gone fails and creates nothing.
  EXPECT_EQ(store.AddItems("conv_1", {Item("i", "user", "x")}).error().message(), "conversation not found: conv_1");
  EXPECT_FALSE(fs::exists(store.getFilename("conv_1")));

  // JSON cut off inside the list: the file exists, so the error must speak of decoding and not of
  // a missing conversation.
  ASSERT_TRUE(base::WriteFileAtomic(store.getFilename("conv_2"), R"({"id":"conv_2","items":[)"));
  EXPECT_THAT(store.Get("conv_2").error().message(), StartsWith("failed to unmarshal conversation: "));
  // Delete does not parse the file, so a damaged conversation can still be removed.
  EXPECT_TRUE(store.Delete("conv_2"));
  EXPECT_FALSE(store.Get("conv_2"));
}

TEST(ConversationStore, IdsWithSlashesShareTheUnderscoreFile) {
  testkit::TempDir dir;
  ConversationStore store(dir.path());
  EXPECT_EQ(store.getFilename("a/b\\c"), dir.path() / "a_b_c.json");
  auto c = store.Create({});
  ASSERT_TRUE(c);
  const std::string underscored = c->ID;
  // The record lands in "x_y.json" and carries the id "x_y", which maps to that same file when
  // save derives the name from it.
  ASSERT_TRUE(base::WriteFileAtomic(store.getFilename("x/y"), base::EncodeJSON(ConversationJSON({.ID = "x_y"}))));
  ASSERT_TRUE(store.AddItems("x/y", {Item("i", "user", "x")}));
  // Appended under "x/y" and read under "x_y": one item shows that both ids reach one file.
  EXPECT_EQ(store.Get("x_y")->Items.size(), 1u);
}

TEST(ConversationStore, CreationsAtOnceNeverShareAnId) {
  testkit::TempDir dir;
  // Two store objects on one folder share no lock, as two processes would.
  ConversationStore a(dir.path());
  ConversationStore b(dir.path());
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> ids;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 use a, threads 1 and 3 use b, so creations also meet across objects, where
      // only the link guards a name.
      ConversationStore& store = t % 2 == 0 ? a : b;
      for (int i = 0; i < 25; ++i) {
        auto c = store.Create({});
        ASSERT_TRUE(c);
        // Guards the set of ids, which all four threads fill.
        std::lock_guard lock(mu);
        ids.insert(c->ID);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 25 creations; an id handed out twice would make the set smaller than 100.
  EXPECT_EQ(ids.size(), 100u);
  // Store a also lists what b created, since the listing comes from the folder and not from
  // memory.
  EXPECT_EQ(a.List(0)->size(), 100u);
}

TEST(ConversationStore, ConcurrentAppendsLoseNothing) {
  testkit::TempDir dir;
  // One store object for all threads, because the lock that protects an append is a member of it.
  ConversationStore store(dir.path());
  auto c = store.Create({});
  ASSERT_TRUE(c);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(store.AddItems(c->ID, {Item(std::to_string(t) + "-" + std::to_string(i), "user", "x")}));
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 20 appends; an append that started from an outdated list would leave fewer
  // than 80.
  EXPECT_EQ(store.Get(c->ID)->Items.size(), 80u);
}

TEST(ConversationStore, ListKeepsFolderOrderAndSkipsDamagedFiles) {
  testkit::TempDir dir;
  ConversationStore store(dir.path());
  // Listing a folder that does not exist succeeds with an empty list.
  EXPECT_TRUE(ConversationStore(dir.path() / "missing").List(0)->empty());
  for (const char* id : {"conv_3", "conv_1", "conv_2"}) {
    // The records leave CreatedAt at 0, so the times tie and the id alone decides: written as 3,
    // 1, 2, they list as 1, 2, 3.
    ASSERT_TRUE(base::WriteFileAtomic(store.getFilename(id), base::EncodeJSON(ConversationJSON({.ID = id}))));
  }
  // Its name would sort first, yet it must neither appear in the list nor make the call fail.
  ASSERT_TRUE(base::WriteFileAtomic(store.getFilename("conv_0"), "not json"));
  auto all = store.List(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, "conv_1");
  EXPECT_EQ((*all)[2].ID, "conv_3");
  EXPECT_EQ(store.List(2)->size(), 2u);
}

}  // namespace
}  // namespace brindell::api::openai
