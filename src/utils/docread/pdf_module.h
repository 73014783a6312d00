// The PDF module's interface: poppler and the libraries it needs (NSS,
// fonts, image codecs: some fifteen shared objects) are loaded with it only
// when a document is first read, not on every start of the program. Built
// beside the program as libbrindell-pdf.so; pdf.cpp loads it and is its
// only user.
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

inline constexpr const char* kPdfModuleFile = "libbrindell-pdf.so";
inline constexpr const char* kPdfModuleEntry = "brindell_pdf_module";
using PdfModuleEntry = const PdfModule* (*)();

}  // namespace brindell::utils::docread
