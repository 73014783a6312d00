// The front half of POST "/file_parse": the multipart request read under its
// limits with every upload streamed straight into the request's folder under
// a safe, unique name, and the form fields turned into parse options that
// the local engine can honour.
#include "api/openai/documents/mineru_compat.h"

#include "base/file.h"
#include "base/text/number.h"
#include "base/text/text.h"
#include "net/http/multipart.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace brindell::api::openai {

namespace {

constexpr std::string_view kRequestTooLarge = "request exceeds 1 GiB limit";
// Both a heap buffer of this size in StoreUpload and the largest single read it asks of a part.
constexpr std::size_t kUploadCopyBytes = 64 << 10;
// The stem is cut to this many bytes, so that stem, counter and extension
// stay well inside the 255 bytes a file name may have.
constexpr std::size_t kMaxStemBytes = 180;

// Compared against the lowercased extension, so entries here must be lowercase and keep their
// leading dot.
constexpr std::array<std::string_view, 11> kAllowedExts = {".pdf",  ".png",  ".jpg",  ".jpeg", ".bmp", ".gif",
                                                            ".tiff", ".webp", ".docx", ".pptx", ".xlsx"};

base::Error HTTPError(int status, std::string detail) { return newMinerUCompatHTTPError(status, std::move(detail)); }

// The request body with a count: reading past the limit fails, and says so,
// whether or not the client declared a length.
class RequestGuard : public net::BodyReader {
 public:
  // Holds the body by reference, so the body has to outlive the guard.
  RequestGuard(net::BodyReader& body, std::int64_t limit) : body_(body), limit_(limit) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Once tripped, the guard stays tripped: later reads fail without touching the body again.
    if (tripped_) return base::Err(base::Error(std::string(kRequestTooLarge)));
    // One byte past the limit is enough to know it was passed.
    const std::uint64_t room = static_cast<std::uint64_t>(limit_ - read_) + 1;
    // With a limit of 100 and 90 bytes read, room is 11, so a 64 KiB request asks for 11 bytes. A
    // body of exactly 100 bytes passes, because its last read asks for 1 and gets 0. The
    // subtraction can't go negative, since read_ is above limit_ only after a trip.
    auto got = body_.Read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, room)));
    if (!got) return got;
    read_ += static_cast<std::int64_t>(*got);
    if (read_ > limit_) {
      tripped_ = true;
      return base::Err(base::Error(std::string(kRequestTooLarge)));
    }
    return got;
  }

  bool tripped() const { return tripped_; }

 private:
  net::BodyReader& body_;
  std::int64_t limit_;
  std::int64_t read_ = 0;
  bool tripped_ = false;
};

// A failure while reading the form: too large when the guard tripped,
// otherwise the client's malformed request.
base::Error ReadError(const RequestGuard& guard, const base::Error& cause) {
  // The guard is asked instead of the cause, so the 413 doesn't depend on how the multipart reader
  // passes the guard's error on.
  if (guard.tripped()) return HTTPError(413, std::string(kRequestTooLarge));
  return HTTPError(400, "invalid multipart request: " + cause.message()).WithCause(cause);
}

// Reads r to its end, keeping nothing.
base::Status Drain(net::BodyReader& r) {
  char sink[16384];
  for (;;) {
    auto n = r.Read(sink, sizeof sink);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return base::Ok();
  }
}

// Reads at most max + 1 bytes of r into *out.
base::Status ReadUpTo(net::BodyReader& r, std::int64_t max, std::string* out) {
  char buf[16384];
  while (static_cast<std::int64_t>(out->size()) <= max) {
    // The extra byte lets the caller tell a full value from an oversized one by size alone. With
    // max 10 and 8 bytes held, 3 more are wanted, and a size of 11 ends the loop.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, max + 1 - static_cast<std::int64_t>(out->size())));
    auto n = r.Read(buf, want);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    out->append(buf, *n);
  }
  return base::Ok();
}

