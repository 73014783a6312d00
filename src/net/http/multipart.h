// Request forms: a streaming multipart/form-data reader that hands out one
// part at a time with bounded memory, a whole-form parser that spills large
// files to temporary files, URL-encoded forms, and media-type parsing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "net/http/http.h"

namespace brindell::net {

// "multipart/form-data; boundary=x" -> type (lower case) and parameters
// (names lower case, quotes removed); fails on a malformed value.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
base::Result<MediaType> ParseMediaType(std::string_view value);

// One part of a multipart body. Its body ends at the next boundary.
class MultipartPart : public BodyReader {
 public:
  Header header;
  std::string name;      // the "name" of a "form-data" disposition, else ""
  std::string filename;  // the "filename" parameter, "" for plain fields
  std::string content_type;

  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  friend class MultipartReader;
  class MultipartReader* reader_ = nullptr;
};

class MultipartReader {
 public:
  static constexpr std::size_t kMaxPartHeaderBytes = 1u << 20;
  // Reads parts from body with the given boundary.
  MultipartReader(BodyReader& body, std::string boundary);
  // A reader over r's body; fails unless r is multipart/form-data with a boundary.
  static base::Result<std::unique_ptr<MultipartReader>> FromRequest(Request& r);

  // The next part, or nullptr after the last one. The previous part's
  // unread bytes are skipped. The part stays valid until the next call.
  // Part headers above kMaxPartHeaderBytes fail.
  base::Result<MultipartPart*> NextPart();

  // The most bytes the reader ever held at once (for memory checks).
  std::size_t peak_buffered() const { return peak_; }

 private:
  friend class MultipartPart;
  base::Result<std::size_t> ReadPart(char* out, std::size_t n);
  base::Status Fill();
  base::Result<std::optional<std::string>> Line();

  BodyReader& body_;
  std::string dash_boundary_;  // "--" + boundary
  std::string delimiter_;      // "\r\n--" + boundary
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool finished_ = false;
  bool part_done_ = true;
  std::size_t peak_ = 0;
  std::unique_ptr<MultipartPart> part_;
};

struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  // Kept in memory up to the threshold, else in a temporary file at path.
  std::string data;
  std::filesystem::path path;
  // The whole content, from memory or from the file.
  base::Result<std::string> Content() const;
};

struct MultipartForm {
  Values values;
  std::vector<FormFile> files;
  MultipartForm() = default;
  MultipartForm(MultipartForm&&) = default;
  MultipartForm& operator=(MultipartForm&&) = default;
  // Removes the temporary files.
  ~MultipartForm();
  std::string Value(std::string_view name) const { return ValueOf(values, name); }
  const FormFile* File(std::string_view field) const;
};

struct FormLimits {
  // Files stay in memory while all of them together fit in this; the rest go to disk.
  std::uint64_t memory_threshold = 10u << 20;
  std::uint64_t max_field_bytes = 1u << 20;  // a plain field above this fails
  std::uint64_t max_file_bytes = UINT64_MAX;
  std::filesystem::path temp_dir;  // "" = the system's temporary folder
  // All plain fields together; more fails.
  std::uint64_t max_total_field_bytes = 10u << 20;
};

// Builds a multipart/form-data body in memory, parts in the order added,
// for requests to local engine servers. Names are quoted; quotes, backslashes
// and line breaks in them are escaped so that no name can add a header.
class MultipartWriter {
 public:
  // A writer with a fresh random boundary.
  MultipartWriter();
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

  void AddField(std::string_view name, std::string_view value);
  void AddFile(std::string_view field, std::string_view filename, std::string_view content_type, std::string_view data);
  // The head of a file part whose content the caller sends itself, right
  // after the bytes Take()s so far; the next Add or Finish ends the part.
  // So a large file goes into the body from disk, never through memory.
  void BeginFile(std::string_view field, std::string_view filename, std::string_view content_type);
  // The bytes built so far; the writer goes on empty with the same boundary.
  std::string Take();
  // "multipart/form-data; boundary=..." for the Content-Type header.
  std::string ContentType() const;
  const std::string& boundary() const { return boundary_; }
  // The whole body, closing delimiter included; the writer is empty afterwards.
  std::string Finish();

 private:
  // Ends a part begun with BeginFile before the next one starts.
  void EndOpenFile();

  std::string boundary_;
  std::string body_;
  bool file_open_ = false;
};

// Reads r's whole multipart form under the limits (too-large parts fail
// with kBodyTooLargeCode).
base::Result<MultipartForm> ParseMultipartForm(Request& r, const FormLimits& limits = {});
// Reads an application/x-www-form-urlencoded body of at most limit bytes.
base::Result<Values> ParseURLEncodedForm(Request& r, std::size_t limit = 10u << 20);

}  // namespace brindell::net
