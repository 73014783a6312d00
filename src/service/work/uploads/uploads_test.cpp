// The upload store over real folders: de-duplication, sidecars, listings,
// annotation, user removal, concurrent saves and checked host references.
#include "service/work/uploads/uploads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work::uploads {
namespace {

namespace stdfs = std::filesystem;

// Gives each test its own temporary folder and a store inside it, so files of one test never show
// up in another's listing. The session id of the shared scope holds colons, which the store turns
// into underscores for the folder name; tests can therefore tell a scope echoed from the caller
// from one read back from folders.
class UploadStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The padding checks that the state folder is trimmed: the first test compares Root() with the
    // unpadded path plus "/uploads".
    auto s = NewStore(" " + dir_.str() + " ");
    ASSERT_TRUE(s);
    store_ = *s;
  }

  // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed save
  // is recorded and an empty SavedFile comes back, so the calling test goes on with blank paths.
  SavedFile MustSave(const Scope& scope, const std::string& name, const std::string& data, FileMetadata meta = {}) {
    auto f = store_.SaveWithInfo(ctx_, scope, name, meta, data);
    EXPECT_TRUE(f) << f.error().message();
    return f.value_or(SavedFile{});
  }

  // Sets access and modification time to whole seconds, which makes listing order independent of
  // how fast the saves ran. A failed ASSERT here leaves only this helper, not the test that called
  // it.
  static void SetMTime(const std::string& path, long sec) {
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  testkit::TempDir dir_;
  base::Context ctx_;
  Store store_;
  const Scope scope_{"telegram", "u1", "telegram:dm:42"};
};

