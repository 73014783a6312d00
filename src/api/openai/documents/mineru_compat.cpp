// POST "/file_parse": the handler, the choice of the MinerU model, the call
// of its engine per upload and the JSON and zip answers. Each request works
// in a folder of its own ("brindell-mineru-" and a random suffix) that holds
// the uploads, the engine's output per upload, the spooled engine requests
// and the archive, and that is removed however the request ends. Nothing
// is held in memory whole: uploads, engine requests and the archive go
// through files; images are read only for a JSON answer that asks for them.
#include "api/openai/documents/mineru_compat.h"

#include "api/openai/shared/engine_refusal.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "net/http/multipart.h"
#include "net/http/static.h"
#include "runtime/contract/capabilities.h"
#include "zip/writer.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace brindell::api::openai {

namespace fs = std::filesystem;

namespace {

// 64 << 10 is 65536 bytes: the size of the one buffer that CopyFileTo and the zip answer each
// reuse, so a large file costs no more memory than a small one.
constexpr std::size_t kCopyBytes = 64 << 10;

// Shapes an error as a JSON object with the single key "detail". It sends a whole response, status
// included, so callers must return right after it and may use it only while no head has been sent.
void Detail(net::ResponseWriter& w, int status, std::string_view detail) {
  net::WriteJSON(w, status, {{"detail", detail}});
}

// The request's folder, removed with everything in it when the request ends.
class RequestFolder {
 public:
  // An empty parent means the system's temporary folder. Only that lookup can set ec, so the check
  // below passes straight through when a parent is given.
  static base::Result<RequestFolder> Make(const std::string& parent) {
    std::error_code ec;
    fs::path dir = parent.empty() ? fs::temp_directory_path(ec) : fs::path(parent);
    if (ec) return base::Err("temporary folder: {}", ec.message());
    // mkdtemp needs the six trailing X characters and overwrites them in place, so the pattern
    // must be a writable string. After success the same string is the path of the new folder,
    // which is created with mode 0700.
    std::string pattern = (dir / "brindell-mineru-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return base::Err(base::ErrnoError("mkdtemp " + pattern, errno));
    return RequestFolder(std::move(pattern));
  }
  // Emptying the source is what hands over ownership. A moved-from object that kept its path would
  // delete the folder in its destructor while the new owner still works in it.
  RequestFolder(RequestFolder&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
  RequestFolder(const RequestFolder&) = delete;
  RequestFolder& operator=(const RequestFolder&) = delete;
  // An empty path marks a moved-from object, which owns nothing. Removal errors land in ec and are
  // dropped, since a destructor has nobody to report them to.
  ~RequestFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit RequestFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// An open file handed to the runtime as the request body.
class FileBody : public runtime::ByteReader {
 public:
  // Borrows the descriptor: the caller must keep it open for as long as the runtime reads, and
  // closes it itself.
  explicit FileBody(int fd) : fd_(fd) {}
  // Returns the bytes read, possibly fewer than n, and 0 at the end of the file. A read
  // interrupted by a signal is retried, so EINTR doesn't surface as a failed request.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return base::Err(base::ErrnoError("read MinerU runtime request", errno));
    }
  }

 private:
  int fd_;
};

// Closes the descriptor at the end of the scope and ignores the result of close, which suits files
// opened for reading. WriteRuntimeRequest closes by hand instead, because there a failed close has
// to be reported.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the file at path to fd.
base::Status CopyFileTo(const std::string& path, int fd) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Err(base::ErrnoError("open " + path, errno));
  FdCloser closer{in};
  std::string buf(kCopyBytes, '\0');
  for (;;) {
    const ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Err(base::ErrnoError("read " + path, errno));
    if (got == 0) return base::Ok();
    // A read may fill just part of the buffer, so exactly got bytes are passed on; the rest still
    // holds zeros or data of an earlier round.
    if (auto st = base::WriteAll(fd, std::string_view(buf.data(), static_cast<std::size_t>(got))); !st) return st;
  }
}

// Writes the engine's form for one upload into a new owner-only file at
// path; its Content-Type.
base::Result<std::string> WriteRuntimeRequest(const std::string& path, const std::string& model,
                                              const mineruCompatUpload& upload, const std::string& output_dir,
                                              const mineruCompatOptions& options) {
  // O_EXCL makes the open fail if the name already exists, so a spool file is never shared or
  // overwritten. Callers must pass a fresh path per upload.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path, errno));
  net::MultipartWriter form;
  form.AddField("model", model);
  form.AddField("output_dir", output_dir);
  form.AddField("format", "json");
  form.AddField("mode", options.ParseMode);
  form.AddField("formula", options.FormulaEnable ? "true" : "false");
  form.AddField("effort", options.Effort);
  // The file part has to come last: its content isn't added to the form but copied straight to fd
  // after the text produced so far, and Finish then supplies what follows the content.
  form.BeginFile("file", upload.FileName, "application/octet-stream");
  // The three writes must stay in this order, as together they form one body. Each runs only if
  // the one before it succeeded, so st keeps the first error.
  base::Status st = base::WriteAll(fd, form.Take());
  if (st) st = CopyFileTo(upload.Path, fd);
  if (st) st = base::WriteAll(fd, form.Finish());
  // close stands first in the condition so that it runs even after a failed write. Its own error
  // is taken only when nothing failed earlier.
  if (::close(fd) != 0 && st) st = base::Err(base::ErrnoError("close " + path, errno));
  if (!st) return tl::unexpected(st.error());
  return form.ContentType();
}

// Removes the spooled engine request however the call ends.
struct Unlinker {
  std::string path;
  ~Unlinker() { ::unlink(path.c_str()); }
};

// The comparison is exact, so the caller must lower the extension first and keep its dot: ".PNG"
// matches only once it has become ".png".
bool IsImageExt(std::string_view lower_ext) {
  static constexpr std::string_view kExts[] = {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tiff", ".webp", ".svg"};
  return std::find(std::begin(kExts), std::end(kExts), lower_ext) != std::end(kExts);
}

// The folder kind of an upload's entries in the archive.
std::string ZIPKind(const mineruCompatUpload& upload, const mineruCompatOptions& options) {
  // Office wins over the parse mode. For other uploads "hybrid" gives "hybrid_auto" and every
  // other mode gives "auto", so report.pdf parsed in "pipeline" mode goes under "report/auto/".
  if (upload.Office) return "office";
  return options.ParseMode == "hybrid" ? "hybrid_auto" : "auto";
}

// Falls back to "pipeline" when there is no manager or no configuration; the request's options are
// then parsed with this value as the default mode.
std::string DefaultParseMode(const std::shared_ptr<manager::InferenceManager>& mgr) {
  if (!mgr) return "pipeline";
  auto cfg = mgr->GetConfig();
  return cfg ? cfg->API.GetMinerUDefaultParseMode() : "pipeline";
}

}  // namespace

// One shared instance, so that the handler can recognise this case with base::Is and answer 503
// instead of 500. Returning a new error with the same text would not be a dependable replacement.
const base::Error& mineruCompatNoModelError() {
  static const base::Error err("no installed MinerU document-parse model is available");
  return err;
}

// A model qualifies if it is installed, lists the MinerU engine and declares "document-parse" as a
// capability or as a scenario. The exact name "minerU" is preferred; otherwise the smallest name
// in byte order wins, so the choice doesn't depend on the order of the list. From "b-doc" and
// "a-doc" it picks "a-doc".
std::optional<std::string> selectMinerUCompatModel(const std::vector<runtime::ModelInfo>& models) {
  std::vector<std::string> names;
  for (const runtime::ModelInfo& m : models) {
    if (m.Status != runtime::kInstallStatusInstalled) continue;
    if (!containsStringFoldOpenAI(m.InferenceEngines, runtime::kNameMinerU)) continue;
    if (!m.HasCapability("document-parse") && !containsStringFoldOpenAI(m.Scenarios, "document-parse")) continue;
    names.push_back(m.Name);
  }
  if (names.empty()) return std::nullopt;
  if (std::find(names.begin(), names.end(), "minerU") != names.end()) return std::string("minerU");
  return *std::min_element(names.begin(), names.end());
}

// A resolve_target set in mineru_compat_ replaces the whole lookup, so it works even without an
// inference manager. Having no manager counts as having no model, while a failed listing stays a
// separate error; the handler maps the two to different statuses.
base::Result<documentTarget> DocumentRoutes::resolveMinerUCompatTarget(const base::Context& ctx) {
  if (mineru_compat_.resolve_target) return mineru_compat_.resolve_target(ctx);
  if (!ctx_.inference_manager) return base::Err(mineruCompatNoModelError());
  runtime::ModelFilter filter;
  filter.Installed = true;
  auto models = ctx_.inference_manager->Lookup().ListModels(filter);
  if (!models) return base::WrapErr(models.error(), "failed to list document-parse models: {}");
  auto name = selectMinerUCompatModel(*models);
  if (!name) return base::Err(mineruCompatNoModelError());
  return documentTargetForModelContext(ctx, *name);
}

base::Result<std::string> callMinerUCompatRuntime(const base::Context& ctx, const documentTarget& target,
                                                  const mineruCompatUpload& upload, const std::string& output_dir,
                                                  const mineruCompatOptions& options, const std::string& folder,
                                                  int index) {
  // The number counts from 1, like that of the output folder: index 0 uses
  // runtime-request-1.multipart and output-1.
  const std::string spool = fmt::format("{}/runtime-request-{}.multipart", folder, index + 1);
  auto content_type = WriteRuntimeRequest(spool, target.ModelName, upload, output_dir, options);
  // Set up before the result is checked, so a half-written spool file is removed too. Each spool
  // repeats a whole upload, and dropping it after its call keeps them from piling up over a
  // request with many files.
  Unlinker unlink{spool};
  if (!content_type) return base::WrapErr(content_type.error(), "failed to build MinerU runtime request: {}");
  const int fd = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + spool, errno));
  FdCloser closer{fd};
  struct stat sb {};
  // The size is taken from the finished file, since the form's text and the upload's content were
  // written separately. It becomes the declared body length, so nothing may change the spool after
  // this.
  if (::fstat(fd, &sb) != 0) return base::Err(base::ErrnoError("stat " + spool, errno));
  FileBody body(fd);
  runtime::DocumentParseParams params;
  params.Model = target.ModelName;
  // params holds a bare pointer to body, which in turn reads from fd. Both are locals of this
  // function, so they last until ParseDocument has returned.
  params.BodyReader = &body;
  params.ContentLength = static_cast<std::int64_t>(sb.st_size);
  params.ContentType = *content_type;
  params.OutputDir = output_dir;
  auto result = target.Servicer->ParseDocument(ctx, target.Port, params);
  if (!result) return base::WrapErr(result.error(), "MinerU runtime failed: {}");
  // An answer that arrived with a status outside 200 to 299 is an error as well, and carries the
  // engine's trimmed body so that the reason reaches the caller.
  if (result->StatusCode < 200 || result->StatusCode > 299) {
    return base::Err("MinerU runtime returned status {}: {}", result->StatusCode, base::TrimSpace(result->Body));
  }
  auto j = base::ParseJSON(result->Body);
  if (!j) return base::WrapErr(j.error(), "invalid MinerU runtime response: {}");
  std::string markdown, text;
  // A JSON null is accepted and leaves both strings empty, which yields an empty result and not an
  // error. Missing or null keys are treated the same way; a key with another type, such as a
  // number, fails.
  if (!j->is_null()) {
    if (!j->is_object()) return base::Err("invalid MinerU runtime response: the answer is no JSON object");
    for (auto [key, out] : {std::pair<const char*, std::string*>{"markdown", &markdown}, {"text", &text}}) {
      auto it = j->find(key);
      if (it == j->end() || it->is_null()) continue;
      if (!it->is_string()) return base::Err("invalid MinerU runtime response: {} is no string", key);
      *out = it->get<std::string>();
    }
  }
  // "text" stands in when "markdown" is blank, not just when it is absent: a markdown of two
  // newlines with the text " Hi " gives "Hi".
  return std::string(base::TrimSpace(base::TrimSpace(markdown).empty() ? text : markdown));
}

