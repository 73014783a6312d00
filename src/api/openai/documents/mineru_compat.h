// The MinerU-compatible file parse at the server root, POST "/file_parse":
// outside tools written for MinerU's own web service post their files here
// and get every file's Markdown (and, on request, its images and the file
// itself) back as one JSON object or one zip archive, parsed by the local
// MinerU engine. This header has the records and steps that the handler
// (DocumentRoutes::CreateMinerUFileParse) is made of: the upload
// intake under its size limits, the safe upload names, the options, the
// engine call and the two answers. Errors are answered {"detail": text}.
#pragma once

#include "api/openai/documents/routes.h"
#include "api/openai/documents/targets.h"
#include "base/error/error.h"
#include "net/http/http.h"
#include "runtime/contract/types.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::openai {

// The limits when the API's own fields are 0 or less.
inline constexpr std::int64_t kMinerUCompatRequestLimit = 1073741824;  // 1 GiB
inline constexpr std::int64_t kMinerUCompatFileLimit = 209715200;      // 200 MiB
inline constexpr std::int64_t kMinerUCompatFieldLimit = 1048576;       // 1 MiB
// All plain fields of one request together; past it, 413.
inline constexpr std::int64_t kMinerUCompatFieldsTotalLimit = 4194304;  // 4 MiB

// An error answered with its own status; its message is Detail alone.
struct mineruCompatHTTPError : base::ErrorDetail {
  mineruCompatHTTPError(int status, std::string detail) : Status(status), Detail(std::move(detail)) {}
  int Status;
  std::string Detail;
};
base::Error newMinerUCompatHTTPError(int status, std::string detail);

// The fixed error of "no model to parse with", answered 503 also when wrapped.
const base::Error& mineruCompatNoModelError();

// One upload as stored in the request's folder.
struct mineruCompatUpload {
  std::string Path;      // full path of the stored file
  std::string FileName;  // Stem + Ext
  std::string Stem;      // unique within the request, sanitised; the upload's key in results
  std::string Ext;       // with its dot, as the client wrote it
  bool Office = false;   // .docx, .pptx or .xlsx
};

// Plain form fields: each name's values in arrival order.
using mineruCompatForm = std::map<std::string, std::vector<std::string>>;

struct mineruCompatOptions {
  std::string Backend = "pipeline";  // "pipeline" or "hybrid-engine"
  std::string ParseMode = "pipeline";  // "pipeline" or "hybrid"
  std::string Effort = "medium";
  bool FormulaEnable = true;
  bool ReturnMD = true;
  bool ReturnImages = false;
  bool ResponseFormatZIP = false;
  bool ReturnOriginalFile = false;
};

// The names taken in one request (lower-cased) and the counter per lower-cased stem.
struct mineruCompatNames {
  std::set<std::string> taken;
  std::map<std::string, int> counters;
};

// The stored name of an upload the client called client_name (Path left
// empty): a plain file name with an allowed extension, made unique within
// the request; "unsupported file type: <ext>" otherwise.
base::Result<mineruCompatUpload> normalizeMinerUCompatUpload(std::string_view client_name, mineruCompatNames& names);

// A stem safe as a file name everywhere: no control or reserved characters,
// no leading or trailing dots or blanks, no device name, at most 180 bytes.
std::string sanitizeMinerUCompatStem(std::string_view stem);

struct mineruCompatLimits {
  std::int64_t request = kMinerUCompatRequestLimit;
  std::int64_t file = kMinerUCompatFileLimit;
};

struct mineruCompatIntake {
  mineruCompatForm values;
  std::vector<mineruCompatUpload> uploads;  // in arrival order
};

// Reads r's multipart form: "files" parts with a file name are streamed
// into new owner-only files in folder, plain fields are kept (1 MiB each,
// 4 MiB together), other files are dropped. Failures carry a mineruCompatHTTPError (400, 413)
// or are system errors (500); files already stored stay in folder.
base::Result<mineruCompatIntake> readMinerUCompatMultipart(net::Request& r, const std::string& folder,
                                                           const mineruCompatLimits& limits);

// The last value of name, trimmed; present also when sent empty.
std::optional<std::string> mineruCompatLastField(const mineruCompatForm& form, const std::string& name);
// "1", "on", "yes", "true" / "0", "no", "off", "false" in any case; absent: def.
base::Result<bool> mineruCompatBoolField(const mineruCompatForm& form, const std::string& name, bool def);
// A decimal integer with an optional sign; absent: def.
base::Result<std::int64_t> mineruCompatIntField(const mineruCompatForm& form, const std::string& name,
                                                std::int64_t def);

// The options of the form; an absent backend follows default_parse_mode
// ("hybrid" gives "hybrid-engine"). Values the local engine cannot honour
// are refused with the message the route answers 400 with.
base::Result<mineruCompatOptions> parseMinerUCompatOptions(const mineruCompatForm& form,
                                                           std::string_view default_parse_mode);

// Answers err: its status and detail when it carries a mineruCompatHTTPError, else 500.
void mineruCompatWriteError(net::ResponseWriter& w, const base::Error& err);

// ---- the parse and its answers ----

struct mineruCompatParsedFile {
  mineruCompatUpload Upload;
  std::string Markdown;   // trimmed
  std::string ImagesDir;  // "images" inside the upload's output folder
};

// The installed MinerU document-parse model to use: "minerU" when it is a
// candidate, else the first candidate name in byte order.
std::optional<std::string> selectMinerUCompatModel(const std::vector<runtime::ModelInfo>& models);

// Sends one upload to the engine (the form spooled to
// "runtime-request-<index+1>.multipart" in folder and removed afterwards)
// and gives its Markdown.
base::Result<std::string> callMinerUCompatRuntime(const base::Context& ctx, const documentTarget& target,
                                                  const mineruCompatUpload& upload, const std::string& output_dir,
                                                  const mineruCompatOptions& options, const std::string& folder,
                                                  int index);

// The image files of an engine's images folder, full paths in byte order;
// none when the folder does not exist.
base::Result<std::vector<std::string>> mineruCompatImagePaths(const std::string& folder);
// Each image's file name to its data URL.
base::Result<std::map<std::string, std::string>> mineruCompatImageData(const std::string& folder);

// Writes the zip answer's archive at path (a new owner-only file).
base::Status writeMinerUCompatZIP(const std::string& path, const std::vector<mineruCompatParsedFile>& files,
                                  const mineruCompatOptions& options);
// Packs the archive into the request folder and answers it, or the error.
void writeMinerUCompatZIPResponse(net::ResponseWriter& w, const std::string& folder,
                                  const std::vector<mineruCompatParsedFile>& files,
                                  const mineruCompatOptions& options);

}  // namespace brindell::api::openai
