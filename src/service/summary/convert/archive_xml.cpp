#include "service/summary/convert/archive_xml.h"

#include "base/text/text.h"
#include "config/paths.h"

#include <expat.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace brindell::service::summary {

namespace {

std::string_view xmlLocalName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The pieces handed to a sink, and the most bytes one feed of the parser or
// the inflater takes (their lengths are ints).
constexpr std::size_t kArchivePiece = 64u << 10;
constexpr std::size_t kParsePiece = 1u << 20;
// A buffer past kDoublingBytes takes the room of its cap at once when that
// is no more than kMostReservedBytes.
constexpr std::size_t kDoublingBytes = 1u << 20;
constexpr std::size_t kMostReservedBytes = 64u << 20;

// Little-endian fields of the archive's records.
std::uint64_t zipField(std::string_view data, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
  return v;
}

bool zipSignature(std::string_view data, std::size_t at, std::uint32_t signature) {
  return at <= data.size() && data.size() - at >= 4 && zipField(data, at, 4) == signature;
}

constexpr std::uint32_t kZipEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZipDirectorySignature = 0x02014b50;
constexpr std::uint32_t kZipLocalSignature = 0x04034b50;
constexpr std::size_t kZipEndBytes = 22;
constexpr std::size_t kZipDirectoryBytes = 46;
constexpr std::size_t kZipLocalBytes = 30;

// Where the central directory lies.
struct zipDirectory {
  std::uint64_t offset = 0, size = 0;
};

base::Result<zipDirectory> zipFindDirectory(std::string_view data) {
  if (data.size() < kZipEndBytes) return base::Err("zip: not a ZIP archive");
  // The end record is the last thing in the archive but for its comment.
  const std::size_t last = data.size() - kZipEndBytes;
  const std::size_t first = last > 0xffff ? last - 0xffff : 0;
  std::size_t end = last + 1;
  for (std::size_t at = last + 1; at-- > first;) {
    if (zipSignature(data, at, kZipEndSignature) && at + kZipEndBytes + zipField(data, at + 20, 2) <= data.size()) {
      end = at;
      break;
    }
  }
  if (end > last) return base::Err("zip: not a ZIP archive");
  zipDirectory dir{zipField(data, end + 16, 4), zipField(data, end + 12, 4)};
  if (dir.offset == 0xffffffff || dir.size == 0xffffffff) {
    // ZIP64: the locator just before the end record points at the larger record.
    if (end < 20 || !zipSignature(data, end - 20, kZip64LocatorSignature)) return base::Err("zip: bad ZIP64 end record");
    const std::uint64_t at = zipField(data, end - 20 + 8, 8);
    if (at > data.size() || data.size() - at < 56 || !zipSignature(data, at, kZip64EndSignature)) {
      return base::Err("zip: bad ZIP64 end record");
    }
    dir = {zipField(data, at + 48, 8), zipField(data, at + 40, 8)};
  }
  if (dir.offset > data.size() || dir.size > data.size() - dir.offset) {
    return base::Err("zip: the central directory lies outside the archive");
  }
  return dir;
}

}  // namespace

