/*
 * Runs the store against real files in a temporary folder and checks both the bytes on disk and
 * what comes back. Completion builds an engine's answer and Record decodes it with the store's own
 * decoder, so test records take the road of real ones. The tests cover file shape and permissions,
 * names made from ids, paging, damaged and missing files, and a reader running beside saves.
 */
#include "api/openai/shared/store/response_store.h"

#include "base/file.h"
#include "testing/common/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace brindell::api::openai {
namespace {

using base::Json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A chat completion as an engine answers it, with members no record keeps.
std::string Completion(const std::string& id, std::int64_t created, const Json& extra = Json::object()) {
  // In nlohmann's brace lists a list of name and value pairs becomes an object and another list an
  // array. That is why "choices" and "tool_calls" carry one more pair of braces: an array holding
  // a single object.
  Json j = {{"id", id},
            {"object", "chat.completion"},
            {"created", created},
            {"model", "engine-model"},
            {"choices",
             {{{"index", 0},
               {"finish_reason", "tool_calls"},
               {"message",
                {{"role", "assistant"},
                 {"content", nullptr},
                 {"reasoning_content", "hidden"},
                 {"tool_calls",
                  {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":1}"}}}}}}}}}}},
            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}},
            {"timings", {{"predicted_ms", 1.5}}}};
  // update replaces whole top-level members: a "usage" in extra would take the place of the one
  // above, not be merged into it.
  j.update(extra);
  return j.dump();
}

StoredResponse Record(const std::string& id, std::int64_t created) {
  auto r = DecodeStoredResponse(Completion(id, created));
  // A failed decode is recorded here and the caller gets a default record, so the helper never
  // dereferences an empty result.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : StoredResponse{};
}

std::vector<std::string> Ids(const ResponsePage& page) {
  std::vector<std::string> out;
  for (const auto& r : page.records) out.push_back(r.ID);
  return out;
}

TEST(ResponseStore, SavedRecordsReadBackInTheirFixedShapeAndFile) {
  testkit::TempDir dir;
  ResponseStore store(dir.path() / "responses");
  StoredResponse rec = Record("chatcmpl-1", 100);
  rec.StoredAt = base::Time::FromUnix(1);  // a save always stamps its own time
  const base::Time before = base::Time::Now();
  ASSERT_TRUE(store.Save(rec));

  const fs::path file = dir.path() / "responses" / "chatcmpl-1.json";
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
  EXPECT_THAT(*text, HasSubstr("\n  \"id\": \"chatcmpl-1\""));
  // The owner's answers: no other account reads them, nor lists the folder.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.path() / "responses").permissions() & fs::perms::all, fs::perms::owner_all);
  // Members in the record's order; the engine's extras and the reasoning are gone.
  auto ordered = base::ParseOrderedJSON(*text);
  ASSERT_TRUE(ordered);
  std::vector<std::string> keys;
  for (auto& [k, _] : ordered->items()) keys.push_back(k);
  // system_fingerprint, service_tier and metadata are missing because they are empty here and
  // written with kOmitEmpty. The ordered parse matters: the default JSON object would sort the
  // keys and hide a wrong order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "object", "created", "model", "choices", "usage", "stored_at"}));
  const auto& message = (*ordered)["choices"][0]["message"];
  // "name" appears though empty, since its field has no kOmitEmpty, while the empty tool_call_id
  // is dropped. The null content survives as null, and the arguments stay a string with escaped
  // quotes, not a nested object.
  EXPECT_EQ(message.dump(),
            R"({"role":"assistant","content":null,"name":"","tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"f","arguments":"{\"a\":1}"}}]})");

  auto got = store.Get("chatcmpl-1");
  ASSERT_TRUE(got) << got.error().message();
  // The lower bound is cut to whole seconds, so a stamp that lost its fraction on the way through
  // the file still passes. The time one second after the epoch set above would not.
  EXPECT_GE(got->StoredAt, base::Time::FromUnix(before.Unix()));
  EXPECT_EQ(got->Usage->TotalTokens, 5);
  EXPECT_EQ(got->Choices[0].Message.ToolCalls[0].Function.Arguments, "{\"a\":1}");
}

TEST(ResponseStore, FileNamesOfIds) {
  testkit::TempDir dir;
  ResponseStore store(dir.path());
  struct Case {
    std::string id;
    std::string file;
  };
  // getFilename only computes a path, so these cases need no file on disk.
  for (const Case& c : std::vector<Case>{{"a/b", "a_b.json"}, {"a\\b", "a_b.json"}, {"", ".json"}}) {
    EXPECT_EQ(store.getFilename(c.id), dir.path() / c.file) << c.id;
  }
  // "a/b" and "a_b" name one file: the second save replaces the first.
  ASSERT_TRUE(store.Save(Record("a/b", 1)));
  ASSERT_TRUE(store.Save(Record("a_b", 2)));
  EXPECT_EQ(*store.Count(), 1u);
  // Get finds a record by file name alone and does not compare ids, so asking for "a/b" returns
  // the record that says "a_b".
  EXPECT_EQ(store.Get("a/b")->ID, "a_b");
  // An empty id is stored as ".json" and still counts and lists.
  ASSERT_TRUE(store.Save(Record("", 3)));
  EXPECT_TRUE(fs::exists(dir.path() / ".json"));
  EXPECT_EQ(*store.Count(), 2u);
  EXPECT_EQ(store.List(0, "")->records.size(), 2u);
}

