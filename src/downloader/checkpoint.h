// The checkpoint of a segmented download: which fixed-size ranges of the
// partial file are on disk, and which remote object they came from. Stored
// as "<id>.json" in the downloader's cache folder, always replaced whole.
#pragma once

#include "base/error/error.h"
#include "base/text/time.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::downloader {

struct remoteFileInfo;

struct DownloadCache {
  int Version = 1;
  std::string URL;
  std::string DestPath;
  // Bytes of the ranges marked complete since the checkpoint was created.
  std::int64_t Downloaded = 0;
  std::int64_t TotalSize = 0;
  std::string ExpectedSHA;
  // When the checkpoint was created or last changed.
  base::Time LastModified;
  std::string Status = "downloading";
  std::string ETag;
  // The server's Last-Modified when the checkpoint was created.
  std::string RemoteMTime;
  std::int64_t ChunkSize = 0;
  // The completion bitmap: bit (i mod 8) of byte (i div 8) marks range i.
  std::string Completed;
};

// The two-space JSON form with keys in their fixed order.
std::string EncodeCache(const DownloadCache& cache);
base::Result<DownloadCache> DecodeCache(std::string_view json);

std::int64_t ChunkCount(std::int64_t total_size, std::int64_t chunk_size);
bool BitIsSet(const std::string& bitmap, std::int64_t i);
void SetBit(std::string& bitmap, std::int64_t i, bool on);
// Bytes covered by the set bits, the last range counted with its true length.
std::int64_t completedSize(const std::string& bitmap, std::int64_t chunk_size, std::int64_t total_size);

// True iff cache may be resumed for this request and probe answer (the
// partial file's length is checked by the caller).
bool validCheckpoint(const DownloadCache& cache, const std::string& url, const std::string& dest_path,
                     const std::string& expected_sha, const remoteFileInfo& probe, std::int64_t chunk_size,
                     std::int64_t chunk_count);

// The checkpoint files of one cache folder, keyed by download id.
class CheckpointStore {
 public:
  explicit CheckpointStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path PathOf(std::string_view id) const;
  // Writes a temporary "<id>.json.<random>.tmp", flushes it and renames it over.
  base::Status saveCache(std::string_view id, const DownloadCache& cache) const;
  // Nothing (and no error) when there is no checkpoint.
  base::Result<std::optional<DownloadCache>> loadCache(std::string_view id) const;
  // Removes the checkpoint and its leftover temporary files; the error is the
  // first removal's, "does not exist" included (code "not_found").
  base::Status deleteCache(std::string_view id) const;

 private:
  std::filesystem::path dir_;
};

inline constexpr std::string_view kNotFoundCode = "not_found";

}  // namespace brindell::downloader