base::Result<documentArchive> documentArchive::Open(std::string_view data,
                                                    const std::function<bool(std::string_view name)>& wanted) {
  base::Result<zipDirectory> dir = zipFindDirectory(data);
  if (!dir) return tl::unexpected(dir.error());
  documentArchive zip;
  zip.data_ = data;
  // The records are read to the directory's end: some writers count past
  // 65,535 entries in the end record's 16 bits without ZIP64.
  std::size_t at = dir->offset;
  const std::size_t end = dir->offset + dir->size;
  for (std::uint64_t i = 0; at < end; ++i) {
    if (end - at < kZipDirectoryBytes || !zipSignature(data, at, kZipDirectorySignature)) {
      return base::Err("zip: bad central directory record {}", i + 1);
    }
    const std::size_t name_bytes = zipField(data, at + 28, 2);
    const std::size_t extra_bytes = zipField(data, at + 30, 2);
    const std::size_t record = kZipDirectoryBytes + name_bytes + extra_bytes + zipField(data, at + 32, 2);
    if (end - at < record) return base::Err("zip: bad central directory record {}", i + 1);
    Entry e;
    e.flags = static_cast<std::uint16_t>(zipField(data, at + 8, 2));
    e.method = static_cast<std::uint16_t>(zipField(data, at + 10, 2));
    std::uint64_t unpacked = zipField(data, at + 24, 4);
    e.packed = zipField(data, at + 20, 4);
    e.header = zipField(data, at + 42, 4);
    // A ZIP64 field holds, in this order, each of the three that reads all ones.
    for (std::size_t x = at + kZipDirectoryBytes + name_bytes, x_end = x + extra_bytes; x_end - x >= 4;) {
      const std::uint64_t id = zipField(data, x, 2);
      const std::size_t bytes = zipField(data, x + 2, 2);
      if (x_end - x - 4 < bytes) break;
      if (id == 1) {
        std::size_t f = x + 4;
        for (std::uint64_t* v : {&unpacked, &e.packed, &e.header}) {
          if (*v != 0xffffffff) continue;
          if (f + 8 > x + 4 + bytes) break;
          *v = zipField(data, f, 8);
          f += 8;
        }
      }
      x += 4 + bytes;
    }
    const std::string_view raw_name = data.substr(at + kZipDirectoryBytes, name_bytes);
    // Folders end in a slash; an entry written on Unix says its file type.
    const std::uint64_t mode = zipField(data, at + 38, 4) >> 16;
    const bool unix_host = zipField(data, at + 5, 1) == 3;
    at += record;
    if (raw_name.empty() || raw_name.back() == '/' || (unix_host && (mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG)) {
      continue;
    }
    std::string name = config::CleanPath(raw_name);
    if (wanted && !wanted(name)) continue;
    auto [it, added] = zip.entries_.try_emplace(std::move(name), e);
    // Of two entries of one name the one further into the archive wins.
    if (!added && it->second.header < e.header) it->second = e;
  }
  return zip;
}

base::Result<bool> documentArchive::Read(const std::string& name, std::size_t cap,
                                         const std::function<base::Status(std::string_view piece)>& sink) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return base::Err("zip: {} not found", name);
  const Entry& e = it->second;
  // The content starts after the local header's own name and extra field;
  // a content cut short by the archive's end reads up to there.
  if (e.header > data_.size() || data_.size() - e.header < kZipLocalBytes ||
      !zipSignature(data_, e.header, kZipLocalSignature)) {
    return false;
  }
  const std::uint64_t start = e.header + kZipLocalBytes + zipField(data_, e.header + 26, 2) + zipField(data_, e.header + 28, 2);
  if (start > data_.size()) return false;
  std::string_view packed = data_.substr(start, std::min<std::uint64_t>(e.packed, data_.size() - start));
  if ((e.flags & 1u) != 0) return false;  // encrypted

  std::size_t given = 0;
  if (e.method == 0) {
    while (!packed.empty() && given < cap) {
      const std::size_t n = std::min({packed.size(), kArchivePiece, cap - given});
      if (base::Status fed = sink(packed.substr(0, n)); !fed) return tl::unexpected(fed.error());
      packed.remove_prefix(n);
      given += n;
    }
    return !packed.empty();
  }
  if (e.method != Z_DEFLATED) return false;

  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return base::Err("zip: {}: the inflater cannot be made", name);
  std::unique_ptr<z_stream, decltype(&inflateEnd)> owned(&z, &inflateEnd);
  char out[kArchivePiece];
  while (true) {
    if (z.avail_in == 0 && !packed.empty()) {
      const std::size_t n = std::min<std::size_t>(packed.size(), UINT_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
      z.avail_in = static_cast<uInt>(n);
      packed.remove_prefix(n);
    }
    // Past the cap one byte more is asked for: whether there is one tells a cut entry.
    const std::size_t room = given < cap ? std::min(sizeof out, cap - given) : 1;
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t n = room - z.avail_out;
    if (n > 0 && given >= cap) return true;
    if (n > 0) {
      if (base::Status fed = sink(std::string_view(out, n)); !fed) return tl::unexpected(fed.error());
      given += n;
    }
    if (rc == Z_STREAM_END) return false;
    // A broken or truncated stream ends the entry where it broke.
    if (rc != Z_OK || (n == 0 && z.avail_in == 0 && packed.empty())) return false;
  }
}

void xmlTokenReader::ParserFree::operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }

xmlTokenReader::xmlTokenReader() = default;
xmlTokenReader::~xmlTokenReader() = default;

base::Status xmlTokenReader::Read(std::string_view xml, bool cut) {
  if (base::Status begun = Begin(); !begun) return begun;
  if (base::Status fed = Feed(xml); !fed) return fed;
  return Finish(cut);
}

base::Status xmlTokenReader::Begin() {
  parser_.reset(XML_ParserCreate("UTF-8"));
  text_.clear();
  error_.clear();
  if (!parser_) return base::Err("xml parser cannot be created");
  XML_SetUserData(parser_.get(), this);
  XML_SetXmlDeclHandler(parser_.get(), [](void* self, const XML_Char*, const XML_Char* encoding, int) {
    auto* r = static_cast<xmlTokenReader*>(self);
    if (encoding != nullptr && !base::EqualFoldASCII(encoding, "UTF-8")) {
      r->error_ = fmt::format("xml: encoding {} declared but only UTF-8 is read", base::Quote(encoding));
      XML_StopParser(r->parser_.get(), XML_FALSE);
    }
  });
  XML_SetElementHandler(
      parser_.get(),
      [](void* self, const XML_Char* name, const XML_Char** atts) {
        auto* r = static_cast<xmlTokenReader*>(self);
        r->Flush();
        Attrs attrs;
        for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
          attrs.emplace_back(xmlLocalName(atts[i]), atts[i + 1]);
        }
        if (r->on_start) r->on_start(r->local_names ? xmlLocalName(name) : std::string_view(name), attrs);
      },
      [](void* self, const XML_Char* name) {
        auto* r = static_cast<xmlTokenReader*>(self);
        r->Flush();
        if (r->on_end) r->on_end(r->local_names ? xmlLocalName(name) : std::string_view(name));
      });
  XML_SetCharacterDataHandler(parser_.get(), [](void* self, const XML_Char* s, int len) {
    auto* r = static_cast<xmlTokenReader*>(self);
    if (!r->keep_text || r->text_.size() >= r->max_text) return;
    const std::size_t n = std::min(static_cast<std::size_t>(len), r->max_text - r->text_.size());
    // A long run takes the room of a whole bounded one at once: doubling on
    // would leave as much again behind in freed blocks, while room never
    // written takes no memory.
    if (r->text_.size() + n > r->text_.capacity() && r->text_.capacity() >= kDoublingBytes &&
        r->max_text <= kMostReservedBytes) {
      r->text_.reserve(r->max_text);
    }
    r->text_.append(s, n);
  });
  XML_SetCommentHandler(parser_.get(), [](void* self, const XML_Char*) { static_cast<xmlTokenReader*>(self)->Flush(); });
  XML_SetProcessingInstructionHandler(
      parser_.get(), [](void* self, const XML_Char*, const XML_Char*) { static_cast<xmlTokenReader*>(self)->Flush(); });
  return base::Ok();
}

base::Status xmlTokenReader::Feed(std::string_view piece) {
  do {
    const std::size_t n = std::min(kParsePiece, piece.size());
    if (base::Status parsed = Parse(piece.data(), n, false); !parsed) return parsed;
    piece.remove_prefix(n);
  } while (!piece.empty());
  return base::Ok();
}

base::Status xmlTokenReader::Finish(bool cut) {
  if (!cut) {
    if (base::Status parsed = Parse(nullptr, 0, true); !parsed) return parsed;
  }
  Flush();
  parser_.reset();
  return base::Ok();
}

base::Status xmlTokenReader::Parse(const char* bytes, std::size_t size, bool last) {
  if (!parser_) return base::Err("xml: no document begun");
  if (XML_Parse(parser_.get(), bytes, static_cast<int>(size), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) {
    return base::Ok();
  }
  if (!error_.empty()) return base::Err("{}", error_);
  return base::Err("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser_.get()),
                   XML_ErrorString(XML_GetErrorCode(parser_.get())));
}

void xmlTokenReader::Flush() {
  if (text_.empty()) return;
  if (on_text) on_text(text_);
  text_.clear();
}

std::string_view xmlAttr(const xmlTokenReader::Attrs& attrs, std::string_view name) {
  for (const auto& [k, v] : attrs) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace brindell::service::summary