TEST_F(UploadStoreTest, SameBytesAndNameAreStoredOnce) {
  const SavedFile first = MustSave(scope_, "../../photo.jpg", "jpeg bytes");
  // The stored prefix is the first 24 hex digits of the SHA-256 of the bytes alone; the name takes
  // no part in it.
  const std::string hash = base::Sha256Hex("jpeg bytes").substr(0, 24);
  EXPECT_EQ(store_.Root(), dir_.str() + "/uploads");
  EXPECT_EQ(first.Name, "photo.jpg");
  EXPECT_EQ(first.Path, dir_.str() + "/uploads/telegram/u1/telegram_dm_42/" + hash + "-photo.jpg");
  EXPECT_EQ(first.HostRef, "host://" + first.Path);
  // Moves the file into the past, so that any rewrite by the next save would show as a current
  // time.
  SetMTime(first.Path, 1000);

  // "../../photo.jpg" and "photo.jpg" sanitise to one name, so both saves must return equal
  // results, path included.
  EXPECT_EQ(MustSave(scope_, "photo.jpg", "jpeg bytes"), first);
  struct stat st;
  ASSERT_EQ(::stat(first.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);  // the second save wrote nothing
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Name and bytes both count: the first save here shares the hash but not the name, the second
  // the name but not the hash. With the original that makes three files.
  EXPECT_NE(MustSave(scope_, "other.jpg", "jpeg bytes").Path, first.Path);
  EXPECT_NE(MustSave(scope_, "photo.jpg", "new bytes").Path, first.Path);
  EXPECT_EQ(store_.ListScope(scope_, 0)->size(), 3u);
}

TEST_F(UploadStoreTest, SidecarsAreWrittenOnceAndOnlyWithContent) {
  // Both fields are trimmed or folded differently: the MIME type loses its spaces but keeps its
  // letter case, while the source is lower-cased.
  const SavedFile f = MustSave(scope_, "a.png", "png", {.MimeType = "  image/PNG ", .Source = "Inbound"});
  EXPECT_EQ(*base::ReadFile(f.Path + ".meta.json"), R"({"mime_type":"image/PNG","source":"inbound"})");
  // An existing sidecar is never replaced.
  MustSave(scope_, "a.png", "png", {.MimeType = "image/jpeg", .Source = "derived"});
  EXPECT_EQ(*base::ReadFile(f.Path + ".meta.json"), R"({"mime_type":"image/PNG","source":"inbound"})");

  // "user" is not a known source and the MIME type is empty, so nothing is left to write and no
  // sidecar appears.
  const SavedFile plain = MustSave(scope_, "b.bin", "bin", {.Source = "user"});
  EXPECT_FALSE(stdfs::exists(plain.Path + ".meta.json"));
  // A later save writes a sidecar that was missing.
  MustSave(scope_, "b.bin", "bin", {.Source = "derived"});
  EXPECT_EQ(*base::ReadFile(plain.Path + ".meta.json"), R"({"source":"derived"})");

  auto listed = store_.ListScope(scope_, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Looks files up by name, because the two saves have no fixed times and their order is not
  // settled.
  for (const auto& l : *listed) {
    if (l.Name == "a.png") {
      EXPECT_EQ(l.MimeType, "image/PNG");
      EXPECT_EQ(l.Source, "inbound");
    } else {
      EXPECT_EQ(l.Source, "derived");
    }
  }
}

// Long names in scripts of wide characters, and long scope tokens, as a
// channel or a workspace image may bring them: the stored file, its sidecar
// and their temporary files all stay within a file name's 255 bytes.
TEST_F(UploadStoreTest, LongWideNamesAndTokensAreSaved) {
  // Sizes in bytes are what matter: 96 three-byte characters make 288, 96 four-byte ones 384, and
  // the mixed name 75 + 150 = 225. Mixing one-byte and two-byte characters lets a cut by bytes
  // fall inside a character, which the UTF-8 check below would catch.
  std::string cjk, emoji, mixed;
  for (int i = 0; i < 96; ++i) cjk += "\xE6\x8A\xA5";  // 报
  for (int i = 0; i < 96; ++i) emoji += "\xF0\x9F\x98\x80";
  for (int i = 0; i < 150; ++i) mixed += i % 2 == 0 ? "a" : "\xC3\xA9";
  const std::string long_token(300, 's');
  struct Case {
    std::string name;
    Scope scope;
  };
  const Case cases[] = {
      {cjk + ".png", scope_},
      {emoji, scope_},
      {mixed + ".txt", scope_},
      {"a.txt", {"telegram", long_token, long_token + "x"}},
  };
  for (const Case& c : cases) {
    const SavedFile f = MustSave(c.scope, c.name, "bytes of " + c.name, {.MimeType = "image/png"});
    const std::string stored = stdfs::path(f.Path).filename().string();
    // The sidecar's temporary suffix takes 21 bytes and one more is reserved, so the stored name
    // may have at most 233, hash prefix included.
    EXPECT_LE(stored.size() + std::string_view(".meta.json.tmp-XXXXXX").size() + 1, 255u) << c.name;
    EXPECT_TRUE(base::IsValidUTF8(f.Name)) << c.name;
    // Checks each folder and the file separately, since the limit applies to a single path
    // component and not to the whole path.
    for (const auto& part : stdfs::path(f.Path).lexically_relative(dir_.path())) EXPECT_LE(part.string().size(), 255u);
    EXPECT_TRUE(base::Exists(f.Path + ".meta.json")) << c.name;
  }
  // Tokens cut to one head still name their own folders.
  EXPECT_NE(store_.ScopeDir({"telegram", long_token, "a"}), store_.ScopeDir({"telegram", long_token + "x", "a"}));
}

TEST_F(UploadStoreTest, SaveRefusesEmptyDataAndUnconfiguredStores) {
  auto empty = store_.Save(ctx_, scope_, "x", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "uploads: empty file data");
  // A default-built store has an empty root. Saving to it is an error, while listing and deleting
  // succeed with nothing to do, so callers need no check before those.
  Store none;
  auto save = none.Save(ctx_, scope_, "x", "data");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), "uploads: store not configured");
  EXPECT_TRUE(none.ListScope(scope_, 6)->empty());
  EXPECT_TRUE(none.ListAll(0)->empty());
  EXPECT_EQ(none.ScopeDir(scope_), "");
  EXPECT_TRUE(none.DeleteUser(ctx_, "telegram", "u1"));
  EXPECT_EQ(NewStore("  ").error().message(), "uploads: empty state dir");
  // A scope that never received a file lists empty.
  EXPECT_TRUE(store_.ListScope({"x", "y", "z"}, 0)->empty());
}

