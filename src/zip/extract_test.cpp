/*
 * Runs the archive extractor on small archives built in memory and checks its result, the fields
 * of its error and the folder tree it leaves behind. The fixture gives each test a new scratch
 * folder; its helpers write the archive there and extract it into "out", which SetUp leaves for
 * others to create. Since "out" survives from one extraction to the next, tests remove it where a
 * case needs a clean start and keep it where extraction over existing content is the point. Writes
 * that escape are looked for beside "out", in "outside" and in the system's temporary folder.
 */
#include "zip/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/file.h"
#include "base/text/text.h"
#include "zip/test_util.h"

namespace brindell::zip {
namespace {

namespace fs = std::filesystem;
using testutil::MakeTarGz;
using testutil::MakeZip;
using testutil::ZipItem;

// A file that cannot be opened reads as an empty string, so comparing the result with "" does not
// prove that the file exists. Checks of empty files need a separate existence test.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits beside the permissions, so one that slipped through makes a
// comparison fail. A missing path gives 0, which means that expecting an exact non-zero mode also
// proves the path exists.
mode_t ModeOf(const fs::path& p) {
  struct stat sb {};
  if (::lstat(p.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

// A scratch folder with the archive to extract and the folder "out" to
// extract it into; "outside" is where an escaping entry would land.
class ExtractZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so the template must be a writable
    // string that can then be used as the path.
    std::string tmpl = (fs::temp_directory_path() / "brindell-archive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Assigned only once the folder exists: if mkdtemp fails, the assertion leaves SetUp early and
    // TearDown finds an empty path instead of a folder it does not own.
    dir_ = tmpl;
    fs::create_directories(dir_ / "outside");
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown. remove_all
    // deletes links themselves and does not descend into what they point to.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The file name is fixed, so a second call in the same test replaces the earlier archive. The
  // check is an EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
  // value.
  std::string Zip(const std::vector<ZipItem>& items) {
    std::string path = (dir_ / "a.zip").string();
    EXPECT_TRUE(base::WriteFileAtomic(path, MakeZip(items)));
    return path;
  }
  // Does not clear "out" first, so two calls in a row extract over each other's results.
  tl::expected<int, ZipExtractError> Extract(const std::vector<ZipItem>& items, const ZipExtractOptions& options = {}) {
    return ExtractZipArchive(Zip(items), Out().string(), options);
  }
  tl::expected<int, ZipExtractError> ExtractTar(const std::vector<ZipItem>& items, ZipExtractOptions options) {
    std::string path = (dir_ / "a.tar.gz").string();
    EXPECT_TRUE(base::WriteFileAtomic(path, MakeTarGz(items)));
    return ExtractZipArchive(path, Out().string(), options);
  }
  // The options for a packaged tar: read tar at all, keep links that stay inside, and drop a
  // single shared top folder. Tests switch off single fields from here.
  static ZipExtractOptions PackageOptions() {
    ZipExtractOptions o;
    o.accept_tar = true;
    o.keep_inner_links = true;
    o.strip_tar_top_folder = true;
    return o;
  }
  fs::path Out() const { return dir_ / "out"; }
  fs::path Outside() const { return dir_ / "outside"; }

  fs::path dir_;
};

// Checks the name cleaning alone, without touching the disk. Names are resolved element by
// element: in "a/../b" the ".." cancels "a" and leaves "b", while in "a/../../x" the second ".."
// has nothing left to cancel and the name is refused.
TEST(SafeZipEntryPathTest, CleansNamesAndRefusesEscapes) {
  struct Case {
    const char* name;
    // An empty string is a success and differs from nullptr: the name is allowed but stands for
    // the destination folder itself, as "a/.." does.
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"./bin/tool.exe", "bin/tool.exe"},
      {"bin\\tool.exe", "bin/tool.exe"},
      {"a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"dir/", "dir"},
      {"a\\b\\", "a/b"},
      {"./", ""},
      {".", ""},
      {"", ""},
      {"a/..", ""},
      {"C", "C"},
      {"a/C:x", "a/C:x"},  // a colon inside a name is just a character here
      {"../x", nullptr},
      {"..", nullptr},
      {"..\\x", nullptr},
      {"a/../../x", nullptr},
      {"././../x", nullptr},
      {"/x", nullptr},
      {"\\x", nullptr},
      {"C:x", nullptr},
      {"c:/x", nullptr},
      {"C:\\x.exe", nullptr},
      {"./C:x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SafeZipEntryPath(c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      // The message quotes the name as stored, not a cleaned form, so "..\\x" must appear with its
      // backslash.
      EXPECT_EQ(got.error().message(), "archive entry " + base::Quote(c.name) + " leaves the destination folder");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ExtractZipArchiveTest, WritesFilesAndFoldersInArchiveOrder) {
  const std::string big(300 * 1024, 'z');  // more than one read block
  // Each pair holds an entry's position and the total that the callback received.
  std::vector<std::pair<int, int>> before, after;
  ZipExtractOptions options;
  options.before_entry = [&](int k, int n) {
    before.emplace_back(k, n);
    return base::Ok();
  };
  options.after_file = [&](int k, int n) { after.emplace_back(k, n); };
  // The archive has no entry for "bin" or "lib", so their files succeed only if missing parents
  // are made on the way. "bin\\tool" also shows that a backslash separates folders.
  auto got = Extract({{"./", "", true},
                      {"empty/", "", true},
                      {"bin\\tool", "#!/bin/sh\n", false, 0755},
                      {"lib/big.bin", big},
                      {"none.txt", ""}},
                     options);
  ASSERT_TRUE(got) << got.error().error.message();
  // Five entries, but the two folders are not counted.
  EXPECT_EQ(*got, 3);
  EXPECT_TRUE(fs::is_directory(Out() / "empty"));
  EXPECT_EQ(Read(Out() / "bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(Read(Out() / "lib/big.bin"), big);
  // Checked by type and size because Read would return "" for a missing file too.
  EXPECT_TRUE(fs::is_regular_file(Out() / "none.txt"));
  EXPECT_EQ(fs::file_size(Out() / "none.txt"), 0u);
  // before_entry sees every entry, folders included, numbered from 1. after_file uses the same
  // archive positions rather than a count of files, so its first call carries 3.
  EXPECT_EQ(before, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
  EXPECT_EQ(after, (std::vector<std::pair<int, int>>{{3, 5}, {4, 5}, {5, 5}}));

  // Without folder entries only the parents of files are made.
  fs::remove_all(Out());
  // Assigning fresh options also drops the two callbacks, so the recorded pairs are not extended
  // by the second extraction.
  options = {};
  options.create_folder_entries = false;
  ASSERT_TRUE(Extract({{"empty/", "", true}, {"m/model.gguf", "gguf"}}, options));
  EXPECT_FALSE(fs::exists(Out() / "empty"));
  EXPECT_EQ(Read(Out() / "m/model.gguf"), "gguf");
}

TEST_F(ExtractZipArchiveTest, ModesNeverExceed0755) {
  // The mode given here matters for files only: MakeArchive stores every folder with 0755.
  const std::vector<ZipItem> items = {
      {"bin/suid", "x", false, 04755}, {"sticky/", "", true}, {"wide", "x", false, 0777}, {"ro", "x", false, 0400}};
  ASSERT_TRUE(Extract(items));
  // The stored mode is limited to the bits of 0755: 04755 loses its setuid bit and 0777 its write
  // bits for group and others. A narrower mode is not widened, so 0400 stays 0400.
  EXPECT_EQ(ModeOf(Out() / "bin/suid"), 0755u);
  EXPECT_EQ(ModeOf(Out() / "wide"), 0755u);
  EXPECT_EQ(ModeOf(Out() / "ro"), 0400u);

  // Forced modes are capped too, folders' included.
  fs::remove_all(Out());
  ZipExtractOptions forced;
  // With this off, file_mode and dir_mode replace the stored modes, so "ro" goes from 0400 to 0755
  // below. 06777 is cut to 0755 in the same way.
  forced.keep_entry_mode = false;
  forced.file_mode = 06777;
  forced.dir_mode = 01777;
  ASSERT_TRUE(Extract(items, forced));
  // Folders are checked only for bits beyond 0755, not for an exact mode. The empty name stands
  // for the destination folder itself, which has to obey the cap as well.
  for (const char* rel : {"", "bin", "sticky"}) EXPECT_EQ(ModeOf(Out() / rel) & ~mode_t{0755}, 0u) << rel;
  for (const char* rel : {"bin/suid", "wide", "ro"}) EXPECT_EQ(ModeOf(Out() / rel), 0755u) << rel;
}

// Every refusal stops the extraction at that entry: what came before stays,
// nothing after it is written, nothing lands outside.
TEST_F(ExtractZipArchiveTest, RefusesUnsafeEntries) {
  struct Case {
    const char* what;
    ZipItem item;
    ZipUnsafe unsafe;
    // Left empty for names with backslashes, where the quoted name in the message may vary.
    std::string message;  // "": the ending only
    // The entry path expected in the error. It is empty where the name was refused before it gave
    // a usable path, and "bin/link" for the link, whose name is fine but whose type is not.
    std::string entry;
  };
  const Case cases[] = {
      {"parent",
       {"../evil.exe", "x"},
       ZipUnsafe::kLeavesDestination,
       R"(archive entry "../evil.exe" leaves the destination folder)",
       ""},
      {"parent with backslashes", {"..\\evil.exe", "x"}, ZipUnsafe::kLeavesDestination, "", ""},
      {"climbing after a folder",
       {"a/../../evil.exe", "x"},
       ZipUnsafe::kLeavesDestination,
       R"(archive entry "a/../../evil.exe" leaves the destination folder)",
       ""},
      {"climbing folder",
       {"../evil/", "", true},
       ZipUnsafe::kLeavesDestination,
       R"(archive entry "../evil/" leaves the destination folder)",
       ""},
      {"drive and root", {"C:\\evil.exe", "x"}, ZipUnsafe::kLeavesDestination, "", ""},
      {"absolute",
       {(fs::temp_directory_path() / "evil.exe").string(), "x"},
       ZipUnsafe::kLeavesDestination,
       "archive entry " + base::Quote((fs::temp_directory_path() / "evil.exe").string()) +
           " leaves the destination folder",
       ""},
      {"symbolic link",
       {"bin/link", "/etc/passwd", false, 0777, true},
       ZipUnsafe::kSymbolicLink,
       R"(archive entry "bin/link" is a link)",
       "bin/link"},
      {"file named as the destination",
       {"a/..", "x"},
       ZipUnsafe::kNoName,
       R"(archive entry "a/.." has no file name)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Out());
    int entries_seen = 0;
    ZipExtractOptions options;
    options.before_entry = [&](int, int) {
      ++entries_seen;
      return base::Ok();
    };
    // The bad entry sits between two good ones, so one run shows that the earlier file stays and
    // the later one is not written.
    auto got = Extract({{"first.txt", "kept"}, c.item, {"after.txt", "never"}}, options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().failure, ZipFailure::kUnsafeEntry);
    EXPECT_EQ(got.error().unsafe, c.unsafe);
    if (c.message.empty()) {
      // libarchive may turn the backslashes of a stored name into slashes.
      EXPECT_TRUE(base::HasSuffix(got.error().error.message(), " leaves the destination folder"))
          << got.error().error.message();
    } else {
      EXPECT_EQ(got.error().error.message(), c.message);
    }
    EXPECT_EQ(got.error().entry, c.entry);
    // The callback runs for the refused entry too, before the refusal, and is not reached for the
    // third: 2 of 3.
    EXPECT_EQ(entries_seen, 2);
    EXPECT_EQ(Read(Out() / "first.txt"), "kept");
    EXPECT_FALSE(fs::exists(Out() / "after.txt"));
    // symlink_status looks at the link itself. A plain exists would follow it and answer for the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Out() / "bin/link")));
    // "out" lies directly in the scratch folder, so "../evil.exe" and "../evil/" would land here.
    // The check after these covers the absolute name.
    EXPECT_FALSE(fs::exists(dir_ / "evil.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "evil.exe"));
  }
}

// A link already in the destination, at any folder on an entry's way or at
// its own place, is never followed, for files and folder entries alike.
TEST_F(ExtractZipArchiveTest, NeverWritesThroughLinksAlreadyInTheDestination) {
  struct Case {
    const char* what;
    ZipItem item;
  };
  const Case cases[] = {
      {"file below a folder link", {"escape/evil.exe", "x"}},
      {"file deeper below a folder link", {"real/escape/sub/evil.exe", "x"}},
      {"file at a file link", {"file-link", "x"}},
      {"file at a dangling link", {"dangling", "x"}},
      {"folder at a folder link", {"escape/", "", true}},
      {"folder below a folder link", {"real/escape/new/", "", true}},
  };
  // Files must be refused with either setting, since their parent folders are needed even when
  // folder entries are skipped.
  for (bool folder_entries : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (folder_entries ? "" : ", folder entries off"));
      // Each round rebuilds the links from scratch. Removing "out" deletes only the links, so
      // "outside" carries over between rounds and a stray write in one of them stays visible.
      fs::remove_all(Out());
      fs::create_directories(Out() / "real");
      fs::create_directory_symlink(Outside(), Out() / "escape");
      fs::create_directory_symlink(Outside(), Out() / "real/escape");
      base::WriteFileAtomic(Outside() / "target.txt", "mine");
      fs::create_symlink(Outside() / "target.txt", Out() / "file-link");
      // The target does not exist, so opening this name for creation and following the link would
      // make "made.txt" outside.
      fs::create_symlink(Outside() / "made.txt", Out() / "dangling");
      ZipExtractOptions options;
      options.create_folder_entries = folder_entries;
      auto got = Extract({c.item}, options);
      if (c.item.dir && !folder_entries) {
        EXPECT_TRUE(got);  // folder entries are skipped, so nothing is done
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().failure, ZipFailure::kUnsafeEntry);
        EXPECT_EQ(got.error().unsafe, ZipUnsafe::kThroughLink);
        EXPECT_EQ(got.error().error.message(), "archive entry " + base::Quote(c.item.name) +
                                                   " would be written through a link in the destination folder");
      }
      EXPECT_EQ(Read(Outside() / "target.txt"), "mine");
      // target.txt must be the only thing in "outside". A stray evil.exe, sub, new or made.txt
      // would raise the count above 1.
      EXPECT_EQ(std::distance(fs::directory_iterator(Outside()), fs::directory_iterator()), 1);
    }
  }
}

TEST_F(ExtractZipArchiveTest, ReplacesFilesInsteadOfWritingIntoThem) {
  fs::create_directories(Out());
  base::WriteFileAtomic(Outside() / "target.txt", "mine");
  // Both names share one file on disk. Truncating hard.txt and writing into it would change
  // target.txt as well, so target.txt keeping "mine" proves that the name was given a new file.
  fs::create_hard_link(Outside() / "target.txt", Out() / "hard.txt");
  base::WriteFileAtomic(Out() / "old.txt", "old old old");
  ASSERT_TRUE(Extract({{"hard.txt", "new"}, {"old.txt", "new"}}));
  EXPECT_EQ(Read(Out() / "hard.txt"), "new");
  EXPECT_EQ(Read(Out() / "old.txt"), "new");
  EXPECT_EQ(Read(Outside() / "target.txt"), "mine");
}

TEST_F(ExtractZipArchiveTest, ReportsWhichStepFailed) {
  // Unreadable archives fail before the destination is made.
  base::WriteFileAtomic(dir_ / "not.zip", "this is no archive");
  // "missing.zip" is never created. Both a missing file and one that is no archive must report
  // kOpen and name the archive's path.
  for (const fs::path& bad : {dir_ / "not.zip", dir_ / "missing.zip"}) {
    SCOPED_TRACE(bad);
    auto got = ExtractZipArchive(bad.string(), Out().string(), {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().failure, ZipFailure::kOpen);
    EXPECT_EQ(got.error().unsafe, ZipUnsafe::kNone);
    EXPECT_NE(got.error().error.message().find(bad.string()), std::string::npos) << got.error().error.message();
    EXPECT_FALSE(fs::exists(Out()));
  }

  // A file where a folder must go.
  auto got = Extract({{"a", "file"}, {"a/b.txt", "x"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, ZipFailure::kMakeDir);
  EXPECT_EQ(got.error().error.message(), "mkdir " + (Out() / "a").string() + ": Not a directory");
  // "out" still holds the file "a" from the run before, and this archive writes it again before
  // asking for the folder.
  got = Extract({{"a", "file"}, {"a/", "", true}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, ZipFailure::kMakeDir);

  // A folder where a file must go.
  fs::remove_all(Out());
  got = Extract({{"d/", "", true}, {"d", "x"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, ZipFailure::kCreateFile);

  // The caller's stop.
  fs::remove_all(Out());
  ZipExtractOptions options;
  // Positions start at 1, so "one" is written before the callback stops at 2. The callback's own
  // message must come back unchanged, with kAborted telling it apart from a failure of the
  // extractor.
  options.before_entry = [](int k, int) -> base::Status {
    if (k == 2) return base::Err("stopped");
    return base::Ok();
  };
  got = Extract({{"one", "1"}, {"two", "2"}}, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, ZipFailure::kAborted);
  EXPECT_EQ(got.error().error.message(), "stopped");
  EXPECT_TRUE(fs::exists(Out() / "one"));
  EXPECT_FALSE(fs::exists(Out() / "two"));
}

// An engine package as Linux builds are published: one top folder, the
// libraries beside the launcher, SONAME links between them.
TEST_F(ExtractZipArchiveTest, TarPackagesKeepTheirInnerLinksWithoutTheTopFolder) {
  const std::vector<ZipItem> items = {{"llama-b1/", "", true},
                                      {"llama-b1/llama-server", "#!/bin/sh\n", false, 0755},
                                      {"llama-b1/libllama.so.0.6.0", "lib", false, 0755},
                                      {"llama-b1/libllama.so.0", "libllama.so.0.6.0", false, 0777, true},
                                      {"llama-b1/libllama.so", "libllama.so.0", false, 0777, true},
                                      {"llama-b1/lib/", "", true},
                                      {"llama-b1/lib/up", "../libllama.so.0", false, 0777, true},
                                      {"llama-b1/here", "./lib/up", false, 0777, true}};
  std::vector<int> written;
  ZipExtractOptions options = PackageOptions();
  options.after_file = [&](int k, int) { written.push_back(k); };
  auto got = ExtractTar(items, options);
  ASSERT_TRUE(got) << got.error().error.message();
  // Eight entries less two folders. Kept links count like files.
  EXPECT_EQ(*got, 6);
  // Positions 1 and 6 are the folders. The stripped top folder still takes position 1, so the
  // numbers follow the archive and not the tree that was written.
  EXPECT_EQ(written, (std::vector<int>{2, 3, 4, 5, 7, 8}));
  EXPECT_FALSE(fs::exists(Out() / "llama-b1"));
  EXPECT_EQ(ModeOf(Out() / "llama-server"), 0755u);
  // Link targets are kept as stored. Only entry names lose the top folder, and relative targets
  // still fit because everything moves up together.
  EXPECT_EQ(fs::read_symlink(Out() / "libllama.so.0"), "libllama.so.0.6.0");
  EXPECT_EQ(fs::read_symlink(Out() / "libllama.so"), "libllama.so.0");
  EXPECT_EQ(Read(Out() / "libllama.so"), "lib");
  // Follows a chain: "here" leads to lib/up, whose "../libllama.so.0" climbs from "lib" to the
  // destination, and from there to libllama.so.0.6.0. The climb is allowed because it ends inside.
  EXPECT_EQ(Read(Out() / "here"), "lib");

  // Installing again over the same folder replaces the links.
  ASSERT_TRUE(ExtractTar(items, PackageOptions()));
  EXPECT_EQ(fs::read_symlink(Out() / "lib/up"), "../libllama.so.0");

  // Without stripping the top folder stays; a zip keeps its top folder anyway.
  fs::remove_all(Out());
  options = PackageOptions();
  options.strip_tar_top_folder = false;
  ASSERT_TRUE(ExtractTar(items, options));
  EXPECT_EQ(Read(Out() / "llama-b1/libllama.so"), "lib");
  fs::remove_all(Out());
  // The same options, stripping included, leave a zip's single top folder in place.
  ASSERT_TRUE(ExtractZipArchive(Zip({{"top/", "", true}, {"top/a", "x"}}), Out().string(), PackageOptions()));
  EXPECT_EQ(Read(Out() / "top/a"), "x");

  // Entries beside the top folder, or a file at the top, keep every folder.
  for (const auto& second : {ZipItem{"other/b", "y"}, ZipItem{"b", "y"}}) {
    SCOPED_TRACE(second.name);
    fs::remove_all(Out());
    ASSERT_TRUE(ExtractTar({{"top/a", "x"}, second}, PackageOptions()));
    EXPECT_EQ(Read(Out() / "top/a"), "x");
  }

  // Tar archives are read only when asked for.
  auto refused = ExtractTar(items, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, ZipFailure::kOpen);
}

TEST_F(ExtractZipArchiveTest, Bzip2TarArchivesReadLikeGzipOnes) {
  std::string path = (dir_ / "a.tar.bz2").string();
  // "top/lib.so" comes before the file it names, so the link points at nothing when it is made and
  // must be accepted by its target's text alone.
  ASSERT_TRUE(base::WriteFileAtomic(path, testutil::MakeTarBz2({{"top/tool", "#!", false, 06777},
                                                                {"top/lib.so", "lib.so.1", false, 0777, true},
                                                                {"top/lib.so.1", "elf"}})));
  ZipExtractOptions options = PackageOptions();
  options.strip_tar_top_folder = false;
  auto got = ExtractZipArchive(path, Out().string(), options);
  ASSERT_TRUE(got) << got.error().error.message();
  EXPECT_EQ(*got, 3);
  EXPECT_EQ(ModeOf(Out() / "top/tool"), 0755u);
  EXPECT_EQ(Read(Out() / "top/lib.so"), "elf");
  EXPECT_FALSE(ExtractZipArchive(path, Out().string(), {}));
}

// Links are allowed here, so refusals depend on where the target leads. From "lib/l", "../../x"
// reaches the destination with the first ".." and leaves it with the second. "dot/../x" is refused
// even though its text reduces to "lib/x", because the folder that ".." climbs from depends on
// what "dot" is on disk.
TEST_F(ExtractZipArchiveTest, KeptLinksMustStayInside) {
  struct Case {
    const char* what;
    ZipItem item;
    ZipUnsafe unsafe;
  };
  const Case cases[] = {
      {"absolute target", {"lib/l", "/etc/passwd", false, 0777, true}, ZipUnsafe::kLinkLeaves},
      {"climbing out", {"l", "../outside/x", false, 0777, true}, ZipUnsafe::kLinkLeaves},
      {"climbing out from a folder", {"lib/l", "../../x", false, 0777, true}, ZipUnsafe::kLinkLeaves},
      // "." passes for a named element that a link may make anything.
      {"climbing after a name", {"lib/l", "dot/../x", false, 0777, true}, ZipUnsafe::kLinkLeaves},
      {"empty target", {"l", "", false, 0777, true}, ZipUnsafe::kLinkLeaves},
      {"hard link", {"h", "first.txt", false, 0644, false, true}, ZipUnsafe::kHardLink},
      {"named pipe", {"p", "", false, 0644, false, false, true}, ZipUnsafe::kSpecial},
      {"file through a kept link", {"dot/evil", "x"}, ZipUnsafe::kThroughLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Out());
    ZipExtractOptions options = PackageOptions();
    options.strip_tar_top_folder = false;
    // "dot" is itself a kept link to the destination, so "dot/evil" would land inside. It is still
    // refused, since no entry may pass through a link, even one this archive made.
    auto got =
        ExtractTar({{"first.txt", "kept"}, {"dot", ".", false, 0777, true}, c.item, {"after.txt", "never"}}, options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().failure, ZipFailure::kUnsafeEntry);
    EXPECT_EQ(got.error().unsafe, c.unsafe);
    EXPECT_EQ(Read(Out() / "first.txt"), "kept");
    EXPECT_FALSE(fs::exists(Out() / "after.txt"));
    // The second condition limits this check to link items, where symlink_status finds the link
    // even if its target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Out() / c.item.name)) && c.item.symlink);
    EXPECT_FALSE(fs::exists(Outside() / "evil"));
  }
}

}  // namespace
}  // namespace brindell::zip
