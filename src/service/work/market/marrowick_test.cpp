// The marketplace client against tools/fake-skill-market: what each request
// sends, how replies become the panel's records, and every way a request or
// a package download fails.
#include "service/work/market/marrowick.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "service/work/market/test_util.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using testutil::MarrowickFake;

// Success reads as an empty string, so one comparison against the expected text also catches a
// call that should have failed but did not.
std::string ErrorOf(const base::Status& st) { return st ? "" : st.error().message(); }
template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

// gtest builds a new fixture for each test, so each one starts its own fake marketplace and
// folder: the request record begins empty, and a fault set in one test cannot reach another.
class MarrowickClientTest : public ::testing::Test {
 protected:
  MarrowickClient Client(std::chrono::milliseconds timeout = kMarrowickRequestTimeout) const {
    return MarrowickClient({.BaseURL = fake_.URL(), .DataDir = data_.str(), .RequestTimeout = timeout});
  }

  MarrowickFake fake_;
  testkit::TempDir data_;
};

// Checks both ends of the normalising: what goes out on the wire, and what the returned page says
// was asked for.
TEST_F(MarrowickClientTest, SearchNormalisesTheQueryAndConvertsTheSkills) {
  struct Case {
    MarrowickSkillQuery query;
    // The whole query string as the fake recorded it. Comparing it entire means a parameter that
    // should have been left out fails the case just as a missing one does.
    std::string sent;
    // What the returned page must report: the values actually used, not those in the query.
    std::int64_t page, size;
  };
  // First case: page 0 becomes 1, size 100 is held at 24, sort "stars" is sent as "score" and
  // order "ASC" as "desc". Second: page -3 becomes 1, size 0 becomes 12, and a blank keyword and
  // the category "all" are not sent. Third: values within bounds pass through, with outer blanks
  // trimmed and the inner space sent as "+".
  const std::vector<Case> cases = {
      {{.Page = 0, .PageSize = 100, .SortBy = "stars", .Order = "ASC"},
       "order=desc&page=1&pageSize=24&sortBy=score",
       1,
       24},
      {{.Page = -3, .PageSize = 0, .Keyword = "  ", .Category = "all"},
       "order=desc&page=1&pageSize=12&sortBy=score",
       1,
       12},
      {{.Page = 2,
        .PageSize = 24,
        .Keyword = " pdf tools ",
        .Category = " office ",
        .SortBy = "updated_at",
        .Order = "asc"},
       "category=office&keyword=pdf+tools&order=asc&page=2&pageSize=24&sortBy=updated_at",
       2,
       24},
      {{.Page = 1, .PageSize = 5, .SortBy = "downloads", .Order = "desc"},
       "order=desc&page=1&pageSize=5&sortBy=downloads",
       1,
       5},
  };
  MarrowickClient client = Client();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto page = client.SearchMarrowickSkills(base::Context(), cases[i].query);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    // The last record belongs to the search just made. It is copied because Requests() returns a
    // temporary array that is gone after this statement.
    const base::Json sent = fake_.Requests().back();
    EXPECT_EQ(sent["path"], "/api/skills");
    EXPECT_EQ(sent["query"], cases[i].sent) << i;
    EXPECT_EQ(page->Page, cases[i].page) << i;
    EXPECT_EQ(page->PageSize, cases[i].size) << i;
    EXPECT_EQ(page->Total, 42);
  }

  auto page = client.SearchMarrowickSkills(base::Context(), {});
  ASSERT_TRUE(page.has_value());
  // An ASSERT, as the lines below index up to Skills[2] and must not run on a shorter page.
  ASSERT_EQ(page->Skills.size(), 3u);
  const MarrowickSkill& keyed = page->Skills[0];
  EXPECT_EQ(keyed.Slug, "keyed");
  EXPECT_EQ(keyed.DescriptionZh, "需要密钥");
  EXPECT_EQ(keyed.IconURL, "https://icons.example/keyed.png");
  EXPECT_EQ(keyed.Version, "2.0.0");
  EXPECT_EQ(keyed.Source, "github");
  EXPECT_EQ(keyed.OwnerName, "ann");
  EXPECT_EQ(keyed.Stars + keyed.Downloads + keyed.Installs, 18);
  ASSERT_EQ(keyed.SubCategories.size(), 1u);
  EXPECT_EQ(keyed.SubCategories[0].Name, "CLI");
  // Only the exact lower-case word requires a key.
  EXPECT_TRUE(page->Skills[0].RequiresAPIKey);
  EXPECT_FALSE(page->Skills[1].RequiresAPIKey);  // "True"
  EXPECT_FALSE(page->Skills[2].RequiresAPIKey);  // "yes"
}

