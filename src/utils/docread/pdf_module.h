// The PDF reading over poppler, as the reader program (pdf_reader_main.cpp)
// uses it: poppler and the libraries it needs (NSS, fonts, image codecs:
// some fifteen shared objects) live only in that program, never in the
// main one.
#pragma once

#include <string>
#include <string_view>

namespace brindell::utils::docread {

struct PdfModule {
  // A document read from a file or from bytes, null when poppler cannot
  // read it, with poppler's last message in *why ("" if it gave none).
  void* (*open_file)(const std::string& path, std::string* why);
  void* (*open_bytes)(std::string_view data, std::string* why);
  void (*close)(void* doc);
  bool (*locked)(const void* doc);
  int (*pages)(const void* doc);
  // The text of page index (0-based) in reading order as poppler lays it
  // out, in UTF-8; false when the page cannot be made.
  bool (*page_text)(const void* doc, int index, std::string* out);
};

}  // namespace brindell::utils::docread
