/*
 * Reads and writes form bodies. On the reading side one buffer feeds everything: Fill appends to
 * it, Line takes header lines from it and ReadPart takes part content up to the next delimiter,
 * all moving the same read position. NextPart ties them together, so it and the reads of the
 * current part must alternate on one thread of control. ParseMultipartForm loops over the parts,
 * keeps fields and small files in memory and spills the rest to disk. The writer builds the same
 * format, and can leave a file part open so that its content bypasses memory.
 */
#include "net/http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/crypto.h"
#include "base/text/text.h"

namespace brindell::net {

using base::Error;
using base::Result;
using base::Status;

namespace {

// Both the step by which Fill grows the buffer and the size of the copy buffer for files.
constexpr std::size_t kReadChunk = 64 * 1024;

Error MultipartError(std::string_view what) { return Error(fmt::format("multipart: {}", what)); }

// Removes a temporary file of a form that failed; "" is no file.
void RemoveQuietly(const std::filesystem::path& p) {
  // The error_code overload does not throw, so a failed removal cannot displace the error being
  // returned.
  std::error_code ec;
  if (!p.empty()) std::filesystem::remove(p, ec);
}

}  // namespace

// Splits at ';' and '=' by hand, because a quoted value may itself contain ';'. For a/b; x="1;2"
// the quoted branch yields 1;2 and goes on after the closing quote.
Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  std::size_t semi = value.find(';');
  mt.type = base::ToLowerASCII(base::TrimSpace(value.substr(0, semi)));
  if (mt.type.empty() || mt.type.find('/') == std::string::npos) return base::Err("mime: no media type");
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
  while (!rest.empty()) {
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      // A trailing ';' or blank is tolerated; other text without '=' is an error.
      if (base::TrimSpace(rest).empty()) break;
      return base::Err("mime: invalid media parameter");
    }
    std::string key = base::ToLowerASCII(base::TrimSpace(rest.substr(0, eq)));
    rest = rest.substr(eq + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so \" adds a quote without ending the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val += rest[i];
      }
      if (i >= rest.size()) return base::Err("mime: invalid media parameter");
      rest = rest.substr(i + 1);
      // Whatever stands between the closing quote and the next ';' is dropped.
      std::size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    } else {
      std::size_t next = rest.find(';');
      val = std::string(base::TrimSpace(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    if (key.empty()) return base::Err("mime: invalid media parameter");
    // A repeated parameter replaces the earlier one.
    mt.params[key] = val;
  }
  return mt;
}

// Keeps a reference to body, which must therefore outlive the reader.
MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : body_(body), dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary) {}

Result<std::unique_ptr<MultipartReader>> MultipartReader::FromRequest(Request& r) {
  auto mt = ParseMediaType(r.header.Get("Content-Type"));
  if (!mt || mt->type != "multipart/form-data") return base::Err("request Content-Type isn't multipart/form-data");
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) return base::Err("no multipart boundary param in Content-Type");
  return std::make_unique<MultipartReader>(r.Body(), b->second);
}

// Drops the consumed bytes, then appends up to one chunk; a read of 0 bytes marks the end.
// Everything before pos_ goes away, so offsets into buf_ taken earlier are stale after this call.
// A failed read leaves the unread bytes as they were.
Status MultipartReader::Fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = body_.Read(buf_.data() + old, kReadChunk);
  if (!n) {
    buf_.resize(old);
    return tl::unexpected(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  peak_ = std::max(peak_, buf_.capacity());
  return {};
}

// Returns the next line without its line end, or nullopt when the body ends before a '\n'. The
// length check runs only when the buffer holds no line end, which stops an endless line from
// growing the buffer.
Result<std::optional<std::string>> MultipartReader::Line() {
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      // Accepts a bare '\n' as well as "\r\n": for "a\r\n" at position 0, nl is 2 and end becomes
      // 1.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = nl + 1;
      return line;
    }
    if (buf_.size() - pos_ > 16384) return tl::unexpected(MultipartError("header line too long"));
    if (eof_) return std::optional<std::string>();
    if (auto s = Fill(); !s) return tl::unexpected(s.error());
  }
}

