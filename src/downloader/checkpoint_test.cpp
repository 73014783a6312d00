/*
 * Checks the checkpoint code from four sides: the JSON form and its round trip, the bitmap
 * arithmetic, the rules for resuming, and the files on disk. Sample() supplies one valid
 * checkpoint, and the tests change single fields of it so that a failure points to one rule. The
 * store tests work in folders under the test temp directory that carry the process id, so parallel
 * runs do not meet, and they clear them first.
 */
#include "downloader/checkpoint.h"

#include "base/file.h"
#include "downloader/probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include <unistd.h>

namespace brindell::downloader {
namespace {

namespace fs = std::filesystem;

// 300 MiB in 5 MiB ranges makes 60 ranges, whose bits fit in 8 bytes; the bitmap here has just
// that length. The time has a fraction of a second so that a round trip which drops it shows up.
DownloadCache Sample() {
  DownloadCache c;
  c.URL = "http://host/model.gguf";
  c.DestPath = "/models/model.gguf";
  c.TotalSize = 300LL << 20;
  c.ChunkSize = 5LL << 20;
  c.LastModified = base::Time::FromUnix(1700000000, 123000000);
  c.ETag = "\"v1\"";
  c.Completed.assign(8, '\0');
  return c;
}

TEST(CheckpointTest, JSONHasFixedKeyOrderAndOmitsEmptyOptionalKeys) {
  DownloadCache c = Sample();
  c.Completed[0] = '\x05';
  // ordered_json keeps the keys in file order; plain nlohmann::json would sort them and hide a
  // wrong order.
  auto j = nlohmann::ordered_json::parse(EncodeCache(c));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // RemoteMTime is empty in the sample and its key is left out, whereas expectedSHA is written
  // even when empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "url", "destPath", "downloaded", "totalSize", "expectedSHA",
                                            "lastModified", "status", "etag", "chunkSize", "completed"}));
  // The 8 bitmap bytes become 12 base64 characters, padding included.
  EXPECT_EQ(j["completed"], "BQAAAAAAAAA=");
  EXPECT_EQ(j["status"], "downloading");
  EXPECT_NE(EncodeCache(c).find("\n  \"version\": 1"), std::string::npos);

  auto back = DecodeCache(EncodeCache(c));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Completed, c.Completed);
  EXPECT_EQ(back->LastModified, c.LastModified);
  EXPECT_EQ(back->ETag, c.ETag);
  EXPECT_TRUE(back->RemoteMTime.empty());

  // Broken syntax and a value of the wrong type both come back as an error result, not as an
  // exception.
  EXPECT_FALSE(DecodeCache("{not json"));
  EXPECT_FALSE(DecodeCache(R"({"version": "one"})"));
}

TEST(CheckpointTest, BitmapAndCompletedSize) {
  const std::int64_t chunk = 5LL << 20;
  const std::int64_t size = 300LL << 20;
  EXPECT_EQ(ChunkCount(size, chunk), 60);
  // Rounding up to whole bytes: (60 + 7) / 8 = 8.
  EXPECT_EQ((ChunkCount(size, chunk) + 7) / 8, 8);

  // 12 MiB in 5 MiB ranges: the last range is 2 MiB.
  const std::int64_t odd = 12LL << 20;
  std::string bits(1, '\0');
  SetBit(bits, 0, true);
  SetBit(bits, 2, true);
  // Range 0 adds 1 and range 2 adds 4, as the lowest bit of a byte stands for its first range.
  EXPECT_EQ(static_cast<unsigned char>(bits[0]), 0x05);
  EXPECT_TRUE(BitIsSet(bits, 2));
  EXPECT_FALSE(BitIsSet(bits, 1));
  EXPECT_EQ(completedSize(bits, chunk, odd), (5LL << 20) + (2LL << 20));
  // Bits past the end of the file count for nothing.
  SetBit(bits, 7, true);
  EXPECT_EQ(completedSize(bits, chunk, odd), (5LL << 20) + (2LL << 20));
}

