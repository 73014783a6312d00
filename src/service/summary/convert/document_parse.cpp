#include "service/summary/convert/document_parse.h"

#include "base/text/number.h"
#include "base/text/text.h"
#include "net/http/http.h"
#include "net/http/multipart.h"
#include "runtime/server/start_error.h"
#include "service/summary/prompts/text.h"
#include "service/summary/records/parse_error.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace brindell::service::summary {

namespace {

std::string documentMediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  return base::ToLower(base::TrimSpace(type));
}

// The reply as one JSON object when it is (or looks like) JSON.
std::optional<base::OrderedJson> documentReplyObject(std::string_view content_type, std::string_view body) {
  if (!base::Contains(documentMediaType(content_type), "json") && !looksLikeJSON(body)) return std::nullopt;
  base::Result<base::OrderedJson> parsed = base::ParseOrderedJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::string firstMultipartText(std::string_view content_type, std::string_view body) {
  if (!base::HasPrefix(documentMediaType(content_type), "multipart/")) return {};
  base::Result<net::MediaType> media = net::ParseMediaType(content_type);
  if (!media) return {};
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty()) return {};
  std::unique_ptr<net::BodyReader> reader = net::StringBody(std::string(body));
  net::MultipartReader parts(*reader, boundary->second);
  while (true) {
    base::Result<net::MultipartPart*> part = parts.NextPart();
    if (!part || *part == nullptr) return {};
    base::Result<std::string> content = net::ReadAll(**part);
    if (!content) return {};
    if (!base::IsBlank(*content)) return base::TrimmedCopy(*content);
  }
}

}  // namespace

bool containsStringFold(const std::vector<std::string>& list, std::string_view value) {
  const std::string want = base::ToLower(base::TrimSpace(value));
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return base::ToLower(base::TrimSpace(s)) == want; });
}

bool looksLikeJSON(std::string_view bytes) {
  std::string_view t = base::TrimSpace(bytes);
  return !t.empty() && (t[0] == '{' || t[0] == '[');
}

std::string pickString(const base::OrderedJson& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string() && !base::IsBlank(it->get_ref<const std::string&>())) {
      return it->get<std::string>();
    }
  }
  return {};
}

int pickNumber(const base::OrderedJson& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_number_float()) {
      const double v = it->get<double>();
      if (v > 0) return static_cast<int>(std::min(v, 2147483647.0));
    } else if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > 0) return static_cast<int>(std::min<std::uint64_t>(v, 2147483647));
    } else if (it->is_number_integer()) {
      const auto v = it->get<std::int64_t>();
      if (v > 0) return static_cast<int>(std::min<std::int64_t>(v, 2147483647));
    } else if (it->is_string()) {
      const std::optional<int> v = base::ParseInt<int>(it->get_ref<const std::string&>());
      if (v && *v > 0) return *v;
    }
  }
  return 0;
}

bool qualifiesForDocumentParse(const runtime::ModelInfo& model) {
  return containsStringFold(model.Scenarios, "document-parse") ||
         std::find(model.Capabilities.begin(), model.Capabilities.end(), "document-parse") !=
             model.Capabilities.end() ||
         model.Type == "ocr";
}

int remapDocumentParsePercent(std::string_view phase, int percent) {
  int p = percent;
  if (phase == "render") {
    p = 25 + percent * 25 / 100;
  } else if (phase == "parse_page") {
    p = 50 + percent * 35 / 100;
  } else if (phase == "finalize") {
    p = 88;
  }
  return std::clamp(p, 0, 100);
}

extractedMarkdown extractMarkdownFromBody(std::string_view content_type, std::string_view body) {
  if (body.empty()) return {};
  if (std::optional<base::OrderedJson> object = documentReplyObject(content_type, body)) {
    if (std::string text = pickString(*object, {"markdown", "text", "content", "data", "result"}); !text.empty()) {
      return {std::move(text), pickNumber(*object, {"page_count", "pageCount", "pages", "total_pages"})};
    }
    for (const auto& [key, member] : object->items()) {
      if (!member.is_object()) continue;
      if (std::string text = pickString(member, {"markdown", "text", "content"}); !text.empty()) {
        return {std::move(text), pickNumber(member, {"page_count", "pageCount", "pages"})};
      }
    }
  }
  if (std::string text = firstMultipartText(content_type, body); !text.empty()) return {std::move(text), 0};
  return {unfencedText(base::TrimSpace(body)), 0};
}

bool isOCRContentType(std::string_view content_type, std::string_view body) {
  std::optional<base::OrderedJson> object = documentReplyObject(content_type, body);
  if (!object) return false;
  for (std::string_view key : {"ocr", "ocr_done", "is_ocr", "source_type"}) {
    auto it = object->find(key);
    if (it == object->end()) continue;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) {
      const std::string text = base::ToLower(it->get_ref<const std::string&>());
      return base::Contains(text, "ocr") || base::Contains(text, "scan");
    }
  }
  return false;
}

base::Error documentParseStartError(std::string_view model_name, const base::Error& err) {
  DocumentParseError out;
  out.Code = std::string(kDocumentParseModelStartFailed);
  out.Message = fmt::format("failed to start document-parse model {}", model_name);
  out.ModelName = std::string(model_name);
  out.EngineName = std::string(kDocumentParseEngine);
  out.Cause = err;
  if (const runtime::StartModelError* start = base::As<runtime::StartModelError>(err)) {
    if (start->Detail.is_object()) out.Details = start->Detail;
    const std::string& code = start->Code;
    if (code == runtime::kStartExecutableMissing || code == runtime::kStartRuntimePathMissing ||
        code == runtime::kStartRuntimeLibraryMissing) {
      out.Code = std::string(kDocumentParseRuntimeNotInstalled);
      out.Message = "MinerU runtime is not installed correctly";
    } else if (code == runtime::kStartModelFileMissing || code == runtime::kStartModelPathMissing) {
      out.Code = std::string(kDocumentParseModelNotInstalled);
      out.Message = fmt::format("document-parse model {} is not installed correctly", model_name);
    } else if (code == runtime::kStartRuntimeNotInstalled) {
      const bool outdated = start->Detail.is_object() && start->Detail.contains("required_version");
      out.Code = std::string(outdated ? kDocumentParseRuntimeOutdated : kDocumentParseRuntimeNotInstalled);
      out.Message = outdated ? "MinerU runtime is outdated" : "MinerU runtime is not installed";
    }
  }
  return out.ToError();
}

}  // namespace brindell::service::summary