// Finds the next boundary, reads the part's headers and stops right before its content. The first
// call looks for the boundary line by line; later calls start just behind a delimiter that
// ReadPart has consumed.
Result<MultipartPart*> MultipartReader::NextPart() {
  if (finished_) return nullptr;
  if (!started_) {
    // Skip any preamble up to the first boundary line.
    for (;;) {
      auto line = Line();
      if (!line) return tl::unexpected(line.error());
      if (!*line) return tl::unexpected(MultipartError("NextPart: EOF"));
      std::string_view l = base::TrimSpace(**line);
      if (l == dash_boundary_) break;
      // A closing boundary first means a valid form without parts.
      if (l == dash_boundary_ + "--") {
        finished_ = true;
        return nullptr;
      }
    }
    started_ = true;
  } else {
    // Skip what is left of the current part, then look past its delimiter.
    char sink[16384];
    // The sink has a nonzero size, so a 0 from ReadPart can only mean that the delimiter was
    // reached and part_done_ is set.
    while (!part_done_) {
      auto n = ReadPart(sink, sizeof sink);
      if (!n) return tl::unexpected(n.error());
    }
    // Telling the closing "--" from a line end takes two bytes, which may not have arrived yet.
    while (buf_.size() - pos_ < 2 && !eof_) {
      if (auto s = Fill(); !s) return tl::unexpected(s.error());
    }
    if (buf_.compare(pos_, 2, "--") == 0) {
      finished_ = true;
      return nullptr;
    }
    auto rest = Line();  // the end of the boundary line (transport padding allowed)
    if (!rest) return tl::unexpected(rest.error());
    if (!*rest || !base::TrimSpace(**rest).empty()) return tl::unexpected(MultipartError("malformed boundary line"));
  }
  part_ = std::make_unique<MultipartPart>();
  part_->reader_ = this;
  std::size_t header_bytes = 0;
  for (;;) {
    auto line = Line();
    if (!line) return tl::unexpected(line.error());
    if (!*line) return tl::unexpected(MultipartError("unexpected EOF in part headers"));
    if ((*line)->empty()) break;
    // Each line is short, but their number is the sender's to choose.
    header_bytes += (*line)->size() + 2;
    if (header_bytes > kMaxPartHeaderBytes) return tl::unexpected(MultipartError("part headers too large"));
    std::size_t colon = (*line)->find(':');
    if (colon == std::string::npos) return tl::unexpected(MultipartError("malformed MIME header line"));
    part_->header.Add(std::string(base::TrimSpace(std::string_view(**line).substr(0, colon))),
                      std::string(base::TrimSpace(std::string_view(**line).substr(colon + 1))));
  }
  part_->content_type = part_->header.Get("Content-Type");
  if (auto cd = ParseMediaType(std::string("x/") + part_->header.Get("Content-Disposition")); cd) {
    // The disposition has no "/" of its own; the prefix lets the media-type parser read it.
    if (cd->type == "x/form-data") part_->name = cd->params["name"];
    // Taken whatever the disposition type is, unlike the name. A missing parameter gives "", as
    // the map lookup creates an empty entry.
    part_->filename = cd->params["filename"];
  }
  part_done_ = false;
  return part_.get();
}

