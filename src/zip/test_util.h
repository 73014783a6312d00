// Test helper for the archive extractor and its users: zip, tar.gz and
// tar.bz2 archives made in memory.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace brindell::zip::testutil {

struct ZipItem {
  std::string name;
  std::string data;
  bool dir = false;
  int mode = 0644;
  bool symlink = false;   // data is the link target
  bool hardlink = false;  // data is the name linked to (tar only)
  bool fifo = false;      // a named pipe (tar only)
};

// An archive holding items in order: zip, or with tar_gz a gzip-compressed
// tar (bzip2-compressed with bzip2).
inline std::string MakeArchive(const std::vector<ZipItem>& items, bool tar_gz, bool bzip2 = false) {
  std::string out;
  archive* a = archive_write_new();
  if (tar_gz) {
    archive_write_set_format_pax_restricted(a);
    if (bzip2) {
      archive_write_add_filter_bzip2(a);
    } else {
      archive_write_add_filter_gzip(a);
    }
  } else {
    archive_write_set_format_zip(a);
  }
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    if (it.dir) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (it.fifo) {
      archive_entry_set_filetype(e, AE_IFIFO);
      archive_entry_set_perm(e, 0644);
    } else if (it.hardlink) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_hardlink(e, it.data.c_str());
    } else if (it.symlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, it.data.c_str());
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, it.mode);
      archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
    }
    archive_write_header(a, e);
    if (!it.dir && !it.symlink && !it.hardlink && !it.fifo) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A zip archive holding items in order.
inline std::string MakeZip(const std::vector<ZipItem>& items) { return MakeArchive(items, false); }

// A gzip-compressed tar archive holding items in order.
inline std::string MakeTarGz(const std::vector<ZipItem>& items) { return MakeArchive(items, true); }

// A bzip2-compressed tar archive holding items in order.
inline std::string MakeTarBz2(const std::vector<ZipItem>& items) { return MakeArchive(items, true, true); }

}  // namespace brindell::zip::testutil
