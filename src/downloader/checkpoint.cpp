/*
 * Keeps the state from which an interrupted download can resume. The state is converted to and
 * from JSON, compared with what the server now reports, and stored in one file per download id.
 * Finished chunks are marked in a bitmap, one bit per chunk, so its meaning depends on the chunk
 * size and total size saved beside it. Saving writes a temporary file and renames it over the old
 * one; deleting also sweeps up temporary files left behind.
 */
#include "downloader/checkpoint.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "downloader/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

namespace brindell::downloader {

namespace fs = std::filesystem;

std::string EncodeCache(const DownloadCache& c) {
  nlohmann::ordered_json j;
  j["version"] = c.Version;
  j["url"] = c.URL;
  j["destPath"] = c.DestPath;
  j["downloaded"] = c.Downloaded;
  j["totalSize"] = c.TotalSize;
  j["expectedSHA"] = c.ExpectedSHA;
  j["lastModified"] = c.LastModified.FormatRFC3339Nano();
  j["status"] = c.Status;
  // Empty values are left out, and DecodeCache reads a missing key as the same empty value. The
  // bitmap is raw bytes, which a JSON string cannot hold as they are, hence Base64.
  if (!c.ETag.empty()) j["etag"] = c.ETag;
  if (!c.RemoteMTime.empty()) j["remoteLastModified"] = c.RemoteMTime;
  if (c.ChunkSize != 0) j["chunkSize"] = c.ChunkSize;
  if (!c.Completed.empty()) j["completed"] = base::Base64Encode(c.Completed);
  return j.dump(2);
}

// Missing keys take defaults, while a key of the wrong type throws and becomes an error through
// the catch below. A missing version reads as 0, which validCheckpoint refuses.
base::Result<DownloadCache> DecodeCache(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Err("invalid download checkpoint: {}", parsed.error().message());
  try {
    const base::Json& j = *parsed;
    if (!j.is_object()) return base::Err("download checkpoint is not a JSON object");
    DownloadCache c;
    c.Version = j.value("version", 0);
    c.URL = j.value("url", std::string());
    c.DestPath = j.value("destPath", std::string());
    c.Downloaded = j.value("downloaded", std::int64_t{0});
    c.TotalSize = j.value("totalSize", std::int64_t{0});
    c.ExpectedSHA = j.value("expectedSHA", std::string());
    if (auto lm = j.value("lastModified", std::string()); !lm.empty()) {
      auto t = base::ParseRFC3339(lm);
      if (!t) return base::Err(t.error());
      c.LastModified = *t;
    }
    c.Status = j.value("status", std::string());
    c.ETag = j.value("etag", std::string());
    c.RemoteMTime = j.value("remoteLastModified", std::string());
    c.ChunkSize = j.value("chunkSize", std::int64_t{0});
    if (auto bits = j.value("completed", std::string()); !bits.empty()) {
      auto raw = base::Base64Decode(bits);
      if (!raw) return base::Err(raw.error());
      c.Completed = std::move(*raw);
    }
    return c;
  } catch (const nlohmann::json::exception& e) {
    return base::Err("invalid download checkpoint: {}", e.what());
  }
}

std::int64_t ChunkCount(std::int64_t total_size, std::int64_t chunk_size) {
  if (total_size <= 0 || chunk_size <= 0) return 0;
  // Rounds up so that a short last chunk counts: 100 bytes in chunks of 32 give 131 / 32 = 4.
  return (total_size + chunk_size - 1) / chunk_size;
}

bool BitIsSet(const std::string& bitmap, std::int64_t i) {
  auto byte = static_cast<std::size_t>(i / 8);
  // The sign needs its own test: -1 / 8 is 0, which would pass as the first byte. Anything beyond
  // the bitmap reads as not done.
  if (i < 0 || byte >= bitmap.size()) return false;
  return (static_cast<unsigned char>(bitmap[byte]) >> (i % 8)) & 1U;
}

void SetBit(std::string& bitmap, std::int64_t i, bool on) {
  auto byte = static_cast<std::size_t>(i / 8);
  if (i < 0 || byte >= bitmap.size()) return;
  auto v = static_cast<unsigned char>(bitmap[byte]);
  // Bit 10, for example, is byte 1 with mask 4; the lowest bit of a byte is its first chunk.
  auto mask = static_cast<unsigned char>(1U << (i % 8));
  bitmap[byte] = static_cast<char>(on ? (v | mask) : (v & ~mask));
}

// Adds up the real lengths of the finished chunks. With 100 bytes in chunks of 32, bits 0 and 3
// give 32 + 4 = 36, as the last chunk covers bytes 96 to 99 only. Spare bits in the final byte
// start past the end and are skipped.
std::int64_t completedSize(const std::string& bitmap, std::int64_t chunk_size, std::int64_t total_size) {
  if (chunk_size <= 0) return 0;
  std::int64_t sum = 0;
  const auto bits = static_cast<std::int64_t>(bitmap.size()) * 8;
  for (std::int64_t i = 0; i < bits; ++i) {
    if (!BitIsSet(bitmap, i)) continue;
    std::int64_t start = i * chunk_size;
    if (start >= total_size) continue;
    std::int64_t last = std::min((i + 1) * chunk_size - 1, total_size - 1);
    sum += last - start + 1;
  }
  return sum;
}

bool validCheckpoint(const DownloadCache& c, const std::string& url, const std::string& dest_path,
                     const std::string& expected_sha, const remoteFileInfo& probe, std::int64_t chunk_size,
                     std::int64_t chunk_count) {
  if (c.Version != 1 || c.URL != url || c.DestPath != dest_path) return false;
  if (c.TotalSize != probe.size) return false;
  if (!base::EqualFoldASCII(c.ExpectedSHA, expected_sha)) return false;
  // With another chunk size the same bit would stand for a different byte range.
  if (c.ChunkSize != chunk_size) return false;
  if (static_cast<std::int64_t>(c.Completed.size()) != (chunk_count + 7) / 8) return false;
  // With a digest the final check protects the result; otherwise the remote
  // object must be the one the ranges came from.
  if (!expected_sha.empty()) return true;
  // A saved ETag decides alone. Without one, the server must still send none, and the modification
  // time has to match.
  if (!c.ETag.empty()) return probe.etag == c.ETag;
  return probe.etag.empty() && probe.lastModified == c.RemoteMTime;
}

fs::path CheckpointStore::PathOf(std::string_view id) const { return dir_ / (std::string(id) + ".json"); }

namespace {

// Ids reach CancelDownload from callers, so only a plain file name may pick a
// checkpoint file; "../x" would name a file outside the cache folder.
bool IsPlainID(std::string_view id) {
  // The length 3 is spelled out so that the null character belongs to the set; a plain literal
  // would end before it.
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

base::Status CheckpointStore::saveCache(std::string_view id, const DownloadCache& cache) const {
  if (!IsPlainID(id)) return base::Err("invalid download id {}", base::Quote(id));
  std::string data = EncodeCache(cache);
  if (auto st = base::MakeDirs(dir_, 0755); !st) return st;
  const fs::path target = PathOf(id);
  // The temporary file sits in the target's own folder, so the rename stays on one file system and
  // replaces the old checkpoint in one step. deleteCache finds leftovers by this name pattern.
  std::string tmpl = target.string() + ".XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemps fills in the X characters in place, hence the writable buffer with its own
  // terminator; 4 is the length of ".tmp".
  int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return base::Err(base::ErrnoError("create checkpoint temporary file", errno));
  const std::string tmp(name.data());
  auto fail = [&](std::string_view what) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Err(base::ErrnoError(what, e));
  };
  ::fchmod(fd, 0644);
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write checkpoint");
    }
    // A write may take only part of the data; the loop goes on with the rest.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the rename, so that the final name does not come to point at
  // contents still unwritten after a crash.
  if (::fsync(fd) != 0) return fail("flush checkpoint");
  int c = ::close(fd);
  // Cleared before the check so that fail does not close the descriptor a second time.
  fd = -1;
  if (c != 0) return fail("close checkpoint");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename checkpoint");
  return base::Ok();
}

// An absent file or an unusable id is a normal, empty answer; an error means that a checkpoint
// exists but could not be read or decoded.
base::Result<std::optional<DownloadCache>> CheckpointStore::loadCache(std::string_view id) const {
  if (!IsPlainID(id)) return std::optional<DownloadCache>();
  const fs::path p = PathOf(id);
  std::error_code ec;
  // If the existence check itself fails, the read below goes ahead and reports the reason.
  if (!fs::exists(p, ec) && !ec) return std::optional<DownloadCache>();
  auto text = base::ReadFile(p);
  if (!text) return base::Err(text.error());
  auto cache = DecodeCache(*text);
  if (!cache) return base::Err(cache.error());
  return std::optional<DownloadCache>(std::move(*cache));
}

base::Status CheckpointStore::deleteCache(std::string_view id) const {
  if (!IsPlainID(id)) {
    return base::Err(base::Error(fmt::format("invalid download id {}", base::Quote(id)), std::string(kNotFoundCode)));
  }
  // Holds the first failure while the sweep still runs, so leftovers go even when the checkpoint
  // itself is already missing.
  base::Status first = base::Ok();
  const fs::path p = PathOf(id);
  if (::unlink(p.c_str()) != 0) {
    int e = errno;
    first = base::Err(base::ErrnoError("remove " + p.string(), e).WithCode(e == ENOENT ? std::string(kNotFoundCode)
                                                                                       : std::string()));
  }
  // The trailing dot keeps other ids out: sweeping "a" looks for "a.json." and passes over
  // "ab.json.". The length test below also requires something between prefix and suffix.
  const std::string prefix = p.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > prefix.size() + 4 && base::HasPrefix(name, prefix) && base::HasSuffix(name, ".tmp")) {
      std::error_code rm;
      fs::remove(it->path(), rm);
      if (rm && first) first = base::Err("remove {}: {}", it->path().string(), rm.message());
    }
  }
  return first;
}

}  // namespace brindell::downloader
