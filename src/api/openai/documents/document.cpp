// POST "/v1/documents/parse": a document request in the MinerU service's own
// form, handed to the "mineru" runtime of the model it names and answered
// with the runtime's status, content type and body. The model name is the
// only thing read here. A multipart body streams on to the runtime: what was
// read while looking for the model field is kept (in memory, or past a few
// megabytes in an unnamed temporary file) and sent ahead of the rest, so a
// large upload is never held whole. The runtime rebuilds the form on its
// way, replacing any output folder the client named with one of its own.
// Also the document target: from a model name to a running MinerU model.
#include "api/openai/documents/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/engine_refusal.h"
#include "api/openai/shared/errors.h"
#include "api/openai/shared/media.h"
#include "api/openai/shared/text_repair.h"
#include "base/file.h"
#include "base/text/text.h"
#include "manager/manager.h"
#include "net/http/multipart.h"
#include "runtime/contract/capabilities.h"
#include "runtime/options/options.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace brindell::api::openai {

namespace {

namespace fs = std::filesystem;

// Bytes of the body held in memory before the rest goes to a file.
constexpr std::size_t kSpoolMemoryBytes = 4u << 20;
// The body ahead of the model field may be this long at most.
constexpr std::uint64_t kSpoolLimitBytes = kMaxRequestBodyBytes;
constexpr std::size_t kMaxModelFieldBytes = 1u << 20;

// The bytes read off a request body, kept to be read again from the start.
class BodySpool {
 public:
  BodySpool() = default;
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;
  ~BodySpool() {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Append(std::string_view data) {
    if (fd_ < 0 && mem_.size() + data.size() <= kSpoolMemoryBytes) {
      mem_.append(data);
      size_ += data.size();
      return base::Ok();
    }
    if (fd_ < 0) {
      auto st = OpenFile();
      if (!st) return st;
      if (auto w = base::WriteAll(fd_, mem_); !w) return w;
      std::string().swap(mem_);
    }
    if (auto w = base::WriteAll(fd_, data); !w) return w;
    size_ += data.size();
    return base::Ok();
  }

  std::uint64_t size() const { return size_; }

  base::Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t n) const {
    if (offset >= size_) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (fd_ < 0) {
      std::memcpy(buf, mem_.data() + offset, n);
      return n;
    }
    for (;;) {
      const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return base::Err(base::ErrnoError("read request spool", errno));
    }
  }

 private:
  // A file that has no name from the start, so that it goes on every way out.
  base::Status OpenFile() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string pattern = (dir / "brindell-document-XXXXXX").string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return base::Err(base::ErrnoError("create request spool", errno));
    ::unlink(pattern.c_str());
    return base::Ok();
  }

  std::string mem_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Reads src and keeps a copy of every byte in the spool.
class RecordingReader : public net::BodyReader {
 public:
  RecordingReader(net::BodyReader& src, BodySpool& spool) : src_(src), spool_(spool) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = src_.Read(buf, n);
    if (!got) {
      source_error_ = got.error();
      return got;
    }
    if (spool_.size() + *got > kSpoolLimitBytes) {
      source_error_ = base::Error("request body too large", std::string(net::kBodyTooLargeCode));
      return tl::unexpected(*source_error_);
    }
    if (auto st = spool_.Append(std::string_view(buf, *got)); !st) {
      source_error_ = st.error();
      return tl::unexpected(st.error());
    }
    return got;
  }

  // The failure of the body itself (not of its form), when one happened.
  const std::optional<base::Error>& source_error() const { return source_error_; }

 private:
  net::BodyReader& src_;
  BodySpool& spool_;
  std::optional<base::Error> source_error_;
};

// The spooled bytes, then the rest of the body.
class ReplayReader : public runtime::ByteReader {
 public:
  ReplayReader(const BodySpool& spool, net::BodyReader& rest) : spool_(spool), rest_(rest) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (offset_ < spool_.size()) {
      auto got = spool_.ReadAt(offset_, buf, n);
      if (got) offset_ += *got;
      return got;
    }
    return rest_.Read(buf, n);
  }

 private:
  const BodySpool& spool_;
  net::BodyReader& rest_;
  std::uint64_t offset_ = 0;
};

