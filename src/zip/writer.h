// ZipWriter: builds a zip archive on disk one entry at a time, every entry
// Deflate-compressed, so that results too large to hold in memory can be
// packed and handed out as one file (the MinerU-compatible file parse packs
// its Markdown, images and uploads this way). Entry content comes from
// memory or is streamed from a file; nothing is held beyond one buffer.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"

struct archive;

namespace brindell::zip {

class ZipWriter {
 public:
  // Creates path as a new file (failing when it exists) with mode and opens
  // an archive on it.
  static base::Result<std::unique_ptr<ZipWriter>> Create(const std::string& path, mode_t mode = 0600);
  // Closes the archive when Close was not called; its error is then lost.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a regular-file entry named name ("/"-separated, UTF-8) holding data.
  base::Status AddBytes(std::string_view name, std::string_view data);
  // Adds a regular-file entry named name holding the bytes of the file at path.
  base::Status AddFile(std::string_view name, const std::string& path);
  // Writes the central directory and closes the file. The first error of
  // the archive's closing and the file's closing; later calls answer Ok.
  base::Status Close();

 private:
  ZipWriter(int fd, archive* a, std::string path) : fd_(fd), a_(a), path_(std::move(path)) {}
  base::Status Header(std::string_view name, std::int64_t size);
  base::Status Data(std::string_view data);
  base::Status ArchiveError(std::string_view what);

  int fd_ = -1;
  archive* a_ = nullptr;
  std::string path_;
};

}  // namespace brindell::zip