TEST_F(UploadStoreTest, ListingOrderLimitsAndScopes) {
  std::vector<SavedFile> files;
  for (int i = 0; i < 8; ++i) files.push_back(MustSave(scope_, fmt::format("f{}.txt", i), fmt::format("data {}", i)));
  for (int i = 0; i < 8; ++i) SetMTime(files[i].Path, 1000 + i);
  // The relative path holds the content hash before the name, so the bytes decide whether f6 or f7
  // leads. The check below therefore compares paths and names neither file.
  SetMTime(files[6].Path, 1007);  // ties with f7: relative path decides
  // Its name ends like a sidecar's, so listings skip it even though the save succeeds.
  MustSave(scope_, "x.meta.json", "stored, never listed");
  // A temporary file an interrupted save left behind.
  ASSERT_TRUE(base::WriteFileAtomic(stdfs::path(files[0].Path).parent_path() / ".abc-f.txt.tmp-Q1w2E3", "half"));

  auto all = store_.ListScope(scope_, 0);
  ASSERT_TRUE(all);
  // The folder holds ten entries: eight listed files, the one named like a sidecar and the
  // leftover temporary file.
  ASSERT_EQ(all->size(), 8u);
  const bool six_first = (*all)[0].RelativePath < (*all)[1].RelativePath;
  EXPECT_TRUE(six_first);
  EXPECT_EQ((*all)[2].Name, "f5.txt");
  EXPECT_EQ(all->back().Name, "f0.txt");
  EXPECT_EQ((*all)[0].Scope, scope_);  // as the caller gave it
  EXPECT_EQ((*all)[0].SizeBytes, 6);
  EXPECT_EQ((*all)[0].RelativePath.substr(0, 27), "telegram/u1/telegram_dm_42/");
  EXPECT_EQ((*all)[0].ModifiedAt.Unix(), 1007);

  auto six = store_.ListScope(scope_, 6);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->size(), 6u);
  // Newest first, the six are f6 and f7 in either order, then f5, f4, f3 and f2.
  EXPECT_EQ(six->back().Name, "f2.txt");

  MustSave({"wechat", "u2", "s"}, "w.txt", "w");
  // Lies one folder deep instead of three, so ListAll still returns it but with an empty scope.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "uploads/wechat/loose.txt", "no scope"));
  auto everything = store_.ListAll(0);
  ASSERT_TRUE(everything);
  // Eight text files, w.txt and loose.txt.
  EXPECT_EQ(everything->size(), 10u);
  for (const auto& f : *everything) {
    if (f.Name == "w.txt") {
      EXPECT_EQ(f.Scope, (Scope{"wechat", "u2", "s"}));
    } else if (f.Name == "loose.txt") {
      EXPECT_EQ(f.Scope, Scope{});
    } else {
      // ListAll knows only the folder names, so the session comes back with underscores, unlike
      // the caller's spelling that ListScope returns.
      EXPECT_EQ(f.Scope, (Scope{"telegram", "u1", "telegram_dm_42"})) << f.Name;
    }
  }
}

TEST_F(UploadStoreTest, ABrokenSidecarFailsTheListing) {
  const SavedFile f = MustSave(scope_, "a.txt", "a");
  // The save had no metadata and wrote no sidecar, so this creates one. A single unreadable
  // sidecar fails the whole listing instead of being skipped.
  ASSERT_TRUE(base::WriteFileAtomic(f.Path + ".meta.json", "{not json"));
  auto listed = store_.ListScope(scope_, 0);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(base::HasPrefix(listed.error().message(), "uploads: list files: uploads: parse metadata: "))
      << listed.error().message();
}