// The last element of a "/"-separated path, trailing slashes ignored.
std::string_view BaseName(std::string_view p) {
  // In normalizeMinerUCompatUpload the "." gives the extension ".", which is not on the list, so
  // an empty name is refused there.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  const std::size_t slash = p.find_last_of('/');
  // "a/b/" has been cut to "a/b" by now and yields "b"; a name without a slash comes back whole.
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Streams one upload into a new owner-only file at path; at most limit + 1
// bytes are taken from the part. The number of bytes stored.
base::Result<std::int64_t> StoreUpload(net::MultipartPart& part, const std::string& path, std::int64_t limit,
                                       const RequestGuard& guard) {
  // O_EXCL makes the open fail if the path already exists, so an upload can't overwrite a file
  // already in the folder or be written through a symlink planted there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path, errno));
  std::string buf(kUploadCopyBytes, '\0');
  std::int64_t stored = 0;
  // Errors in the loop are kept here instead of returned at once, so that every way out of it
  // passes the close below.
  base::Status copied = base::Ok();
  // An oversized part ends the loop with limit + 1 bytes stored, and the caller recognises it by
  // that count. On this path and on a failure the partial file stays at path.
  while (stored <= limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), limit + 1 - stored));
    auto n = part.Read(buf.data(), want);
    if (!n) {
      copied = base::Err(ReadError(guard, n.error()));
      break;
    }
    if (*n == 0) break;
    // A full or failing disk is this side's failure, not a malformed request.
    if (auto st = base::WriteAll(fd, std::string_view(buf.data(), *n)); !st) {
      copied = st;
      break;
    }
    stored += static_cast<std::int64_t>(*n);
  }
  const int closed = ::close(fd);
  // The copy error goes first because it came first; a failing close counts only when all bytes
  // were written, as some file systems report a write error no earlier than that.
  if (!copied) return tl::unexpected(copied.error());
  if (closed != 0) return base::Err(base::ErrnoError("close " + path, errno));
  return stored;
}

}  // namespace

// The status travels as a typed detail inside an ordinary error, where mineruCompatWriteError
// finds it again. The message is a copy, so moving the text into the detail leaves it intact.
base::Error newMinerUCompatHTTPError(int status, std::string detail) {
  base::Error e(detail);
  return e.WithDetail(std::make_shared<mineruCompatHTTPError>(status, std::move(detail)));
}

// Turns a client's stem into one usable as a file name: forbidden characters become "_", outer
// dots and spaces go, device names get a prefix, and the length is cut last. So "a:b?." becomes
// "a_b_". The result may be empty, and the caller has to supply a name then.
std::string sanitizeMinerUCompatStem(std::string_view stem) {
  std::string out;
  out.reserve(stem.size());
  for (std::size_t i = 0; i < stem.size();) {
    std::size_t size = 0;
    const char32_t r = base::DecodeRune(stem, i, &size);
    // Moves on by at least one byte, so a decode that reports size 0 can't loop forever.
    i += std::max<std::size_t>(size, 1);
    if (r < 0x20 || std::u32string_view(U"<>:\"/\\|?*").find(r) != std::u32string_view::npos) {
      out += '_';
    } else {
      base::AppendRune(out, r);
    }
  }
  const std::size_t first = out.find_first_not_of(". ");
  // Nothing but dots and spaces was left, as with ".." or an empty stem.
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of(". ") - first + 1);
  // The device names stay refused as on Windows, so the stored name can be
  // copied to any system the results go to.
  const std::string upper = base::ToUpperASCII(out);
  // Matched on the whole stem in any case: "con" becomes "_con" and "lpt1" becomes "_lpt1", while
  // "console" and "com0" stay as they are.
  const bool device = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                      (upper.size() == 4 && (base::HasPrefix(upper, "COM") || base::HasPrefix(upper, "LPT")) &&
                       upper[3] >= '1' && upper[3] <= '9');
  if (device) out.insert(out.begin(), '_');
  // Comes after the prefix, so that the added "_" counts toward the limit too.
  if (out.size() > kMaxStemBytes) out = std::string(base::TruncateBytes(out, kMaxStemBytes));
  return out;
}