TEST_F(MarrowickClientTest, CategoriesAndDetailWithTheirHeaders) {
  MarrowickClient client = Client();
  auto categories = client.ListMarrowickCategories(base::Context());
  ASSERT_TRUE(categories.has_value()) << categories.error().message();
  ASSERT_EQ(categories->size(), 2u);
  EXPECT_EQ((*categories)[1].Key, "office");
  EXPECT_EQ((*categories)[1].NameEn, "Office");
  EXPECT_EQ((*categories)[1].SortOrder, 1);

  // The padded slug is accepted and trimmed before it becomes part of the path; the path list at
  // the end of this test shows "/api/v1/skills/repair-me".
  auto detail = client.GetMarrowickSkill(base::Context(), " repair-me ");
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(detail->Skill.Slug, "repair-me");
  EXPECT_EQ(detail->Skill.Name, "Repair Me");
  EXPECT_EQ(detail->Skill.Description, "Tidies notes");
  EXPECT_EQ(detail->Skill.DescriptionZh, "整理笔记");
  EXPECT_EQ(detail->Skill.Version, "1.2.0");
  EXPECT_EQ(detail->Skill.OwnerName, "Ann");
  EXPECT_EQ(detail->Skill.Stars, 7);
  EXPECT_EQ(detail->Skill.Downloads, 99);
  EXPECT_EQ(detail->Skill.Installs, 3);
  EXPECT_TRUE(detail->Skill.RequiresAPIKey);
  EXPECT_EQ(detail->CanonicalName, "ann/repair-me");
  EXPECT_EQ(detail->OwnerName, "Ann");
  EXPECT_EQ(detail->Changelog, "Fixed headings");
  // "keen" wins over "sanbu"; other reports are not read.
  EXPECT_EQ(detail->SecurityStatus, "safe");
  EXPECT_EQ(detail->SecurityText, "from keen");
  // Details with nothing to report come out as empty strings; they do not fail the call.
  auto plain = client.GetMarrowickSkill(base::Context(), "node-hook");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->SecurityStatus, "");
  EXPECT_EQ(plain->Skill.Version, "");

  // Runs over all three requests made above, so the headers are checked for the category list and
  // the detail route alike.
  for (const base::Json& r : fake_.Requests()) {
    EXPECT_EQ(r["headers"]["user-agent"], "Brindell/Marrowick") << r["path"];
    EXPECT_EQ(r["headers"]["accept"], "application/json") << r["path"];
  }
  // The exact list, in order, also shows that each call sent one request and no more.
  EXPECT_EQ(fake_.Paths(),
            (std::vector<std::string>{"/api/v1/categories", "/api/v1/skills/repair-me", "/api/v1/skills/node-hook"}));
}

TEST_F(MarrowickClientTest, MalformedSlugsFailBeforeAnyRequest) {
  // Holds each permitted kind of character once trimmed: letters of both cases, a digit, ".", "_"
  // and "-".
  EXPECT_EQ(normalizeMarrowickSlug(" A1._-z ").value_or(""), "A1._-z");
  MarrowickClient client = Client();
  // In turn: one character over the limit of 128, two wrong first characters, a slash that would
  // add a path segment, an inner blank, nothing left after trimming, and a letter outside ASCII.
  for (const std::string& slug : {std::string(129, 'a'), std::string(".hidden"), std::string("-dash"),
                                  std::string("a/b"), std::string("a b"), std::string("  "), std::string("ü")}) {
    EXPECT_EQ(ErrorOf(client.GetMarrowickSkill(base::Context(), slug)), "invalid Marrowick skill slug") << slug;
  }
  // Has to stand before the 128-character slug is tried, because the record keeps growing and that
  // slug is sent.
  EXPECT_TRUE(fake_.Requests().empty());
  // 128 characters pass and are asked for (the fixture has no such skill).
  EXPECT_EQ(ErrorOf(client.GetMarrowickSkill(base::Context(), std::string(128, 'a'))),
            "Marrowick request failed with status 404");
  // The longest permitted slug reaches the path whole, not shortened.
  EXPECT_EQ(fake_.Paths(), std::vector<std::string>{"/api/v1/skills/" + std::string(128, 'a')});
}