TEST_F(UploadStoreTest, AnnotateOnlyFilesInTheStore) {
  const SavedFile f = MustSave(scope_, "a.txt", "a");
  ASSERT_TRUE(store_.Annotate(" " + f.Path + " ", {.MimeType = "text/plain"}));
  EXPECT_EQ(*base::ReadFile(f.Path + ".meta.json"), R"({"mime_type":"text/plain"})");
  struct Case {
    std::string path, want;
  };
  // Neither outside path exists, so the location is judged before existence. "/../escape.txt"
  // begins with the root's own text, which means a plain prefix comparison would accept it.
  const Case cases[] = {
      {" ", "uploads: empty file path"},
      {"uploads/x", "uploads: file path must be absolute"},
      {dir_ / "elsewhere.txt", "uploads: file outside store root"},
      {store_.Root() + "/../escape.txt", "uploads: file outside store root"},
      {store_.ScopeDir(scope_), "uploads: file path is a directory"},
  };
  for (const auto& c : cases) {
    auto st = store_.Annotate(c.path, {.MimeType = "text/plain"});
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST_F(UploadStoreTest, DeleteUserRemovesOnlyThatUser) {
  MustSave(scope_, "a.txt", "a");
  MustSave({"telegram", "u2", "s"}, "b.txt", "b");
  // The padded channel must reach the same folder as the plain one, and a user without files is a
  // success, so deletion can be repeated.
  ASSERT_TRUE(store_.DeleteUser(ctx_, " telegram", "u1"));
  ASSERT_TRUE(store_.DeleteUser(ctx_, "telegram", "never"));
  auto left = store_.ListAll(0);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Name, "b.txt");
}

TEST_F(UploadStoreTest, ConcurrentSavesOfOneFileNeverShowHalfAFile) {
  for (int round = 0; round < 10; ++round) {
    const std::string data(256 << 10, static_cast<char>('a' + round));
    // Worked out before any save, so the reader can poll the path from before the file exists.
    // Each round uses another letter and so another hash and file.
    const std::string path = store_.ScopeDir(scope_) + "/" + base::Sha256Hex(data).substr(0, 24) + "-big.bin";
    std::atomic<bool> done{false};
    // Only the reader thread writes this, and it is read after the join, so it needs no lock.
    std::vector<std::string> seen_sizes;
    std::jthread reader([&] {
      while (!done) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && st.st_size != static_cast<off_t>(data.size())) {
          seen_sizes.push_back(std::to_string(st.st_size));
        }
      }
    });
    // Starting from errors makes a writer that never stored its result fail the checks below.
    std::vector<base::Result<SavedFile>> results(4, base::Err("not run"));
    {
      // The inner block ends by joining all four writers, so their results are complete before the
      // reader is stopped.
      std::vector<std::jthread> writers;
      for (auto& r : results) writers.emplace_back([&] { r = store_.Save(ctx_, scope_, "big.bin", data); });
    }
    done = true;
    reader.join();
    // The message is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(seen_sizes.empty()) << "a reader saw " << seen_sizes.front() << " bytes";
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Path, path);
    }
    EXPECT_EQ(*base::ReadFile(path), data);
  }
  // Only the stored files remain: no temporary file of any writer.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(store_.ScopeDir(scope_)), stdfs::directory_iterator()), 10);
}

TEST_F(UploadStoreTest, CheckedHostReferencesStayInTheirRoot) {
  const SavedFile f = MustSave(scope_, "a.txt", "a");
  // The result has its links resolved, so equality with the saved path also relies on the
  // temporary folder's path containing no links.
  auto ok = ResolveHostRefWithin(f.HostRef, store_.Root());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, f.Path);

  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "secret.txt", "s"));
  stdfs::create_symlink(dir_.path() / "secret.txt", store_.ScopeDir(scope_) + "/link.txt");
  stdfs::create_directory_symlink(dir_.path(), store_.ScopeDir(scope_) + "/up");
  const std::string refused[] = {
      "host://" + store_.Root() + "/../secret.txt",
      "host://" + store_.ScopeDir(scope_) + "/link.txt",
      store_.ScopeDir(scope_) + "/up/secret.txt",
      "host://relative/x",
      "/etc/passwd",
  };
  for (const auto& ref : refused) EXPECT_FALSE(ResolveHostRefWithin(ref, store_.Root())) << ref;
  // Without the check these would all pass as paths.
  EXPECT_TRUE(PathFromHostRef(refused[1]).second);
}

}  // namespace
}  // namespace brindell::service::work::uploads
