/*
 * Runs the document and spreadsheet tools on files made in a temporary folder and compares the
 * JSON or the error message they return. The fixture's helpers put the input on disk, either as a
 * plain file or as a stored upload. Each call then builds a new tool and hands it a context whose
 * invocation carries the session of the conversation. That session and the upload scope must name
 * the same user and conversation, or a call without a path would not find the uploads. HOME is
 * pointed at the folder where a test uses paths that begin with a tilde.
 */
#include "service/work/octool/file_tools.h"

#include "agent/agent/invocation.h"
#include "agent/session/session.h"
#include "base/file.h"
#include "base/text/text.h"
#include "testing/common/pdf.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "utils/docread/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace brindell::service::work::octool {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
namespace docfix = utils::docread::testutil;

// Starts with a space because the tests put the name of the refusing tool in front, as in
// "read_document" + kRefused.
constexpr char kRefused[] = " blocked by safety policy: reading or modifying shell or credential files is not allowed in chat";

// Holds one conversation with its upload store. A test can leave the path out and let the tool
// find an upload through ctx_, or name a file made with File().
class DocumentToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<uploads::Store>(dir_ / "uploads");
    inv_ = std::make_shared<agent::agent::Invocation>();
    inv_->agent_name = "work";
    inv_->session = std::make_shared<agent::session::Session>(agent::session::Key{"Brindell", "u1", "telegram:42"});
    ctx_ = agent::agent::WithInvocation(base::Context(), inv_);
  }

  // Stores an upload of the conversation, age seconds old.
  std::string Upload(const std::string& name, const std::string& mime, const std::string& data, int age) {
    // The upload goes under scope_, whose user and conversation match the session key set in
    // SetUp; that match is what ties it to calls made with ctx_.
    auto saved = store_->SaveWithInfo(base::Context(), scope_, name, {.MimeType = mime, .Source = "inbound"}, data);
    // EXPECT and an early return instead of ASSERT, because an ASSERT macro returns without a
    // value and does not compile in a function that returns a string.
    EXPECT_TRUE(saved) << saved.error().message();
    if (!saved) return "";
    // Uploads saved in one test would lie only moments apart. Moving the modification time back by
    // age seconds gives them a clear order: age 60 is older than age 10.
    fs::last_write_time(saved->Path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    return saved->Path;
  }

  // Writes a file below the test's folder, making the folders on the way, and returns its full
  // path for use as the path argument. It does not go through the store, so the file is no upload.
  std::string File(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(dir_ / rel).parent_path());
    EXPECT_TRUE(base::WriteFileAtomic(dir_ / rel, data));
    return dir_ / rel;
  }

  // The files lie in the test's folder, the commands' workspace: a command
  // sees nothing else of the host's /tmp.
  base::Result<Json> Doc(const Json& args) { return readDocumentTool(store_, nullptr, dir_.str()).Call(ctx_, args); }
  base::Result<Json> Sheet(const Json& args) {
    return readSpreadsheetTool(store_, nullptr, dir_.str()).Call(ctx_, args);
  }

  // Declared first and so destroyed last: the folder outlives the store and the context that work
  // on it.
  testkit::TempDir dir_;
  // The last two parts repeat the user and the conversation of the session key in SetUp. Change
  // them together.
  uploads::Scope scope_{"telegram", "u1", "telegram:42"};
  std::shared_ptr<uploads::Store> store_;
  std::shared_ptr<agent::agent::Invocation> inv_;
  base::Context ctx_;
};

// Covers a context with a session but no uploads and a context without an invocation; both must
// end in the same plain error.
TEST_F(DocumentToolsTest, WithoutPathOrUploadAPathIsRequired) {
  for (const base::Context& ctx : {ctx_, base::Context()}) {
    auto doc = readDocumentTool(store_).Call(ctx, Json::object());
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "path is required when no upload is present");
    // A path of blanks counts as no path, and a missing store is answered like an empty one.
    auto sheet = readSpreadsheetTool(nullptr).Call(ctx, {{"path", "  "}});
    ASSERT_FALSE(sheet);
    EXPECT_EQ(sheet.error().message(), "path is required when no upload is present");
  }
}