// The first non-blank "model" field of a multipart form.
base::Result<std::string> ModelFromForm(net::BodyReader& body, const std::string& boundary) {
  net::MultipartReader parts(body, boundary);
  for (;;) {
    auto part = parts.NextPart();
    if (!part) return base::WrapErr(part.error(), "invalid multipart request: {}");
    if (*part == nullptr) return base::Err("model is required");
    if ((*part)->name != "model") continue;
    auto value = net::ReadAll(**part, kMaxModelFieldBytes);
    if (!value) return base::WrapErr(value.error(), "invalid multipart request: {}");
    std::string model(base::TrimSpace(*value));
    if (!model.empty()) return model;
  }
}

// The multipart boundary when content_type names a form: nullopt for
// another type, an error for a form without one.
base::Result<std::optional<std::string>> FormBoundary(std::string_view content_type) {
  auto media = net::ParseMediaType(content_type);
  if (!media || !base::HasPrefix(base::ToLowerASCII(media->type), "multipart/form-data")) {
    return std::optional<std::string>();
  }
  auto it = media->params.find("boundary");
  if (it == media->params.end() || it->second.empty()) return base::Err("multipart boundary is required");
  return std::optional<std::string>(it->second);
}

base::Result<std::string> ModelFromJSON(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return base::WrapErr(j.error(), "invalid JSON request: {}");
  if (!j->is_object()) return base::Err("invalid JSON request: the body is no JSON object");
  std::string model;
  if (auto it = j->find("model"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return base::Err("invalid JSON request: model is no string");
    model = it->get<std::string>();
  }
  model = std::string(base::TrimSpace(model));
  if (model.empty()) return base::Err("model is required");
  return model;
}

void WriteBodyError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, net::kBodyTooLargeCode)) {
    return WriteError(w, 413, "Invalid request body: request body too large", kInvalidRequestError,
                      "request_too_large");
  }
  WriteInvalidRequest(w, "Invalid request body: " + err.message());
}

}  // namespace

base::Result<std::string> documentModelFromBody(std::string_view content_type, std::string_view body) {
  auto boundary = FormBoundary(content_type);
  if (!boundary) return tl::unexpected(boundary.error());
  if (!*boundary) return ModelFromJSON(body);
  auto reader = net::StringBody(std::string(body));
  return ModelFromForm(*reader, **boundary);
}

std::optional<runtime::ModelRuntimeInfo> DocumentRoutes::runningModelInfoForEngine(const base::Context& ctx,
                                                                                   const std::string& model,
                                                                                   const std::string& engine) {
  if (!ctx_.inference_manager) return std::nullopt;
  auto rt = ctx_.inference_manager->GetRuntime(engine);
  if (!rt) return std::nullopt;
  runtime::ModelFilter filter;
  filter.Installed = true;
  filter.InferenceEngine = engine;
  auto models = (*rt)->ListModels(ctx, filter);
  if (!models) return std::nullopt;
  for (const runtime::ModelInfo& m : *models) {
    if (m.Name == model && m.RuntimeInfo.RunStatus == "running") return m.RuntimeInfo;
  }
  return std::nullopt;
}

base::Result<documentTarget> DocumentRoutes::documentTargetForModel(net::Request& r, const std::string& model) {
  return documentTargetForModelContext(r.ctx, model);
}