TEST(CheckpointTest, ValidityRules) {
  remoteFileInfo probe;
  probe.size = 300LL << 20;
  probe.rangeable = true;
  probe.etag = "\"v1\"";
  const std::string url = "http://host/model.gguf";
  const std::string dest = "/models/model.gguf";

  // The range count is worked out from the probe's size, as for a fresh request, and not from the
  // checkpoint.
  auto valid = [&](const DownloadCache& c, const remoteFileInfo& p, const std::string& sha = "",
                   std::int64_t chunk_size = 5LL << 20) {
    return validCheckpoint(c, url, dest, sha, p, chunk_size, ChunkCount(p.size, chunk_size));
  };
  DownloadCache base = Sample();
  EXPECT_TRUE(valid(base, probe));

  remoteFileInfo changed = probe;
  changed.etag = "\"v2\"";
  EXPECT_FALSE(valid(base, changed)) << "a new ETag means a new object";

  DownloadCache with_sha = base;
  with_sha.ExpectedSHA = "ABCDEF";
  // The digests differ only in case, which must not matter.
  EXPECT_TRUE(valid(with_sha, changed, "abcdef")) << "with a digest the ETag is not compared";
  EXPECT_FALSE(valid(with_sha, probe, "")) << "digest given once but not now";

  // 4 MiB ranges would make 75 of them, so the old bits would stand for other parts of the file.
  EXPECT_FALSE(valid(base, probe, "", 4LL << 20)) << "another chunk size";

  remoteFileInfo other_size = probe;
  other_size.size += 1;
  // One more byte still leaves the bitmap at 8 bytes, so its length cannot reveal the change; the
  // total size must.
  EXPECT_FALSE(valid(base, other_size));

  DownloadCache short_bits = base;
  // 7 bytes hold 56 bits, too few for 60 ranges.
  short_bits.Completed.resize(7);
  EXPECT_FALSE(valid(short_bits, probe));

  DownloadCache other_url = base;
  other_url.URL += "?x";
  EXPECT_FALSE(valid(other_url, probe));

  // Without an ETag the Last-Modified texts decide, and the probe must have no ETag.
  DownloadCache by_date = base;
  by_date.ETag.clear();
  by_date.RemoteMTime = "Mon, 01 Jan 2024 00:00:00 GMT";
  remoteFileInfo dated = probe;
  dated.etag.clear();
  dated.lastModified = by_date.RemoteMTime;
  EXPECT_TRUE(valid(by_date, dated));
  dated.lastModified = "Tue, 02 Jan 2024 00:00:00 GMT";
  EXPECT_FALSE(valid(by_date, dated));
  dated.lastModified = by_date.RemoteMTime;
  dated.etag = "\"new\"";
  EXPECT_FALSE(valid(by_date, dated));
}

TEST(CheckpointTest, StoreSavesAtomicallyLoadsAndDeletes) {
  fs::path dir = fs::path(::testing::TempDir()) / ("checkpoint_store_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  CheckpointStore store(dir);

  // Even the folder is absent at this point. Loading treats that as "no checkpoint", while
  // deleting reports it with a code the caller can ignore.
  auto missing = store.loadCache("abc");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(base::Is(store.deleteCache("abc").error(), kNotFoundCode));

  ASSERT_TRUE(store.saveCache("abc", Sample()));  // creates the folder
  EXPECT_TRUE(fs::exists(dir / "abc.json"));
  auto loaded = store.loadCache("abc");
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->TotalSize, 300LL << 20);

  // Leftovers of an interrupted save go with the checkpoint; others stay.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "abc.json.123456.tmp", "x"));
  // "abcd" begins with "abc", so a cleanup that matched on the bare id would remove this file as
  // well.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "abcd.json", "{}"));
  int tmp_files = 0;
  for (const auto& e : fs::directory_iterator(dir)) tmp_files += e.path().extension() == ".tmp";
  // Only the planted file counts, so saveCache left no temporary file behind.
  EXPECT_EQ(tmp_files, 1);
  EXPECT_TRUE(store.deleteCache("abc"));
  EXPECT_FALSE(fs::exists(dir / "abc.json"));
  EXPECT_FALSE(fs::exists(dir / "abc.json.123456.tmp"));
  EXPECT_TRUE(fs::exists(dir / "abcd.json"));

  ASSERT_TRUE(base::WriteFileAtomic(dir / "bad.json", "{broken"));
  // A damaged checkpoint is an error and must not pass for a missing one.
  EXPECT_FALSE(store.loadCache("bad"));
}

TEST(CheckpointTest, IdsThatAreNoPlainNameReachNoFileOutsideTheFolder) {
  fs::path root = fs::path(::testing::TempDir()) / ("checkpoint_ids_" + std::to_string(::getpid()));
  fs::remove_all(root);
  CheckpointStore store(root / "cache");
  ASSERT_TRUE(store.saveCache("real", Sample()));
  // These lie one level above the store's folder, just where "../victim" would lead. The second
  // has the form of a leftover temporary file, since deleteCache removes those too.
  ASSERT_TRUE(base::WriteFileAtomic(root / "victim.json", "{}"));
  ASSERT_TRUE(base::WriteFileAtomic(root / "victim.json.1.tmp", "x"));
  for (std::string id : {"../victim", "..\\victim", "..", ".", ""}) {
    SCOPED_TRACE(id);
    auto st = store.deleteCache(id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kNotFoundCode));
    auto loaded = store.loadCache(id);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    // Loading and deleting act as if nothing were there, but saving has to fail, or the caller
    // would believe its progress was stored.
    EXPECT_FALSE(store.saveCache(id, Sample()));
  }
  EXPECT_TRUE(fs::exists(root / "victim.json"));
  EXPECT_TRUE(fs::exists(root / "victim.json.1.tmp"));
  EXPECT_TRUE(fs::exists(root / "cache" / "real.json"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace brindell::downloader