TEST_F(MarrowickClientTest, BaseURLSettings) {
  // Blanks outside and three slashes inside: both layers must go for the result to equal the
  // fake's own URL.
  const std::string padded = "  " + fake_.URL() + "///  ";
  // Only the base URL is given; the data folder stays empty and the timeout keeps its 20 seconds,
  // which is enough for a listing.
  MarrowickClient client({.BaseURL = padded});
  EXPECT_EQ(client.baseURL(), fake_.URL());
  EXPECT_TRUE(client.ListMarrowickCategories(base::Context()).has_value());
  // A slash left on the base URL would show up here as "//api/v1/categories".
  EXPECT_EQ(fake_.Paths(), std::vector<std::string>{"/api/v1/categories"});

  struct Case {
    std::string setting, error;
  };
  // " / // " shrinks to nothing and so fails like an unset address. The ftp case shows that a
  // loopback host excuses plain http only, not other schemes.
  const std::vector<Case> cases = {
      {"", "Marrowick request failed: no marketplace base URL is configured"},
      {" / // ", "Marrowick request failed: no marketplace base URL is configured"},
      {"http://market.example",
       "Marrowick request failed: marketplace address must be https (plain http only for loopback hosts): "
       "http://market.example"},
      {"ftp://127.0.0.1",
       "Marrowick request failed: marketplace address must be https (plain http only for loopback hosts): "
       "ftp://127.0.0.1"},
  };
  testkit::TempDir dir;
  for (const Case& c : cases) {
    // Construction accepts a bad setting without complaint; the error appears on each request
    // instead, with the same text from all four operations.
    MarrowickClient bad({.BaseURL = c.setting});
    EXPECT_EQ(ErrorOf(bad.ListMarrowickCategories(base::Context())), c.error) << c.setting;
    EXPECT_EQ(ErrorOf(bad.SearchMarrowickSkills(base::Context(), {})), c.error) << c.setting;
    EXPECT_EQ(ErrorOf(bad.GetMarrowickSkill(base::Context(), "x")), c.error) << c.setting;
    EXPECT_EQ(ErrorOf(bad.downloadMarrowickArchive(base::Context(), "/api/v1/download?slug=x", dir / "p.zip")),
              c.error);
  }
}

