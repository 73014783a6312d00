// The readers the e-book and office converters share: a ZIP archive held in
// memory, read part by part as it inflates within a byte budget, and an XML
// token reader by local names that takes a document whole or in pieces.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct XML_ParserStruct;

namespace brindell::service::summary {

// A ZIP archive held in memory whose entries are found by name and inflated
// piece by piece as they are read, so that a reader going through its parts
// in an order of its own (the XLSX road) holds none of them whole. Stored
// and Deflate entries are read; an entry in any other method, or encrypted,
// reads as empty.
class documentArchive {
 public:
  // The archive's directory of regular entries by cleaned name (a later one
  // of the same name wins) that wanted accepts (every one without it).
  // data must outlive the archive. Errors read "zip: ...".
  static base::Result<documentArchive> Open(std::string_view data,
                                            const std::function<bool(std::string_view name)>& wanted = nullptr);

  // True iff the directory holds an entry of this cleaned name.
  bool Has(const std::string& name) const { return entries_.count(name) != 0; }
  // Calls fn with the cleaned name of every entry, in byte order.
  void ForEachName(const std::function<void(const std::string& name)>& fn) const {
    for (const auto& entry : entries_) fn(entry.first);
  }

  // Hands the content of entry name to sink in order, in pieces of at most
  // 64 KiB and at most cap bytes in all; an entry that cannot be inflated
  // ends where it breaks. Returns whether the entry holds more than cap. An
  // error of sink stops the read and is returned as it is.
  base::Result<bool> Read(const std::string& name, std::size_t cap,
                          const std::function<base::Status(std::string_view piece)>& sink) const;

 private:
  struct Entry {
    std::uint64_t header = 0;  // the local header's offset
    std::uint64_t packed = 0;  // the compressed size
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
  };

  std::string_view data_;
  std::map<std::string, Entry> entries_;
};

// An XML document read as tokens by local names, in UTF-8 only: a declared
// encoding other than UTF-8 fails, as this reader converts no character set.
// Character data arrives whole between two pieces of markup, and only while
// keep_text is true (handlers may change it); a run longer than max_text
// arrives as its first max_text bytes, the rest never held.
class xmlTokenReader {
 public:
  using Attrs = std::vector<std::pair<std::string_view, std::string_view>>;
  std::function<void(std::string_view name, const Attrs& attrs)> on_start;
  std::function<void(std::string_view name)> on_end;
  std::function<void(std::string_view text)> on_text;
  bool keep_text = true;
  std::size_t max_text = std::numeric_limits<std::size_t>::max();
  // false: element names arrive as written, prefix and all ("w:t").
  bool local_names = true;

  xmlTokenReader();
  ~xmlTokenReader();
  xmlTokenReader(const xmlTokenReader&) = delete;
  xmlTokenReader& operator=(const xmlTokenReader&) = delete;

  // cut: xml is the start of a longer document; its unfinished end is no error.
  base::Status Read(std::string_view xml, bool cut = false);

  // The same for a document that arrives in pieces: Begin, then Feed with
  // each piece in order while it succeeds, then Finish.
  base::Status Begin();
  base::Status Feed(std::string_view piece);
  base::Status Finish(bool cut = false);

 private:
  struct ParserFree {
    void operator()(XML_ParserStruct* parser) const;
  };

  base::Status Parse(const char* bytes, std::size_t size, bool last);
  void Flush();

  std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
  std::string text_;
  std::string error_;
};

// An attribute's value by local name; empty without it.
std::string_view xmlAttr(const xmlTokenReader::Attrs& attrs, std::string_view name);

}  // namespace brindell::service::summary