// Gives each upload of a request a stem no other one has, ignoring case and extension, so "a.pdf",
// "A.pdf" and "a.png" become "a", "A__upload_2" and "a__upload_3". This holds only while the same
// names object is passed for the whole request.
base::Result<mineruCompatUpload> normalizeMinerUCompatUpload(std::string_view client_name, mineruCompatNames& names) {
  // A Windows client may send a full path; "C:\docs\x.pdf" is reduced to "x.pdf" this way on any
  // host.
  const std::string slashed = base::ReplaceAll(client_name, "\\", "/");
  const std::string name(base::TrimSpace(BaseName(slashed)));
  // The last dot counts, so "a.b.pdf" has the stem "a.b". A name with no dot has an empty
  // extension and is refused below.
  const std::size_t dot = name.find_last_of('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  const std::string lower_ext = base::ToLowerASCII(ext);
  if (std::find(kAllowedExts.begin(), kAllowedExts.end(), lower_ext) == kAllowedExts.end()) {
    return base::Err("unsupported file type: {}", ext);
  }
  std::string stem = sanitizeMinerUCompatStem(std::string_view(name).substr(0, name.size() - ext.size()));
  // Reached by names such as ".pdf" or "...pdf", whose stem is empty after cleaning.
  if (stem.empty()) stem = "upload";
  const std::string key = base::ToLower(stem);
  // A new key starts at 0. The reference lets the loop below advance the stored count, so the next
  // upload with this stem carries on from there.
  int& counter = names.counters[key];
  ++counter;
  std::string unique = counter > 1 ? fmt::format("{}__upload_{}", stem, counter) : stem;
  // A client may itself send a name of the generated form. After "a__upload_2.pdf" and "a.pdf", a
  // second "a.pdf" first tries "a__upload_2", finds it taken and becomes "a__upload_3".
  while (names.taken.count(base::ToLower(unique)) > 0) {
    ++counter;
    unique = fmt::format("{}__upload_{}", stem, counter);
  }
  names.taken.insert(base::ToLower(unique));
  mineruCompatUpload up;
  up.Stem = unique;
  // Keeps the client's spelling, so "Scan.PDF" is stored with ".PDF"; code that compares Ext must
  // allow for case.
  up.Ext = ext;
  up.FileName = unique + ext;
  up.Office = lower_ext == ".docx" || lower_ext == ".pptx" || lower_ext == ".xlsx";
  return up;
}

base::Result<mineruCompatIntake> readMinerUCompatMultipart(net::Request& r, const std::string& folder,
                                                           const mineruCompatLimits& limits) {
  // Zero or a negative number in limits selects the built-in limit; it does not mean unlimited.
  const std::int64_t request_limit = limits.request > 0 ? limits.request : kMinerUCompatRequestLimit;
  const std::int64_t file_limit = limits.file > 0 ? limits.file : kMinerUCompatFileLimit;
  auto media = net::ParseMediaType(r.header.Get("Content-Type"));
  if (!media || media->type != "multipart/form-data") {
    return base::Err(HTTPError(400, "Content-Type must be multipart/form-data"));
  }
  // A declared length over the limit is refused before any of the body is read; the guard catches
  // the rest while reading.
  if (r.content_length > request_limit) return base::Err(HTTPError(413, std::string(kRequestTooLarge)));
  RequestGuard guard(r.Body(), request_limit);
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty()) {
    return base::Err(HTTPError(400, "invalid multipart request: no multipart boundary param in Content-Type"));
  }
  // Reads through the guard, never from the body directly, or the request limit would not be
  // counted. The guard must therefore outlive it.
  net::MultipartReader parts(guard, boundary->second);
  mineruCompatIntake out;
  mineruCompatNames names;
  // Fields are held in memory while uploads go to disk, so they have a
  // budget of their own well below the request's. Each field is charged
  // for its keeping too, so that a flood of empty ones runs out as well.
  constexpr std::int64_t kFieldKeepingBytes = 64;
  std::int64_t field_bytes = 0;
  for (;;) {
    auto next = parts.NextPart();
    if (!next) return base::Err(ReadError(guard, next.error()));
    // A null part is the end of the form. A form without uploads also ends here as a success, so
    // the caller has to check for an empty list.
    if (*next == nullptr) return out;
    net::MultipartPart& part = **next;
    // Parts go three ways: a file under "files" is stored, a file under another name is read and
    // dropped, and a part without a filename is a form field, even when it is called "files".
    if (part.name == "files" && !part.filename.empty()) {
      auto up = normalizeMinerUCompatUpload(part.filename, names);
      if (!up) {
        (void)Drain(part);
        // The refusal stands whatever became of the draining, so an unsupported type answers 400
        // even if the guard tripped meanwhile.
        return base::Err(HTTPError(400, up.error().message()));
      }
      up->Path = folder + "/" + up->FileName;
      auto stored = StoreUpload(part, up->Path, file_limit, guard);
      // A read failure already carries its 400 or 413 from ReadError; a disk failure carries no
      // status and so becomes a 500 in mineruCompatWriteError.
      if (!stored) return tl::unexpected(stored.error());
      if (*stored > file_limit) {
        return base::Err(HTTPError(413, fmt::format("file {} exceeds 200 MiB limit", up->FileName)));
      }
      out.uploads.push_back(std::move(*up));
    } else if (!part.filename.empty()) {
      // The dropped bytes still count toward the request limit, so this can fail with 413 as well.
      if (auto st = Drain(part); !st) return base::Err(ReadError(guard, st.error()));
    } else {
      std::string value;
      if (auto st = ReadUpTo(part, kMinerUCompatFieldLimit, &value); !st) {
        return base::Err(ReadError(guard, st.error()));
      }
      if (static_cast<std::int64_t>(value.size()) > kMinerUCompatFieldLimit) {
        return base::Err(HTTPError(400, "multipart form field is too large"));
      }
      // An empty field named "a" costs 65 bytes here.
      field_bytes += static_cast<std::int64_t>(part.name.size() + value.size()) + kFieldKeepingBytes;
      if (field_bytes > kMinerUCompatFieldsTotalLimit) {
        return base::Err(HTTPError(413, "multipart form fields exceed 4 MiB limit"));
      }
      // Repeated fields are kept in the order they came: mineruCompatLastField takes the last one,
      // while lang_list is checked in full.
      out.values[part.name].push_back(std::move(value));
    }
  }
}