base::Result<std::vector<std::string>> mineruCompatImagePaths(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A missing folder means the engine wrote no images for this upload, so the list is empty and
    // the request goes on. Other errors, such as denied access, are reported.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Err("{}: {}", folder, ec.message());
  }
  for (const fs::directory_entry& e : it) {
    std::error_code sec;
    // Not followed: a link in the engine's folder is not one of its images.
    if (!e.is_regular_file(sec) || e.is_symlink(sec)) continue;
    if (!IsImageExt(base::ToLowerASCII(e.path().extension().string()))) continue;
    out.push_back(e.path().string());
  }
  // Directory iteration has no defined order; sorting gives the archive the same entry order each
  // time.
  std::sort(out.begin(), out.end());
  return out;
}

// Maps each bare file name to a data URL. Every image is read and encoded in memory, and one
// unreadable image fails the whole call. A name without a known type is labelled image/jpeg,
// giving "data:image/jpeg;base64," and the encoded bytes.
base::Result<std::map<std::string, std::string>> mineruCompatImageData(const std::string& folder) {
  auto paths = mineruCompatImagePaths(folder);
  if (!paths) return tl::unexpected(paths.error());
  std::map<std::string, std::string> out;
  for (const std::string& p : *paths) {
    auto data = base::ReadFile(p);
    if (!data) return tl::unexpected(data.error());
    const fs::path path(p);
    std::string type = net::MimeTypeByName(path.filename().string());
    if (type.empty()) type = "image/jpeg";
    out[path.filename().string()] = "data:" + type + ";base64," + base::Base64Encode(*data);
  }
  return out;
}

