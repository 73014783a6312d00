// The readers the e-book and office converters share: a ZIP archive held in
// memory read into its entries within a byte budget, and an XML token reader
// by local names.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct XML_ParserStruct;

namespace brindell::service::summary {

// An archive entry held in memory, up to its cap.
struct ebookZipEntry {
  std::string name;  // cleaned
  std::string data;
  bool cut = false;  // the entry holds more than data
};

// The archive's regular entries by cleaned name (a later one of the same name
// wins) that wanted accepts (every one without it), each read up to entry_cap
// bytes and all together up to total_cap; reading stops silently at a cap.
// Errors read "zip: ...".
base::Result<std::map<std::string, ebookZipEntry>> readDocumentArchive(
    std::string_view data, std::size_t entry_cap, std::size_t total_cap,
    const std::function<bool(std::string_view name)>& wanted = nullptr);

// An XML document read as tokens by local names, in UTF-8 only: a declared
// encoding other than UTF-8 fails, as this reader converts no character set.
// Character data arrives whole between two pieces of markup, and only while
// keep_text is true (handlers may change it).
class xmlTokenReader {
 public:
  using Attrs = std::vector<std::pair<std::string_view, std::string_view>>;
  std::function<void(std::string_view name, const Attrs& attrs)> on_start;
  std::function<void(std::string_view name)> on_end;
  std::function<void(std::string_view text)> on_text;
  bool keep_text = true;

  // cut: xml is the start of a longer document; its unfinished end is no error.
  base::Status Read(std::string_view xml, bool cut = false);

 private:
  void Flush();

  XML_ParserStruct* parser_ = nullptr;
  std::string text_;
  std::string error_;
};

// An attribute's value by local name; empty without it.
std::string_view xmlAttr(const xmlTokenReader::Attrs& attrs, std::string_view name);

}  // namespace brindell::service::summary