TEST_F(DocumentToolsTest, TheLatestUploadsAndUploadNames) {
  // The PDF is the older of the two uploads, so the calls without a path below show how each tool
  // chooses: the document tool passes over the newer picture.
  const std::string pdf = Upload("report.pdf", "application/pdf", testkit::TextPDF({{"Page one"}, {"Page two"}}), 60);
  Upload("photo.png", "image/png", "not really a png", 10);

  auto doc = Doc(Json::object());
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["path"], pdf);
  EXPECT_EQ((*doc)["kind"], "pdf");
  EXPECT_EQ((*doc)["title"], fs::path(pdf).filename().string());
  EXPECT_EQ((*doc)["page_count"], 2);
  EXPECT_EQ((*doc)["text"], "Page one\n\nPage two\n");
  // Optional keys are left out of the result when they do not apply, rather than set to null or
  // false.
  EXPECT_FALSE(doc->contains("page"));
  EXPECT_FALSE(doc->contains("truncated"));

  // The spreadsheet tool takes the newest upload whatever its type, here the picture, and so fails
  // on .png instead of falling back to the PDF.
  auto sheet = Sheet(Json::object());
  ASSERT_FALSE(sheet);
  EXPECT_EQ(sheet.error().message(), "unsupported spreadsheet type: .png");

  // The name it was sent under, its stored base name and its host reference all name the stored file.
  for (const std::string& ref : {std::string("report.pdf"), fs::path(pdf).filename().string(), "host://" + pdf}) {
    // With a page given, the text holds that page alone and the result repeats the number under
    // "page".
    auto by_name = Doc({{"path", ref}, {"page", 2}});
    ASSERT_TRUE(by_name) << ref << ": " << by_name.error().message();
    EXPECT_EQ((*by_name)["path"], pdf) << ref;
    EXPECT_EQ((*by_name)["text"], "Page two\n") << ref;
    EXPECT_EQ((*by_name)["page"], 2);
  }
}

// The extension picks the reader. It is matched without regard to case, but an error message shows
// it as the file has it.
TEST_F(DocumentToolsTest, KindsByExtension) {
  const std::string csv = File("t/data.csv", "name,qty\nbolt,3\n");
  File("t/slides.pptx", "x");
  File("t/README.TXT", "plain words");
  File("t/noext", "x");
  fs::create_directories(dir_ / "t/folder.txt");

  auto as_text = Doc({{"path", csv}});
  ASSERT_TRUE(as_text) << as_text.error().message();
  EXPECT_EQ((*as_text)["kind"], "text");
  EXPECT_EQ((*as_text)["text"], "name,qty\nbolt,3\n");
  // A CSV file has no named sheets: the argument is dropped without an error and the result has no
  // "sheet" key.
  auto as_rows = Sheet({{"path", csv}, {"sheet", "ignored"}});
  ASSERT_TRUE(as_rows) << as_rows.error().message();
  EXPECT_EQ((*as_rows)["kind"], "csv");
  EXPECT_FALSE(as_rows->contains("sheet"));
  EXPECT_EQ((*as_rows)["text"], "row 1: name\tqty\nrow 2: bolt\t3");
  EXPECT_EQ((*as_rows)["rows"], Json::parse(R"([{"index":1,"values":["name","qty"]},{"index":2,"values":["bolt","3"]}])"));

  auto upper = Doc({{"path", dir_ / "t/README.TXT"}});
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_EQ((*upper)["kind"], "text");
  EXPECT_EQ((*upper)["text"], "plain words");

  // Makes the test's folder the home folder, so that the "~/t/..." paths below expand into it.
  testkit::ScopedEnv home("HOME", dir_.str());
  // The cases pin which check answers. An unknown or empty extension is reported although the file
  // exists, while folder.txt and missing.md have accepted extensions and so get as far as the file
  // itself.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {dir_ / "t/slides.pptx", "unsupported document type: .pptx"},
      {"~/t/noext", "unsupported document type: "},
      {"~/t/folder.txt", "path is a directory: " + (dir_ / "t/folder.txt")},
      {dir_ / "t/missing.md", "open " + (dir_ / "t/missing.md") + ": No such file or directory"},
  };
  for (const auto& [path, want] : failures) {
    auto got = Doc({{"path", path}});
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), want);
  }
  auto not_sheet = Sheet({{"path", dir_ / "t/README.TXT"}});
  ASSERT_FALSE(not_sheet);
  EXPECT_EQ(not_sheet.error().message(), "unsupported spreadsheet type: .TXT");
}