// Only a missing field gives nullopt. A field sent empty gives "", so callers don't fall back to
// their default for it: an empty "backend" is an unsupported one, and an empty boolean or integer
// is an error.
std::optional<std::string> mineruCompatLastField(const mineruCompatForm& form, const std::string& name) {
  auto it = form.find(name);
  if (it == form.end() || it->second.empty()) return std::nullopt;
  return std::string(base::TrimSpace(it->second.back()));
}

base::Result<bool> mineruCompatBoolField(const mineruCompatForm& form, const std::string& name, bool def) {
  auto v = mineruCompatLastField(form, name);
  if (!v) return def;
  const std::string s = base::ToLower(*v);
  if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
  if (s == "0" || s == "no" || s == "off" || s == "false") return false;
  return base::Err("{} must be a boolean", name);
}

base::Result<std::int64_t> mineruCompatIntField(const mineruCompatForm& form, const std::string& name,
                                                std::int64_t def) {
  auto v = mineruCompatLastField(form, name);
  if (!v) return def;
  auto n = base::ParseInt<std::int64_t>(*v);
  if (!n) return base::Err("{} must be an integer", name);
  return *n;
}

// Stops at the first field it can't honour and names it in the error. These errors carry no HTTP
// status, so a caller that wants a 400 must wrap them before mineruCompatWriteError, which would
// answer 500.
base::Result<mineruCompatOptions> parseMinerUCompatOptions(const mineruCompatForm& form,
                                                           std::string_view default_parse_mode) {
  mineruCompatOptions o;
  // default_parse_mode matters only when the form has no "backend"; any value but "hybrid" means
  // the pipeline.
  const std::string backend =
      mineruCompatLastField(form, "backend").value_or(default_parse_mode == "hybrid" ? "hybrid-engine" : "pipeline");
  if (backend == "pipeline") {
    o.Backend = o.ParseMode = "pipeline";
  } else if (backend == "hybrid-engine") {
    o.Backend = "hybrid-engine";
    o.ParseMode = "hybrid";
  } else {
    return base::Err("unsupported backend: {}", backend);
  }
  o.Effort = mineruCompatLastField(form, "effort").value_or("medium");
  if (o.Effort != "medium" && o.Effort != "high") return base::Err("effort must be medium or high");
  struct Flag {
    const char* name;
    bool def;
    // Points into o, which has to stay in place until the loop is done.
    bool* out;
  };
  for (const Flag& f : {Flag{"formula_enable", true, &o.FormulaEnable}, Flag{"return_md", true, &o.ReturnMD},
                        Flag{"return_images", false, &o.ReturnImages},
                        Flag{"response_format_zip", false, &o.ResponseFormatZIP},
                        Flag{"return_original_file", false, &o.ReturnOriginalFile}}) {
    auto v = mineruCompatBoolField(form, f.name, f.def);
    if (!v) return tl::unexpected(v.error());
    *f.out = *v;
  }
  if (auto v = mineruCompatLastField(form, "parse_method"); v && *v != "auto") {
    return base::Err("parse_method only supports auto");
  }
  if (auto it = form.find("lang_list"); it != form.end()) {
    // Each value is checked, not just the last, so "ch" followed by "en" is refused.
    for (const std::string& v : it->second) {
      if (base::TrimSpace(v) != "ch") return base::Err("lang_list only supports ch");
    }
  }
  // Clients may send this field empty; that counts as not sent.
  if (auto v = mineruCompatLastField(form, "server_url"); v && !v->empty()) {
    return base::Err("server_url is not supported");
  }
  // Fields the service takes but whose only honoured value is its default.
  struct Fixed {
    const char* name;
    bool value;
  };
  for (const Fixed& f : {Fixed{"table_enable", true}, Fixed{"image_analysis", true},
                         Fixed{"return_middle_json", false}, Fixed{"return_model_output", false},
                         Fixed{"return_content_list", false}, Fixed{"client_side_output_generation", false}}) {
    // The required value doubles as the default, so a missing field passes; "table_enable=off"
    // reads as false and is refused.
    auto v = mineruCompatBoolField(form, f.name, f.value);
    if (!v) return tl::unexpected(v.error());
    if (*v != f.value) return base::Err("{}={} is not supported", f.name, *v);
  }
  struct Page {
    const char* name;
    std::int64_t value;
  };
  // Page ranges can't be chosen: "end_page_id=99999" passes and "end_page_id=5" is an error.
  for (const Page& p : {Page{"start_page_id", 0}, Page{"end_page_id", 99999}}) {
    auto v = mineruCompatIntField(form, p.name, p.value);
    if (!v) return tl::unexpected(v.error());
    if (*v != p.value) return base::Err("{} only supports {}", p.name, p.value);
  }
  return o;
}

void mineruCompatWriteError(net::ResponseWriter& w, const base::Error& err) {
  // Looks for the typed detail that newMinerUCompatHTTPError attaches; an error without one is
  // taken as this side's failure.
  if (const auto* http = base::As<mineruCompatHTTPError>(err)) {
    return net::WriteJSON(w, http->Status, {{"detail", http->Detail}});
  }
  net::WriteJSON(w, 500, {{"detail", err.message()}});
}

}  // namespace brindell::api::openai