// Copies out at most n content bytes, and 0 once the part has ended. One call may return fewer
// than n with more to come, so callers loop until 0. The search starts over from pos_ after each
// Fill, because Fill moves the data.
Result<std::size_t> MultipartReader::ReadPart(char* out, std::size_t n) {
  if (part_done_ || n == 0) return 0;
  for (;;) {
    std::size_t avail = buf_.size() - pos_;
    // A delimiter counts only when "--" or (padding and) a line end follows it.
    std::size_t at = pos_;
    bool need_more = false;
    for (;;) {
      at = buf_.find(delimiter_, at);
      if (at == std::string::npos) break;
      std::size_t i = at + delimiter_.size();
      if (buf_.size() - i >= 2 && buf_.compare(i, 2, "--") == 0) break;
      while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
      if (buf_.size() - i >= 2 && buf_.compare(i, 2, "\r\n") == 0) break;
      // The delimiter text is there but the two bytes that decide are not. It is neither accepted
      // nor handed out as content until Fill brings more.
      if (buf_.size() - i < 2 && !eof_) {
        need_more = true;
        break;
      }
      // Content that merely looks like a delimiter: with boundary b, "\r\n--bc" is data, so the
      // search goes on one byte later.
      ++at;
    }
    if (at != std::string::npos && !need_more) {
      std::size_t k = std::min(n, at - pos_);
      // The delimiter is at the read position, so the content is used up. pos_ moves behind the
      // delimiter, where NextPart expects it.
      if (k == 0) {
        pos_ = at + delimiter_.size();
        part_done_ = true;
        return 0;
      }
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // Bytes that cannot be the start of a delimiter are safe to hand out.
    std::size_t safe = need_more ? at - pos_ : (avail > delimiter_.size() ? avail - delimiter_.size() : 0);
    if (safe > 0) {
      std::size_t k = std::min(n, safe);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // A body that ends without a delimiter is an error, so a cut-off upload is not taken for a
    // complete file.
    if (eof_) return tl::unexpected(MultipartError("NextPart: EOF"));
    if (auto s = Fill(); !s) return tl::unexpected(s.error());
  }
}

Result<std::size_t> MultipartPart::Read(char* buf, std::size_t n) { return reader_->ReadPart(buf, n); }

// An empty path means the content is in data, which holds for empty files too. Otherwise the file
// is read anew on each call, so it must still exist, that is, the form must not have been
// destroyed.
Result<std::string> FormFile::Content() const {
  if (path.empty()) return data;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err("open {}: cannot read", path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Moving a form into a new one empties this list, so the files are removed by the form that ends
// up holding them.
MultipartForm::~MultipartForm() {
  for (const FormFile& f : files) {
    if (!f.path.empty()) {
      std::error_code ec;
      std::filesystem::remove(f.path, ec);
    }
  }
}

// The first file of that field wins. The pointer leads into files and is invalid once that vector
// changes or the form goes away.
const FormFile* MultipartForm::File(std::string_view field) const {
  for (const FormFile& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// Once a file is in the form, the form's destructor removes it on any early return. The file being
// read is not in there yet, so the error paths below close and remove it themselves.
Result<MultipartForm> ParseMultipartForm(Request& r, const FormLimits& limits) {
  auto reader = MultipartReader::FromRequest(r);
  if (!reader) return tl::unexpected(reader.error());
  MultipartForm form;
  std::vector<char> buf(kReadChunk);
  // What the form may still keep in memory, over all its parts: per-part
  // limits alone would let many parts add up without bound.
  std::uint64_t memory_left = limits.memory_threshold;
  std::uint64_t fields_left = limits.max_total_field_bytes;
  for (;;) {
    auto part = (*reader)->NextPart();
    if (!part) return tl::unexpected(part.error());
    if (*part == nullptr) return form;
    MultipartPart& p = **part;
    // A part with filename="" counts as a plain field, too.
    if (p.filename.empty()) {
      auto v = ReadAll(p, limits.max_field_bytes);
      if (!v) return tl::unexpected(v.error());
      // Compared before subtracting, so the unsigned budget cannot wrap around.
      if (v->size() > fields_left) {
        return tl::unexpected(Error("multipart: form fields too large", std::string(kBodyTooLargeCode)));
      }
      fields_left -= v->size();
      form.values.emplace_back(p.name, std::move(*v));
      continue;
    }
    FormFile f;
    f.field = p.name;
    f.filename = p.filename;
    f.content_type = p.content_type;
    int fd = -1;
    for (;;) {
      auto n = p.Read(buf.data(), buf.size());
      if (!n) {
        if (fd >= 0) ::close(fd);
        RemoveQuietly(f.path);
        return tl::unexpected(n.error());
      }
      if (*n == 0) break;
      f.size += *n;
      // Checked before the chunk is stored, so the bytes over the limit reach neither memory nor
      // disk.
      if (f.size > limits.max_file_bytes) {
        if (fd >= 0) ::close(fd);
        RemoveQuietly(f.path);
        return tl::unexpected(Error(fmt::format("multipart: file {} is too large", base::Quote(f.filename)),
                                    std::string(kBodyTooLargeCode)));
      }
      // Moves the file to disk once it would exceed the remaining memory: with 100 bytes left, 80
      // held and 30 arriving, the 80 are written out first and the 30 follow below. From then on
      // fd is open and chunks bypass data.
      if (fd < 0 && f.data.size() + *n > memory_left) {
        auto dir = limits.temp_dir.empty() ? std::filesystem::temp_directory_path() : limits.temp_dir;
        f.path = dir / ("multipart-" + base::NewUUID());
        // O_EXCL refuses a path that already exists, and 0600 keeps other accounts from reading
        // the upload. When this fails no file was created, so there is nothing to remove.
        fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return tl::unexpected(base::ErrnoError("multipart: create temporary file", errno));
        if (::write(fd, f.data.data(), f.data.size()) != static_cast<ssize_t>(f.data.size())) {
          // Saved first, since close may change errno.
          int err = errno;
          ::close(fd);
          RemoveQuietly(f.path);
          return tl::unexpected(base::ErrnoError("multipart: write temporary file", err));
        }
        f.data.clear();
        f.data.shrink_to_fit();
      }
      if (fd >= 0) {
        if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) {
          int err = errno;
          ::close(fd);
          RemoveQuietly(f.path);
          return tl::unexpected(base::ErrnoError("multipart: write temporary file", err));
        }
      } else {
        f.data.append(buf.data(), *n);
      }
    }
    if (fd >= 0) ::close(fd);
    // A spilled file has empty data and costs nothing here, so a later small file can still stay
    // in memory.
    memory_left -= f.data.size();
    form.files.push_back(std::move(f));
  }
}

Result<Values> ParseURLEncodedForm(Request& r, std::size_t limit) {
  auto body = r.ReadBody(limit);
  if (!body) return tl::unexpected(body.error());
  return ParseQuery(*body);
}

namespace {

// A quoted-string value of a Content-Disposition parameter. Line breaks and
// quotes are percent-encoded as browsers do, so a name never ends the header.
std::string QuoteDispositionValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

MultipartWriter::MultipartWriter() : boundary_(base::HexEncode(base::RandomBytes(15))) {}

// Supplies the line end that must precede the next boundary. AddField and AddFile write theirs at
// once, so this concerns only parts from BeginFile.
void MultipartWriter::EndOpenFile() {
  if (file_open_) body_ += "\r\n";
  file_open_ = false;
}

void MultipartWriter::BeginFile(std::string_view field, std::string_view filename, std::string_view content_type) {
  EndOpenFile();
  std::string type(content_type);
  // A line break in the type would end the header line and let the rest pass as another header.
  std::erase_if(type, [](char c) { return c == '\r' || c == '\n'; });
  body_ +=
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                  boundary_, QuoteDispositionValue(field), QuoteDispositionValue(filename), type);
  file_open_ = true;
}

// Leaves file_open_ set: after BeginFile, Take and the caller's own bytes, Finish returns "\r\n",
// then the closing boundary.
std::string MultipartWriter::Take() { return std::exchange(body_, std::string()); }

void MultipartWriter::AddField(std::string_view name, std::string_view value) {
  EndOpenFile();
  body_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary_,
                       QuoteDispositionValue(name));
  // The value goes in unescaped, so it must not contain the delimiter.
  body_.append(value);
  body_ += "\r\n";
}

void MultipartWriter::AddFile(std::string_view field, std::string_view filename, std::string_view content_type,
                              std::string_view data) {
  EndOpenFile();
  std::string type(content_type);
  std::erase_if(type, [](char c) { return c == '\r' || c == '\n'; });
  body_ +=
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                  boundary_, QuoteDispositionValue(field), QuoteDispositionValue(filename), type);
  body_.append(data);
  body_ += "\r\n";
}

std::string MultipartWriter::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

// Without any part this gives just the closing boundary, which NextPart reads as an empty form.
std::string MultipartWriter::Finish() {
  EndOpenFile();
  body_ += "--" + boundary_ + "--\r\n";
  return std::exchange(body_, std::string());
}

}  // namespace brindell::net