TEST_F(DocumentToolsTest, RowSelection) {
  struct Case {
    // Zero means the argument was not given. The expected first and last rows count from 1 and are
    // both included.
    std::int64_t n, row, start, end;
    std::int64_t first, last;
    const char* error;
  };
  // Without an end the selection is 20 rows long, cut at the last row: start 30 gives 30 to 49,
  // start 95 of 100 gives 95 to 100. An explicit end lifts that limit, as 10 to 80 shows. A row
  // wins over both other arguments, so row 7 with start 95 and end 5 is no error. In the last case
  // start 101 is checked against the row count before it is compared with end 5.
  const std::vector<Case> cases = {
      {5, 0, 0, 0, 1, 5, nullptr},
      {100, 0, 0, 0, 1, 20, nullptr},
      {100, 0, 95, 0, 95, 100, nullptr},
      {100, 0, 30, 0, 30, 49, nullptr},
      {100, 0, 10, 80, 10, 80, nullptr},
      {100, 0, 0, 50, 1, 50, nullptr},
      {100, 7, 95, 5, 7, 7, nullptr},
      {100, 0, 10, 5, 0, 0, "end_row 5 is smaller than start_row 10"},
      {100, 101, 0, 0, 0, 0, "row 101 exceeds row count 100"},
      {100, 0, 101, 5, 0, 0, "start_row 101 exceeds row count 100"},
  };
  for (const Case& c : cases) {
    auto got = selectSpreadsheetRows(c.n, c.row, c.start, c.end);
    if (c.error) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::pair(c.first, c.last)) << c.n << " " << c.row << " " << c.start << " " << c.end;
    }
  }

  std::string hundred = "n\n";
  // Row i holds the number i, so the text of a selected row shows at once whether the right row
  // was read.
  for (int i = 2; i <= 100; ++i) hundred += std::to_string(i) + "\n";
  const std::string csv = File("rows.csv", hundred);
  // A row of 0 and an end_row of -1 count as not given, which leaves start 95 to run to row 100:
  // six rows.
  auto tail = Sheet({{"path", csv}, {"start_row", 95}, {"row", 0}, {"end_row", -1}});
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_EQ((*tail)["start_row"], 95);
  EXPECT_EQ((*tail)["end_row"], 100);
  EXPECT_EQ((*tail)["row_count"], 100);
  EXPECT_EQ((*tail)["rows"].size(), 6u);
  EXPECT_THAT((*tail)["text"].get<std::string>(), StartsWith("row 95: 95\nrow 96: 96\n"));

  // Row 3 lies past the end, yet an empty sheet succeeds with empty text and without any row keys.
  // The row arguments are not checked against a count of zero.
  auto empty = Sheet({{"path", File("empty.csv", "")}, {"row", 3}});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, Json({{"path", dir_ / "empty.csv"}, {"kind", "csv"}, {"title", "empty.csv"}, {"text", ""}}));
}