TEST_F(MarrowickClientTest, FailedReplies) {
  struct Case {
    std::string what;
    base::Json fault;
    std::string error;  // the whole text, or its beginning when prefix
    bool prefix = false;
  };
  // The status is judged before the body: the 500 reply carries "{}", which is valid JSON, yet the
  // status is what gets reported. A reply that decodes can still fail through its own "code", and
  // then its "message" becomes the error text.
  const std::vector<Case> cases = {
      {"status", {{"route", "search"}, {"status", 500}, {"body", "{}"}}, "Marrowick request failed with status 500"},
      {"not JSON", {{"route", "search"}, {"body", "<html>busy</html>"}}, "decode Marrowick response: ", true},
      {"cut off", {{"route", "search"}, {"body", "{\"code\": 0, \"data\": {"}}, "decode Marrowick response: ", true},
      {"wrong type",
       {{"route", "search"}, {"body", R"({"code": 0, "data": {"total": "many"}})"}},
       "decode Marrowick response: ",
       true},
      {"code",
       {{"route", "search"}, {"body", R"({"code": 7, "message": "slow down"})"}},
       "Marrowick returned an error: slow down"},
      {"silent", {{"route", "search"}, {"silent", true}}, "Marrowick request failed: ", true},
  };
  MarrowickClient client = Client();
  // The overall bound, shortened so that the silent server costs little.
  MarrowickClient impatient = Client(std::chrono::milliseconds(500));
  for (const Case& c : cases) {
    // Nothing clears the fault between cases, so the loop relies on the newest one for the search
    // route taking effect.
    fake_.Fault(c.fault);
    // Only the silent case uses the 500 ms bound. The others keep the full one, so that a slow
    // machine does not turn their expected error into a timeout.
    const MarrowickClient& asker = c.what == "silent" ? impatient : client;
    const std::string error = ErrorOf(asker.SearchMarrowickSkills(base::Context(), {}));
    if (c.prefix) {
      // The cause after the colon is not pinned to a wording, but it must be there: an error that
      // equals the bare prefix fails.
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  // A JSON value followed by more text decodes; what follows is ignored.
  fake_.Fault({{"route", "categories"}, {"body", R"({"items": [{"key": "a"}]} trailing)"}});
  auto categories = client.ListMarrowickCategories(base::Context());
  ASSERT_TRUE(categories.has_value()) << categories.error().message();
  EXPECT_EQ(categories->size(), 1u);
}

TEST_F(MarrowickClientTest, PackageDownloadsAreBoundedAndLeaveNoPartialFile) {
  MarrowickClient client = Client();
  const fs::path target = data_.path() / "skill.zip";
  ASSERT_TRUE(client.downloadMarrowickArchive(base::Context(), "/api/v1/download?slug=repair-me", target.string()));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions to compare
  // with 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_GT(st.st_size, 0);
  const base::Json sent = fake_.Requests().back();
  EXPECT_EQ(sent["query"], "slug=repair-me");
  // A download asks for a ZIP, where the listing and detail requests ask for JSON.
  EXPECT_EQ(sent["headers"]["accept"], "application/zip");
  EXPECT_EQ(sent["headers"]["user-agent"], "Brindell/Marrowick");

  struct Case {
    std::string what;
    base::Json fault;
    std::string error;
  };
  // 60 MiB is 62,914,560 bytes, 10 MiB over the limit of 52,428,800.
  const std::int64_t sixty = 60ll << 20;
  // The limit is met in three ways: by a declared length, by counting bytes when no length is
  // given, and on a body that never ends, where the client must stop by itself because waiting for
  // the end would hang.
  const std::vector<Case> cases = {
      {"declared 60 MiB", {{"bytes", sixty}, {"declared", true}}, "Marrowick package is too large"},
      {"60 MiB without a length", {{"bytes", sixty}}, "Marrowick package is too large"},
      {"no end", {{"bytes", -1}}, "Marrowick package is too large"},
      {"status", {{"status", 404}, {"body", "{}"}}, "Marrowick download failed with status 404"},
  };
  for (const Case& c : cases) {
    // The cases are const, so the route they share is added to a copy.
    base::Json fault = c.fault;
    fault["route"] = "download";
    fake_.Fault(fault);
    // Written anew each round, since a copy that ran over has removed it. The content tells the
    // outcomes apart: "old" means untouched, "gone" means the file could not be read, and anything
    // else would be a partial package.
    ASSERT_TRUE(base::WriteFileAtomic(target, "old"));
    EXPECT_EQ(ErrorOf(client.downloadMarrowickArchive(base::Context(), "/api/v1/download?slug=x", target.string())),
              c.error)
        << c.what;
    // A refusal before the copy leaves an earlier file untouched; a copy that ran over removes its file.
    const bool refused_first = c.what.starts_with("declared") || c.what == "status";
    EXPECT_EQ(base::ReadFile(target).value_or("gone"), refused_first ? "old" : "gone") << c.what;
  }
  // Exactly 50 MiB is still a package.
  fake_.Fault({{"route", "download"}, {"bytes", kMarrowickMaxPackageBytes}});
  ASSERT_TRUE(client.downloadMarrowickArchive(base::Context(), "/api/v1/download?slug=x", target.string()));
  // The last case above left the three bytes "old" here, so this size also proves that a good
  // download replaces an earlier file and arrives whole.
  EXPECT_EQ(fs::file_size(target), static_cast<std::uintmax_t>(kMarrowickMaxPackageBytes));
}

}  // namespace
}  // namespace brindell::service::work
