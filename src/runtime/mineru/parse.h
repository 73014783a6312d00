// The two document-parse calls of the MinerU document service: the whole
// answer from "/v1/documents/parse", and the server-sent progress stream of
// "/v1/documents/parse/stream" read up to its final result. The request
// body streams through: a multipart form is re-framed part by part and any
// other body is handed on as it comes, so a large document is never held
// whole. Where the caller's body names an output folder for the service,
// that folder is replaced with one made for the single request and removed
// when the request ends, so no client picks where the service writes; an
// in-process caller that sets the params' OutputDir gets that folder
// instead, and it is left in place for the caller to read.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"
#include "runtime/contract/capabilities.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace brindell::runtime::mineru {

inline constexpr std::size_t kMaxStreamLine = 8u << 20;
inline constexpr std::chrono::seconds kParseTimeout{1800};

// Whole parse: POST url; any answer status is a result. Transport and read
// errors come back unchanged.
base::Result<DocumentParseResult> parseDocumentAt(const base::Context& ctx, const std::string& url,
                                                  const DocumentParseParams& params,
                                                  std::chrono::milliseconds timeout = kParseTimeout);

// Streamed parse: POST url asking for "text/event-stream". A non-2xx answer
// is a result with its body; otherwise the events are read: "progress" goes
// to OnProgress, the last "final" becomes the result (status 200, JSON),
// "error" ends the call with "document parse stream failed: <message>", and
// a stream without a final result is the error of
// kDocumentParseStreamNoFinalResult. Lines above kMaxStreamLine fail.
base::Result<DocumentParseResult> parseDocumentStreamAt(const base::Context& ctx, const std::string& url,
                                                        const DocumentParseParams& params,
                                                        const DocumentParseStreamHandlers& handlers,
                                                        std::chrono::milliseconds timeout = kParseTimeout);

// A folder made for one request under the system's temporary folder
// (mode 0700, random name); removed with everything in it when destroyed.
class RequestFolder {
 public:
  static base::Result<std::unique_ptr<RequestFolder>> Make();
  ~RequestFolder();
  const std::string& path() const { return path_; }

 private:
  explicit RequestFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The body as it goes to the service.
struct OutgoingBody {
  std::string bytes;                      // used when reader is null
  std::unique_ptr<net::BodyReader> reader;
  std::int64_t length = -1;               // -1: not known (sent chunked)
  std::string content_type;
};

// params' body with its "output_dir" set to output_dir: a multipart form
// has the field's value replaced (or the field added at its end), re-framed
// as it streams, so its length is then unknown; a JSON object body has the
// key set; any other body passes unchanged with the caller's length.
base::Result<OutgoingBody> prepareParseBody(const DocumentParseParams& params, const std::string& output_dir);

}  // namespace brindell::runtime::mineru