TEST_F(DocumentToolsTest, CellsAreCleanedAndSheetsChosen) {
  // A line break inside a cell becomes a space, outer white space is trimmed and an invalid byte
  // turns into U+FFFD. The text can then keep one line to a row and tabs between cells.
  const std::string csv = File("cells.csv", "a,\"two\nlines \",c\n\"  \",,\"x\xFFy\"\n");
  auto rows = Sheet({{"path", csv}});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ((*rows)["text"], "row 1: a\ttwo lines\tc\nrow 2: \t\tx\xEF\xBF\xBDy");

  const std::string xlsx = dir_ / "book.xlsx";
  // The empty cell before c1 must stay in the row, or c1 would move to the second column. The
  // empty second row keeps its number, so a3 is still in row 3.
  ASSERT_TRUE(docfix::WriteXlsx(xlsx, {{"First", docfix::InlineRows({{"a1", "", "c1"}, {}, {"a3"}})},
                                       {"Second", docfix::InlineRows({{"only"}})}}));
  // A blank sheet name counts as none and selects the first sheet.
  auto first = Sheet({{"path", xlsx}, {"sheet", " "}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["kind"], "xlsx");
  EXPECT_EQ((*first)["sheet"], "First");
  EXPECT_EQ((*first)["row_count"], 3);
  EXPECT_EQ((*first)["text"], "row 1: a1\t\tc1\nrow 2: \nrow 3: a3");
  // A row without cells has its index but no "values" key.
  EXPECT_EQ((*first)["rows"][1], Json({{"index", 2}}));
  auto second = Sheet({{"path", xlsx}, {"sheet", " Second "}});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)["sheet"], "Second");
  EXPECT_EQ((*second)["text"], "row 1: only");

  // The bad CSV has two fields in its first record and one in its second; the first record sets
  // the number the others must have.
  const std::vector<std::pair<Json, std::string>> failures = {
      {{{"path", xlsx}, {"sheet", "Nope"}}, "read sheet \"Nope\": no such sheet"},
      {{{"path", File("old.xls", "not a zip")}}, "open spreadsheet: not a ZIP archive: "},
      {{{"path", File("bad.csv", "a,b\nc\n")}}, "read csv: record on line 2: wrong number of fields"},
  };
  for (const auto& [args, want] : failures) {
    auto got = Sheet(args);
    ASSERT_FALSE(got) << args.dump();
    EXPECT_THAT(got.error().message(), StartsWith(want));
  }
}

// The whole result of a small sheet, and its text cut at every max_chars:
// at a multi-byte character, at a row's end and exactly at the text's end.
TEST_F(DocumentToolsTest, SpreadsheetResultCutAtEveryLimit) {
  // The cells mix characters of one, two and three bytes with a line break, outer blanks and an
  // empty row, so that a limit counted in bytes would cut at other places than one counted in
  // characters.
  const std::string xlsx = dir_ / "cut.xlsx";
  ASSERT_TRUE(docfix::WriteXlsx(
      xlsx,
      {{"S", docfix::InlineRows({{"a\nb ", "", "\xC3\xA9"}, {}, {"  \xC3\xB1  ", "\xE6\x97\xA5\xE6\x9C\xAC"}})}}));
  const std::string text = "row 1: a b\t\t\xC3\xA9\nrow 2: \nrow 3: \xC3\xB1\t\xE6\x97\xA5\xE6\x9C\xAC";
  const Json whole = {{"path", xlsx},
                      {"kind", "xlsx"},
                      {"title", "cut.xlsx"},
                      {"sheet", "S"},
                      {"start_row", 1},
                      {"end_row", 3},
                      {"row_count", 3},
                      {"text", text},
                      {"rows", Json::parse("[{\"index\":1,\"values\":[\"a b\",\"\",\"\xC3\xA9\"]},{\"index\":2},"
                                           "{\"index\":3,\"values\":[\"\xC3\xB1\",\"\xE6\x97\xA5\xE6\x9C\xAC\"]}]")}};
  auto all = Sheet({{"path", xlsx}});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->dump(), whole.dump());

  // The text has 33 characters in 39 bytes. A limit of 13 ends on the accented letter of row 1, 14
  // on the line break after it, and the loop runs to 34 to go one past the end.
  const auto chars = static_cast<std::int64_t>(base::RuneCount(text));
  for (std::int64_t limit = 1; limit <= chars + 1; ++limit) {
    auto got = Sheet({{"path", xlsx}, {"max_chars", limit}});
    ASSERT_TRUE(got) << got.error().message();
    Json want = whole;
    // The limit applies to the text alone: "rows" and "row_count" stay as in the whole result. The
    // expected cut comes from cutToCharLimit, so the loop checks how the tool applies it.
    want["text"] = cutToCharLimit(text, limit).first;
    // A limit of exactly 33 leaves nothing out, so the key must be absent there.
    if (limit < chars) want["truncated"] = true;
    EXPECT_EQ(got->dump(), want.dump()) << limit;
  }
}