// With all options on, an upload with the stem "report" and the extension ".pdf" yields
// report/auto/report.md, report/auto/images/ with its images, and report/auto/report_origin.pdf.
// The first failure stops the loop.
base::Status writeMinerUCompatZIP(const std::string& path, const std::vector<mineruCompatParsedFile>& files,
                                  const mineruCompatOptions& options) {
  auto zip = zip::ZipWriter::Create(path, 0600);
  if (!zip) return tl::unexpected(zip.error());
  base::Status first = base::Ok();
  for (const mineruCompatParsedFile& f : files) {
    const std::string dir = f.Upload.Stem + "/" + ZIPKind(f.Upload, options) + "/";
    if (options.ReturnMD) first = (*zip)->AddBytes(dir + f.Upload.Stem + ".md", f.Markdown);
    if (first && options.ReturnImages) {
      auto images = mineruCompatImagePaths(f.ImagesDir);
      if (!images) first = tl::unexpected(images.error());
      // The order of the conditions matters: first and images are tested before images->size(),
      // because a failed listing leaves no list to ask.
      for (std::size_t i = 0; first && images && i < images->size(); ++i) {
        first = (*zip)->AddFile(dir + "images/" + fs::path((*images)[i]).filename().string(), (*images)[i]);
      }
    }
    if (first && options.ReturnOriginalFile) {
      first = (*zip)->AddFile(dir + f.Upload.Stem + "_origin" + f.Upload.Ext, f.Upload.Path);
    }
    if (!first) break;
  }
  // Closed even after a failure, so the writer is finished either way. The earlier error takes
  // precedence over one from Close, as it names the actual cause.
  auto closed = (*zip)->Close();
  if (!first) return first;
  return closed;
}