base::Result<documentTarget> DocumentRoutes::documentTargetForModelContext(const base::Context& ctx,
                                                                           const std::string& model) {
  const std::string asked(base::TrimSpace(model));
  if (asked.empty()) return base::Err("model is required");
  if (!ctx_.inference_manager) return tl::unexpected(ModelNotFoundError(asked));
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  auto info = mgr.GetModelInfo(asked);
  if (!info) return tl::unexpected(ModelNotFoundError(asked));
  const std::string name = info->Name;
  if (info->Status != runtime::kInstallStatusInstalled) return base::Err("model {} is not installed", name);
  const bool parses = info->Type == "ocr" || info->HasCapability("ocr") || info->HasCapability("document-parse") ||
                      containsStringFoldOpenAI(info->Scenarios, "document-parse");
  if (!parses) return base::Err("model {} does not support document parsing", name);
  const std::string engine(runtime::kNameMinerU);
  if (!containsStringFoldOpenAI(info->InferenceEngines, engine)) {
    return base::Err("model {} does not support mineru runtime", name);
  }
  auto rt = mgr.GetRuntime(engine);
  if (!rt) return base::Err("runtime {} not found", engine);
  auto servicer = runtime::CapabilityOf<runtime::DocumentServicer>(*rt);
  if (!servicer) return base::Err("runtime {} does not support document parsing", engine);
  if (!runningModelInfoForEngine(ctx, name, engine)) {
    runtime::ModelStartOptions options;
    options.InferenceEngine = engine;
    auto launched = mgr.LaunchModel(ctx, name, &options);
    if (!launched) {
      return base::Err(base::Wrap(launched.error(), "failed to start model {}: {}", name)
                           .WithCode(std::string(kModelStartFailedCode)));
    }
  }
  auto running = runningModelInfoForEngine(ctx, name, engine);
  if (!running || running->Port <= 0) return base::Err("failed to get mineru runtime port for model {}", name);
  const runtime::RuntimeInfo rt_info = (*rt)->GetInfo();
  return documentTarget{name, std::move(servicer), running->Port,
                        firstNonEmptyOpenAI({rt_info.CurrentVersion, rt_info.Version})};
}

void DocumentRoutes::CreateDocumentParse(net::ResponseWriter& w, net::Request& r) {
  const std::string content_type = r.header.Get("Content-Type");
  auto boundary = FormBoundary(content_type);
  if (!boundary) return WriteInvalidRequest(w, boundary.error().message());

  runtime::DocumentParseParams params;
  params.ContentType = content_type;
  std::string model;
  BodySpool spool;
  std::optional<ReplayReader> replay;
  if (*boundary) {
    RecordingReader recorder(r.Body(), spool);
    auto found = ModelFromForm(recorder, **boundary);
    if (recorder.source_error()) return WriteBodyError(w, *recorder.source_error());
    if (!found) return WriteInvalidRequest(w, found.error().message());
    model = std::move(*found);
    replay.emplace(spool, r.Body());
    params.BodyReader = &*replay;
    // The bytes sent are exactly the client's, so its length still holds.
    if (r.content_length > 0) params.ContentLength = r.content_length;
  } else {
    // A JSON body is held whole, so it has the smaller limit of the two.
    if (r.content_length > static_cast<std::int64_t>(kMaxRequestBodyBytes)) {
      return WriteBodyError(w, base::Error("request body too large", std::string(net::kBodyTooLargeCode)));
    }
    auto body = r.ReadBody(kMaxRequestBodyBytes);
    if (!body) return WriteBodyError(w, body.error());
    auto found = ModelFromJSON(*body);
    if (!found) return WriteInvalidRequest(w, found.error().message());
    model = std::move(*found);
    params.Body = std::move(*body);
  }

  auto target = documentTargetForModel(r, model);
  if (!target) return writeModelResolutionError(w, target.error());
  params.Model = target->ModelName;
  base::Json logged = {{"Model", params.Model}, {"ContentType", params.ContentType}};
  // A streamed body is not held, so only a whole one is logged.
  if (params.BodyReader == nullptr) logged["Body"] = params.Body;
  ctx_.logFinalRequestPayload("/v1/documents/parse", target->ModelName, fmt::format("runtime:{}", target->Port), false,
                         logged);

  auto result = target->Servicer->ParseDocument(r.ctx, target->Port, params);
  if (!result) {
    return WriteEngineFailure(w, result.error(), "Document parse failed: ", "invalid_document",
                              "document_parse_failed");
  }
  const std::string out_type = base::TrimSpace(result->ContentType).empty() ? "application/json" : result->ContentType;
  net::WriteBody(w, result->StatusCode, out_type, repairUpstreamTextResponse(result->Body, out_type));
}

}  // namespace brindell::api::openai