TEST_F(DocumentToolsTest, PagesAndLimits) {
  // The page in the middle is blank. It adds nothing to the text but still counts, so the page
  // count is 3.
  const std::string pdf = File("two.pdf", testkit::TextPDF({{"one"}, {}, {"three"}}));
  const std::string docx = dir_ / "doc.docx";
  ASSERT_TRUE(docfix::WriteDocx(docx, {"Title", "", "Body text"}));
  const std::string long_text = File("long.md", std::string(7000, 'a'));

  auto whole = Doc({{"path", pdf}, {"page", 0}});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ((*whole)["text"], "one\n\nthree\n");
  EXPECT_EQ((*whole)["page_count"], 3);
  EXPECT_FALSE(whole->contains("page"));

  // A page below 1 counts as not given, so it is accepted even for a type without pages; page 1 on
  // the same file is an error further down.
  auto docx_text = Doc({{"path", docx}, {"page", -1}});
  ASSERT_TRUE(docx_text) << docx_text.error().message();
  EXPECT_EQ((*docx_text)["kind"], "docx");
  EXPECT_EQ((*docx_text)["text"], "Title\n\nBody text");
  EXPECT_FALSE(docx_text->contains("page_count"));

  // Null, zero and negative limits fall back to the default of 6,000 characters, which cuts the
  // 7,000 in the file.
  for (const Json& max : {Json(nullptr), Json(0), Json(-5)}) {
    auto cut = Doc({{"path", long_text}, {"max_chars", max}});
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ((*cut)["text"], std::string(6000, 'a'));
    EXPECT_EQ((*cut)["truncated"], true);
  }
  // Characters, not bytes; an invalid byte counts as one and reads as U+FFFD.
  auto chars = Doc({{"path", File("mixed.txt", "\xC3\xA9t\xC3\xA9\xFF" "abc")}, {"max_chars", 5}});
  ASSERT_TRUE(chars) << chars.error().message();
  // The literal is split before the last letter because "a" is a hex digit and would otherwise be
  // read as part of the escape.
  EXPECT_EQ((*chars)["text"], "\xC3\xA9t\xC3\xA9\xEF\xBF\xBD" "a");
  // Cutting the text early must not change the page count, which still covers the whole file.
  auto early = Doc({{"path", pdf}, {"max_chars", 2}});
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ((*early)["text"], "on");
  EXPECT_EQ((*early)["page_count"], 3);

  // The first four fail on the page argument, the others on content that does not fit an accepted
  // extension or cannot be opened. Where the pattern ends in a blank, the reader's own detail
  // follows, hence the comparison by prefix.
  const std::vector<std::pair<Json, std::string>> failures = {
      {{{"path", pdf}, {"page", 4}}, "page 4 exceeds page count 3"},
      {{{"path", docx}, {"page", 1}}, "page is only supported for PDF files"},
      {{{"path", long_text}, {"page", 2}}, "page is only supported for PDF files"},
      {{{"path", pdf}, {"page", 1.5}}, "invalid args: field \"page\": 1.5 is not a whole number"},
      {{{"path", File("fake.docx", "not a zip")}}, "read docx "},
      {{{"path", File("legacy.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))}}, "read docx "},
      {{{"path", File("fake.pdf", "not a pdf")}}, "read pdf: "},
      {{{"path", File("locked.pdf", testkit::TextPDF({{"x"}}, true))}}, "read pdf: the file is encrypted"},
  };
  for (const auto& [args, want] : failures) {
    auto got = Doc(args);
    ASSERT_FALSE(got) << args.dump();
    EXPECT_THAT(got.error().message(), StartsWith(want));
  }
}

TEST_F(DocumentToolsTest, ProtectedFilesAreRefusedWithTheirLinksFollowed) {
  testkit::ScopedEnv home("HOME", dir_.str());
  File(".ssh/notes.txt", "secret");
  File(".docker/config.json", R"({"auths":{}})");
  File(".aws/credentials", "[default]");
  // This upload leaves the scope's folder in place for the links below; create_symlink throws if
  // the folder is missing.
  Upload("seed.txt", "text/plain", "x", 100);
  const fs::path folder = store_->ScopeDir(scope_);
  // The names of the links are harmless in themselves, so a refusal must come from where they
  // lead.
  fs::create_symlink(dir_ / ".docker/config.json", folder / "cfg.json");
  fs::create_symlink(dir_ / ".aws/credentials", folder / "keys.csv");

  // One protected file by a home path, then another by full path, host reference and upload name:
  // each way of naming a file has to end in the same check.
  const std::vector<std::pair<Json, std::string>> doc_cases = {
      {{{"path", "~/.ssh/notes.txt"}}, std::string("read_document") + kRefused},
      {{{"path", (folder / "cfg.json").string()}}, std::string("read_document") + kRefused},
      {{{"path", "host://" + (folder / "cfg.json").string()}}, std::string("read_document") + kRefused},
      // The store lists the link as an upload, so its name finds it.
      {{{"path", "cfg.json"}}, std::string("read_document") + kRefused},
  };
  for (const auto& [args, want] : doc_cases) {
    auto got = Doc(args);
    ASSERT_FALSE(got) << args.dump();
    EXPECT_EQ(got.error().message(), want);
  }
  auto sheet = Sheet({{"path", (folder / "keys.csv").string()}});
  ASSERT_FALSE(sheet);
  EXPECT_EQ(sheet.error().message(), std::string("read_spreadsheet") + kRefused);
}

TEST_F(DocumentToolsTest, HugeFilesAreReadOnlyAsFarAsNeeded) {
  // A sparse 1 GiB log: only its first 24,004 bytes are read.
  const std::string log = File("huge.log", "start ");
  // Lengthens the file without writing data; the gap reads as zero bytes and takes hardly any disk
  // space.
  ASSERT_EQ(::truncate(log.c_str(), 1LL << 30), 0);
  auto head = Doc({{"path", log}});
  ASSERT_TRUE(head) << head.error().message();
  // Zero bytes count as characters: 6 from "start " and 5,994 of them make the default 6,000.
  EXPECT_EQ((*head)["text"], "start " + std::string(5994, '\0'));
  EXPECT_EQ((*head)["truncated"], true);

  // A sheet part past 64 MiB (white space between rows) fails instead of being read whole.
  const std::string xlsx = dir_ / "big.xlsx";
  // 65 MiB of blanks is 68,157,440 bytes, just over the limit of 67,108,864.
  ASSERT_TRUE(docfix::WriteXlsx(xlsx, {{"S", "<row><c><v>1</v></c></row>" + std::string(65u << 20, ' ')}}));
  auto big = Sheet({{"path", xlsx}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "read sheet \"S\": xl/worksheets/sheet1.xml is larger than 67108864 bytes");
}

// Inputs a model or a crafted upload can hand the two tools, at the sizes
// that hurt and at the tools' own caps: each is refused with its clear error
// or read within bounds, and a sheet or rows cut short say where.
TEST_F(DocumentToolsTest, HostileFilesAndArguments) {
  const std::string sparse = File("sparse.log", "start ");
  ASSERT_EQ(::truncate(sparse.c_str(), 1LL << 30), 0);
  const std::string sparse_csv = File("sparse.csv", "a,b\n");
  // After "a,b" the rest of the file is one line of zero bytes without an end, so the reader has
  // to give up at its line limit instead of collecting 1 GiB.
  ASSERT_EQ(::truncate(sparse_csv.c_str(), 1LL << 30), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.txt");
  fs::create_symlink("/dev/zero", dir_ / "zero.csv");
  // Opening a FIFO for reading normally waits for a writer, and none comes here: a tool that did
  // so would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.csv").c_str(), 0600), 0);
  std::string many_rows;
  for (int i = 1; i <= 200'000; ++i) many_rows += std::to_string(i) + ",x\n";
  const std::string rows_csv = File("rows.csv", many_rows);
  // 100,000 commas separate 100,001 empty fields.
  const std::string wide_csv = File("wide.csv", std::string(100'000, ',') + "\n");
  const std::string shared_xlsx = dir_ / "shared.xlsx";
  std::string uses;
  // All 300 cells point at the same shared string of 1 MiB: a small file that would grow to 300
  // MiB if each cell got its copy.
  for (int r = 1; r <= 300; ++r) uses += fmt::format(R"(<row r="{0}"><c r="A{0}" t="s"><v>0</v></c></row>)", r);
  ASSERT_TRUE(docfix::WriteXlsx(shared_xlsx, {{"S", uses}}, {std::string(1u << 20, 's')}));
  const std::string far_xlsx = dir_ / "far.xlsx";
  std::string far;
  // XFD is column 16,384, the last one of the format. Filling each row up to it would make
  // 9,830,400 cells out of 600.
  for (int r = 1; r <= 600; ++r) far += fmt::format(R"(<row r="{0}"><c r="XFD{0}"><v>1</v></c></row>)", r);
  ASSERT_TRUE(docfix::WriteXlsx(far_xlsx, {{"S", far}}));
  // Adds to the same string, so the first book must be written before this loop; the second then
  // holds rows 1 to 70,000.
  for (int r = 601; r <= 70'000; ++r) far += fmt::format(R"(<row r="{0}"><c r="XFD{0}"><v>1</v></c></row>)", r);
  const std::string farther_xlsx = dir_ / "farther.xlsx";
  ASSERT_TRUE(docfix::WriteXlsx(farther_xlsx, {{"S", far}}));

  struct Case {
    std::string name;
    bool document;
    Json args;
    std::string error;  // empty: the call succeeds
    // Must be set when error is empty, since calling an empty std::function throws.
    std::function<void(const Json&)> check;
  };
  const std::string kNotSeen =
      " lies in this program's /tmp, /dev or /proc, which commands do not see (each command has its own), so the file "
      "tools do not reach it either";
  const std::string not_regular = "path is not a regular file: ";
  const Case cases[] = {
      {"a max_chars far past the cap", true, {{"path", sparse}, {"max_chars", 1'000'000'000'000'000}}, "",
       [](const Json& out) {
         // The file holds only one-byte characters, so the size in bytes equals the number of
         // characters.
         EXPECT_EQ(out["text"].get<std::string>().size(), static_cast<std::size_t>(kToolMaxChars));
         EXPECT_EQ(out["truncated"], true);
       }},
      // The host's /dev is not the one commands see.
      {"a document linked to /dev/zero", true, {{"path", dir_ / "zero.txt"}},
       "read_document refused: " + (dir_ / "zero.txt") + kNotSeen, nullptr},
      {"a spreadsheet linked to /dev/zero", false, {{"path", dir_ / "zero.csv"}},
       "read_spreadsheet refused: " + (dir_ / "zero.csv") + kNotSeen, nullptr},
      {"a FIFO", false, {{"path", dir_ / "pipe.csv"}}, not_regular + (dir_ / "pipe.csv"), nullptr},
      {"a CSV line of 1 GiB", false, {{"path", sparse_csv}}, "read csv: line 2 is longer than 16777216 bytes", nullptr},
      {"200,000 rows, the default ones asked", false, {{"path", rows_csv}}, "",
       [](const Json& out) {
         // The count covers the whole file even though only the default 20 rows are returned.
         EXPECT_EQ(out["row_count"], 200'000);
         EXPECT_EQ(out["rows"].size(), 20u);
         EXPECT_EQ(out["rows"][19]["values"], Json({"20", "x"}));
         EXPECT_FALSE(out.contains("note"));
       }},
      {"200,000 rows, all asked", false, {{"path", rows_csv}, {"start_row", 1}, {"end_row", 1'000'000'000'000}}, "",
       [](const Json& out) {
         EXPECT_EQ(out["row_count"], 200'000);
         EXPECT_EQ(out["end_row"], 200'000);
         // Two cells a row: 32,768 rows reach the limit of 65,536 cells. The "end_row" above still
         // names the end of the selection, not the last row returned.
         EXPECT_EQ(out["rows"].size(), 32'768u);
         EXPECT_EQ(out["note"],
                   "the rows asked for hold more than 16777216 bytes or 65536 cells; rows from 32769 on are left out");
       }},
      {"a CSV record of 100,001 fields", false, {{"path", wide_csv}}, "",
       [](const Json& out) {
         EXPECT_EQ(out["row_count"], 1);
         EXPECT_EQ(out["rows"][0]["values"].size(), 256u);
         EXPECT_EQ(out["note"], "columns past 256 are left out");
       }},
      {"a 1 MiB shared string in 300 cells", false, {{"path", shared_xlsx}}, "",
       [](const Json& out) {
         // Sixteen strings of 1 MiB fill the 16,777,216 bytes exactly and the seventeenth would
         // pass them. Reading stops there, so the count is 16 and not 300.
         EXPECT_EQ(out["row_count"], 16);
         EXPECT_EQ(out["rows"].size(), 16u);
         EXPECT_EQ(out["rows"][15]["values"][0].get<std::string>().size(), 1u << 20);
         EXPECT_EQ(out["note"], "the sheet's text passes 16777216 bytes; cells from row 17 on are left out");
         // Separate from the note: the text is also cut at the default number of characters.
         EXPECT_EQ(out["truncated"], true);
       }},
      {"600 rows at XFD", false, {{"path", far_xlsx}, {"end_row", 600}}, "",
       [](const Json& out) {
         EXPECT_EQ(out["row_count"], 600);
         EXPECT_EQ(out["rows"].size(), 600u);
         // The one cell of each row lies past column 256, which leaves the rows without values but
         // still in the list.
         EXPECT_FALSE(out["rows"][0].contains("values"));
         EXPECT_EQ(out["note"], "columns past 256 are left out");
       }},
      {"70,000 rows at XFD, all asked", false, {{"path", farther_xlsx}, {"end_row", 1'000'000}}, "",
       [](const Json& out) {
         EXPECT_EQ(out["row_count"], 70'000);
         // Each row counts as one cell although it holds none, so rows without values cannot get
         // round the limit of 65,536.
         EXPECT_EQ(out["rows"].size(), 65'536u) << "an empty row still counts";
         EXPECT_EQ(out["note"],
                   "the rows asked for hold more than 16777216 bytes or 65536 cells; rows from 65537 on are left out; "
                   "columns past 256 are left out");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.document ? Doc(c.args) : Sheet(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    c.check(*got);
  }
}

}  // namespace
}  // namespace brindell::service::work::octool