// Everything that can still be answered with a 500 happens before WriteHeader: packing, opening
// and measuring the archive. The size read here is sent as Content-Length, so the archive must be
// complete and closed by then.
void writeMinerUCompatZIPResponse(net::ResponseWriter& w, const std::string& folder,
                                  const std::vector<mineruCompatParsedFile>& files,
                                  const mineruCompatOptions& options) {
  const std::string path = folder + "/results.zip";
  if (auto st = writeMinerUCompatZIP(path, files, options); !st) {
    return Detail(w, 500, "failed to package MinerU result: " + st.error().message());
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Detail(w, 500, "failed to open MinerU result");
  FdCloser closer{fd};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return Detail(w, 500, "failed to inspect MinerU result");
  w.Headers().Set("Content-Type", "application/zip");
  w.Headers().Set("Content-Length", std::to_string(sb.st_size));
  w.Headers().Set("Content-Disposition", "attachment; filename=\"results.zip\"");
  w.WriteHeader(200);
  std::string buf(kCopyBytes, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    // The head is out: a broken read can only cut the body short.
    if (got <= 0) return;
    // A failed write ends the sending at once; the rest of the archive would have nowhere to go.
    if (!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(got)))) return;
  }
}

// folder is declared first and so destroyed last, after everything that refers to files in it.
// Cheap checks on the request come before the model lookup, and the engine runs only when all of
// them have passed.
void DocumentRoutes::CreateMinerUFileParse(net::ResponseWriter& w, net::Request& r) {
  auto folder = RequestFolder::Make(mineru_compat_.temp_dir);
  if (!folder) return Detail(w, 500, "failed to create temporary directory");
  auto intake = readMinerUCompatMultipart(r, folder->path(), {mineru_compat_.request_limit, mineru_compat_.file_limit});
  if (!intake) return mineruCompatWriteError(w, intake.error());
  if (intake->uploads.empty()) return Detail(w, 422, "Field required: files");
  auto options = parseMinerUCompatOptions(intake->values, DefaultParseMode(ctx_.inference_manager));
  if (!options) return Detail(w, 400, options.error().message());
  // Checked over all uploads before the first engine call, so a mixed request is refused at once
  // and not after some files have been parsed.
  if (options->ParseMode == "hybrid") {
    for (const mineruCompatUpload& up : intake->uploads) {
      if (up.Office) return Detail(w, 400, "hybrid-engine does not support Office files");
    }
  }
  auto target = resolveMinerUCompatTarget(r.ctx);
  if (!target) {
    // 503 tells the client that no suitable model is there at the moment; any other failure to
    // find a target is a 500.
    const bool none = base::Is(target.error(), mineruCompatNoModelError());
    return Detail(w, none ? 503 : 500, target.error().message());
  }
  if (!target->Servicer) return Detail(w, 500, "MinerU runtime does not support document parsing");
  std::vector<mineruCompatParsedFile> parsed;
  for (std::size_t i = 0; i < intake->uploads.size(); ++i) {
    // Looked at before each upload, so a cancelled request doesn't start the engine on the files
    // that remain.
    if (r.ctx.Done()) return Detail(w, 500, "request canceled");
    const std::string output_dir = fmt::format("{}/output-{}", folder->path(), i + 1);
    if (!base::MakeDirs(output_dir, 0755)) return Detail(w, 500, "failed to create runtime output directory");
    const mineruCompatUpload& up = intake->uploads[i];
    auto markdown = callMinerUCompatRuntime(r.ctx, *target, up, output_dir, *options, folder->path(),
                                            static_cast<int>(i));
    // One failed upload ends the whole request; the results of the files before it are not sent.
    if (!markdown) {
      // A file the engine cannot read is the client's to mend.
      if (auto refused = engineInputRefusal(markdown.error())) {
        return Detail(w, refused->status, fmt::format("{}: the engine refused the file (status {}): {}", up.FileName,
                                                      refused->status, refused->reason));
      }
      return Detail(w, 500, markdown.error().message());
    }
    // Keeps the path of the images, not their content. The folder may not exist, which the later
    // listing accepts as no images.
    parsed.push_back({up, std::move(*markdown), output_dir + "/images"});
  }
  if (options->ResponseFormatZIP) return writeMinerUCompatZIPResponse(w, folder->path(), parsed, *options);
  base::Json results = base::Json::object();
  for (const mineruCompatParsedFile& f : parsed) {
    base::Json item = base::Json::object();
    if (options->ReturnMD) item["md_content"] = f.Markdown;
    // With images asked for, the key "images" is present even if there are none, as an empty
    // object; without the option the key is left out. Read errors can still become a 500 here,
    // since nothing is sent before the final WriteJSON.
    if (options->ReturnImages) {
      auto images = mineruCompatImageData(f.ImagesDir);
      if (!images) return Detail(w, 500, "failed to read MinerU images: " + images.error().message());
      item["images"] = base::Json::object();
      for (auto& [name, url] : *images) item["images"][name] = std::move(url);
    }
    results[f.Upload.Stem] = std::move(item);
  }
  net::WriteJSON(w, 200, {{"backend", options->Backend}, {"version", target->RuntimeVersion}, {"results", results}});
}

}  // namespace brindell::api::openai