TEST(ResponseStore, ListPagesNewestFirst) {
  testkit::TempDir dir;
  ResponseStore store(dir.path());
  // Saved out of order on purpose of the check: listing by save order would give r2 first and
  // listing by name r1 first, while "created" puts r3 first.
  for (auto [id, created] : std::vector<std::pair<std::string, std::int64_t>>{{"r2", 20}, {"r1", 10}, {"r3", 30}}) {
    ASSERT_TRUE(store.Save(Record(id, created)));
  }
  struct Case {
    int limit;
    std::string after;
    std::vector<std::string> ids;
    bool has_more;
  };
  // Rows are limit, after, expected ids and has_more. With limit 1 after r3, the cut leaves r2 and
  // r1, the limit keeps r2, and has_more is true. The unknown id "nope" cuts nothing, so limit 2
  // applies to the whole list.
  for (const Case& c : std::vector<Case>{{0, "", {"r3", "r2", "r1"}, false},
                                         {2, "", {"r3", "r2"}, true},
                                         {3, "", {"r3", "r2", "r1"}, false},
                                         {1, "r3", {"r2"}, true},
                                         {0, "r2", {"r1"}, false},
                                         {0, "r1", {}, false},
                                         {2, "nope", {"r3", "r2"}, true}}) {
    auto page = store.List(c.limit, c.after);
    ASSERT_TRUE(page);
    EXPECT_EQ(Ids(*page), c.ids) << c.limit << " after " << c.after;
    EXPECT_EQ(page->has_more, c.has_more) << c.limit << " after " << c.after;
    // This holds for the row after r1 as well: its page is empty, but the folder did hold readable
    // records.
    EXPECT_FALSE(page->null_data);
  }
}

TEST(ResponseStore, MissingFolderIsAnEmptyListAndDamagedFilesAreSkipped) {
  testkit::TempDir dir;
  ResponseStore store(dir.path() / "responses");
  auto none = store.List(20, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty());
  EXPECT_FALSE(none->null_data);
  EXPECT_EQ(*store.Count(), 0u);

  // A file cut short by a crash, one of the wrong shape, a folder and a stray file.
  fs::create_directories(dir.path() / "responses" / "sub.json");
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "responses" / "cut.json", R"({"id":"cut","crea)"));
  // Valid JSON this time, but "created" is a string where the record has an integer, so the strict
  // read refuses it and not the parser.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "responses" / "odd.json", R"({"id":"odd","created":"yesterday"})"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "responses" / "notes.txt", "x"));
  auto damaged = store.List(20, "");
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->records.empty());
  EXPECT_TRUE(damaged->null_data);
  // cut.json and odd.json count although neither decodes; the folder sub.json and notes.txt do
  // not.
  EXPECT_EQ(*store.Count(), 2u);

  auto cut = store.Get("cut");
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), ::testing::StartsWith("failed to unmarshal response: "));
  // Delete never opens the file's content, so a damaged record can still be removed.
  EXPECT_TRUE(store.Delete("cut"));

  ASSERT_TRUE(store.Save(Record("good", 5)));
  // odd.json still lies in the folder here, so the list must skip it and return the good record
  // beside it.
  EXPECT_EQ(Ids(*store.List(20, "")), std::vector<std::string>{"good"});
}

// Get and Delete give the same text but reach it differently: Get checks that the file exists
// after a failed read, Delete sees remove return false without an error code.
TEST(ResponseStore, GetAndDeleteOfAMissingRecordSayNotFound) {
  testkit::TempDir dir;
  ResponseStore store(dir.path());
  EXPECT_EQ(store.Get("gone").error().message(), "response not found: gone");
  EXPECT_EQ(store.Delete("gone").error().message(), "response not found: gone");
  ASSERT_TRUE(store.Save(Record("here", 1)));
  EXPECT_TRUE(store.Delete("here"));
  EXPECT_EQ(store.Delete("here").error().message(), "response not found: here");
}

TEST(ResponseStore, SavesBesideReadersNeverShowAHalfFile) {
  testkit::TempDir dir;
  ResponseStore store(dir.path());
  // The first save comes before the reader starts, since a Get on an empty folder would count as a
  // failure.
  ASSERT_TRUE(store.Save(Record("same", 1)));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop) {
      // The reader only counts; the main thread checks the total once it has joined.
      if (!store.Get("same")) ++failures;
      auto page = store.List(0, "");
      if (!page || page->records.size() != 1) ++failures;
    }
  });
  // Every save replaces the same file, so at any moment the reader must find exactly one whole
  // record.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.Save(Record("same", i)));
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace brindell::api::openai
