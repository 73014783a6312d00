// The record of what a WeChat binding took: read back after a crash, a
// message handed out twice taken once, and its bounds.
#include "service/gateway/store/inbound.h"

#include "base/file.h"
#include "base/text/json.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

namespace brindell::service::gateway {
namespace {

namespace fs = std::filesystem;

ilink::Message Msg(std::int64_t id, std::size_t text_bytes = 4) {
  const nlohmann::json j = {{"message_id", id},
                            {"from_user_id", "u@im.wechat"},
                            {"context_token", "ctx-" + std::to_string(id)},
                            {"item_list", {{{"type", 1}, {"text_item", {{"text", std::string(text_bytes, 'x')}}}}}}};
  return *ilink::ParseMessage(j);
}

ilink::UpdatesResponse Answer(std::vector<std::int64_t> ids, std::string cursor) {
  ilink::UpdatesResponse r;
  for (auto id : ids) r.msgs.push_back(Msg(id));
  r.get_updates_buf = std::move(cursor);
  return r;
}

std::vector<std::int64_t> IDs(const std::vector<ilink::Message>& ms) {
  std::vector<std::int64_t> out;
  for (const auto& m : ms) out.push_back(m.message_id);
  return out;
}

std::vector<std::int64_t> PendingIDs(const InboundJournal& j) {
  std::vector<std::int64_t> out;
  for (const auto& p : j.Pending()) out.push_back(p.message.message_id);
  return out;
}

class InboundJournalTest : public ::testing::Test {
 protected:
  fs::path Path() const { return dir_.path() / "inbound" / "binding-1.jsonl"; }
  std::unique_ptr<InboundJournal> Open(InboundLimits limits = {}, InboundRecovery* rec = nullptr,
                                       const std::string& account = "bot@im.bot") {
    auto j = InboundJournal::Open(Path(), account, limits, rec);
    EXPECT_TRUE(j) << (j ? "" : j.error().message());
    return j ? std::move(*j) : nullptr;
  }
  void Append(std::string_view bytes) { std::ofstream(Path(), std::ios::app | std::ios::binary) << bytes; }
  testkit::TempDir dir_;
};

TEST_F(InboundJournalTest, AStartResumesFromTheKeptCursorWithTheUnsettledMessages) {
  {
    auto j = Open();
    ASSERT_TRUE(j->Take(Answer({1, 2, 3}, "c1"), 1000));
    ASSERT_TRUE(j->Settle("id:2", InboundOutcome::Answered, ""));
    ASSERT_TRUE(j->Settle("id:3", InboundOutcome::Failed, "context token expired"));
    ASSERT_TRUE(j->Take(Answer({4}, "c2"), 2000));
    // The file is the owner's only, in a folder that is too.
    struct stat st {};
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  auto j = Open();
  EXPECT_EQ(j->Cursor(), "c2");
  EXPECT_EQ(PendingIDs(*j), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(j->Pending()[0].takenAtMs, 1000);
  EXPECT_EQ(j->Pending()[0].message.context_token, "ctx-1");
  // The settled ones stay known: handed out again, they are not taken again.
  auto again = j->Take(Answer({2, 3, 5}, "c3"), 3000);
  ASSERT_TRUE(again);
  EXPECT_EQ(IDs(again->handOver), std::vector<std::int64_t>{5});
  EXPECT_EQ(again->duplicates, 2u);

  // Another bot account's record means nothing to this one.
  InboundRecovery rec;
  j.reset();
  auto other = Open({}, &rec, "other@im.bot");
  EXPECT_EQ(other->Cursor(), "");
  EXPECT_TRUE(other->Pending().empty());
  EXPECT_EQ(rec.abandoned, 3u);
}

TEST_F(InboundJournalTest, ALineACrashCutShortNeverTookEffectAndNeverSpoilsTheNextOne) {
  struct Case {
    const char* name;
    std::string cut;  // what the crash left after the sound lines
    std::vector<std::int64_t> pending;
    std::string cursor;
  } cases[] = {
      // The answer was not kept: the poll asks again from the cursor before it.
      {"a take cut short", R"({"take":{"cursor":"c9","msgs":[{"raw":"{\"message_id\":9)", {1, 2}, "c1"},
      // The settle was not kept: the message is answered again rather than lost.
      {"a settle cut short", R"({"settle":{"key":"id:1","outco)", {1, 2}, "c1"},
      {"a whole line without its end", R"({"settle":{"key":"id:1","outcome":"answered"}})", {1, 2}, "c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path().parent_path());
    Open()->Take(Answer({1, 2}, "c1"), 1);
    Append(c.cut);
    InboundRecovery rec;
    {
      auto j = Open({}, &rec);
      EXPECT_EQ(rec.unreadableLines, 1u);
      EXPECT_EQ(PendingIDs(*j), c.pending);
      EXPECT_EQ(j->Cursor(), c.cursor);
      ASSERT_TRUE(j->Settle("id:2", InboundOutcome::Answered, ""));
    }
    // The start rewrote the file whole: the settle after it reads back.
    InboundRecovery clean;
    auto j = Open({}, &clean);
    EXPECT_EQ(clean.unreadableLines, 0u);
    EXPECT_EQ(PendingIDs(*j), std::vector<std::int64_t>{1});
  }
}

// A record that cannot be read at all is set aside under the stores' own
// name form, which the start's notice finds, and a fresh one takes its place.
TEST_F(InboundJournalTest, ARecordThatIsNoFileIsSetAsideAsEveryStoreIs) {
  fs::create_directories(Path());
  InboundRecovery rec;
  auto j = Open({}, &rec);
  ASSERT_TRUE(j);
  ASSERT_FALSE(rec.setAside.empty());
  const std::string name = fs::path(rec.setAside).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(binding-1\.jsonl\.bad-\d{8}T\d{6}Z(-\d+)?)"))) << name;
  EXPECT_TRUE(fs::is_directory(rec.setAside));
  EXPECT_TRUE(fs::is_regular_file(Path()));
}

TEST_F(InboundJournalTest, AMessageHandedOutTwiceIsTakenOnce) {
  auto j = Open();
  ilink::UpdatesResponse twice = Answer({7, 7, 8}, "c1");
  auto first = j->Take(twice, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(IDs(first->handOver), (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(first->duplicates, 1u);
  // Still pending, or settled: either way known.
  ASSERT_TRUE(j->Settle("id:7", InboundOutcome::Answered, ""));
  auto second = j->Take(Answer({7, 8, 9}, "c2"), 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(IDs(second->handOver), std::vector<std::int64_t>{9});
  EXPECT_EQ(PendingIDs(*j), (std::vector<std::int64_t>{8, 9}));
  // A message without id or sequence number is known by its record.
  ilink::UpdatesResponse anonymous;
  anonymous.msgs = {Msg(0), Msg(0, 5), Msg(0)};
  auto third = j->Take(anonymous, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->handOver.size(), 2u);
  EXPECT_EQ(third->duplicates, 1u);
}

TEST_F(InboundJournalTest, PendingMessagesRecordSizeAndRememberedIDsAreBounded) {
  InboundLimits limits;
  limits.maxPending = 2;
  limits.maxMessageBytes = 512;
  limits.rememberedIDs = 2;
  limits.compactAfterBytes = 256;
  {
    auto j = Open(limits);
    ilink::UpdatesResponse r = Answer({1, 2, 3}, "c1");
    r.msgs.insert(r.msgs.begin(), Msg(10, 600));
    auto taken = j->Take(r, 1);
    ASSERT_TRUE(taken);
    EXPECT_EQ(IDs(taken->handOver), (std::vector<std::int64_t>{1, 2}));
    ASSERT_EQ(taken->refused.size(), 2u);
    EXPECT_EQ(taken->refused[0].key, "id:10");
    EXPECT_NE(taken->refused[0].reason.find("too large"), std::string::npos);
    // Its sender is told so, within the message's turn.
    EXPECT_TRUE(taken->refused[0].tooLarge);
    EXPECT_EQ(taken->refused[0].message.context_token, "ctx-10");
    EXPECT_EQ(taken->refused[1].key, "id:3");
    EXPECT_NE(taken->refused[1].reason.find("too many messages"), std::string::npos);
    EXPECT_FALSE(taken->refused[1].tooLarge);
    // Many settles make the file compact itself; what it says stays the same.
    for (const char* key : {"id:1", "id:2"}) ASSERT_TRUE(j->Settle(key, InboundOutcome::Answered, ""));
    for (std::int64_t id = 20; id < 40; ++id) {
      ASSERT_TRUE(j->Take(Answer({id}, "c" + std::to_string(id)), id));
      ASSERT_TRUE(j->Settle("id:" + std::to_string(id), InboundOutcome::Answered, ""));
    }
    ASSERT_TRUE(j->Take(Answer({50}, "c50"), 50));
  }
  EXPECT_LT(base::ReadFile(Path())->size(), 1024u);
  auto j = Open(limits);
  EXPECT_EQ(j->Cursor(), "c50");
  EXPECT_EQ(PendingIDs(*j), std::vector<std::int64_t>{50});
  // Only the newest settled ids are remembered: an old one is taken again.
  auto again = j->Take(Answer({38, 39, 1}, "c51"), 51);
  ASSERT_TRUE(again);
  EXPECT_EQ(IDs(again->handOver), std::vector<std::int64_t>{1});
}

TEST_F(InboundJournalTest, TheSegmentsOfAReplyThatWentOutOutliveARestartAndItsCompaction) {
  {
    auto j = Open();
    ASSERT_TRUE(j->Take(Answer({1, 2}, "c1"), 1000));
    ASSERT_TRUE(j->RecordSent("id:1", 1));
    ASSERT_TRUE(j->RecordSent("id:1", 2));
    ASSERT_TRUE(j->RecordSent("id:1", 1)) << "an older count changes nothing";
    ASSERT_TRUE(j->RecordSent("id:9", 3)) << "a message not pending changes nothing";
    EXPECT_EQ(j->SentSegments("id:1"), 2u);
  }
  // Read back from the appended line, then from the rewritten take.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto j = Open();
    EXPECT_EQ(j->SentSegments("id:1"), 2u);
    EXPECT_EQ(j->SentSegments("id:2"), 0u);
    EXPECT_EQ(j->SentSegments("id:9"), 0u);
    ASSERT_EQ(j->Pending().size(), 2u);
    EXPECT_EQ(j->Pending()[0].sentSegments, 2u);
  }
  auto j = Open();
  ASSERT_TRUE(j->Settle("id:1", InboundOutcome::Answered, ""));
  EXPECT_EQ(j->SentSegments("id:1"), 0u);
}

TEST_F(InboundJournalTest, AnswersWithNothingButANewCursorDoNotGrowTheRecord) {
  InboundLimits limits;
  limits.cursorRewriteAfterMs = 60000;
  auto j = Open(limits);
  ASSERT_TRUE(j->Take(Answer({1}, "c01"), 1000));
  const auto size = fs::file_size(Path());
  for (int poll = 2; poll <= 40; ++poll) {
    ASSERT_TRUE(j->Take(Answer({}, fmt::format("c{:02}", poll)), 1000 + poll));
  }
  EXPECT_EQ(fs::file_size(Path()), size);
  EXPECT_EQ(j->Cursor(), "c40");
  // Once the interval has passed the newest cursor is written, by a rewrite
  // that does not grow the record either.
  ASSERT_TRUE(j->Take(Answer({}, "c41"), 1000 + 60000));
  EXPECT_LE(fs::file_size(Path()), size);
  j.reset();
  j = Open(limits);
  EXPECT_EQ(j->Cursor(), "c41");
  EXPECT_EQ(PendingIDs(*j), std::vector<std::int64_t>{1});
}

}  // namespace
}  // namespace brindell::service::gateway
