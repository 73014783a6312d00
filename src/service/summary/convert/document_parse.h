// The document-parse runtime's road: the model a conversion uses, the request
// it sends, and how the runtime's reply becomes Markdown. The conversion
// itself runs through SummaryService::ParseDocument and ParseDocumentStream.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::summary {

inline constexpr std::string_view kDocumentParseEngine = "mineru";

// True when some element, trimmed and lower-cased, equals value trimmed and lower-cased.
bool containsStringFold(const std::vector<std::string>& list, std::string_view value);
// True iff bytes, trimmed, begin with "{" or "[".
bool looksLikeJSON(std::string_view bytes);
// The first of keys whose value is text that is not blank, untrimmed; empty otherwise.
std::string pickString(const base::OrderedJson& object, std::initializer_list<std::string_view> keys);
// The first of keys whose value is a positive number (a fraction truncated,
// or a decimal integer written as text); 0 otherwise.
int pickNumber(const base::OrderedJson& object, std::initializer_list<std::string_view> keys);

// A model that parses documents: a "document-parse" scenario, the exact
// "document-parse" capability, or the "ocr" type.
bool qualifiesForDocumentParse(const runtime::ModelInfo& model);

// The percent the caller sees for a runtime report: "render" 25..50,
// "parse_page" 50..85, "finalize" 88, any other its own; within 0..100.
int remapDocumentParsePercent(std::string_view phase, int percent);

struct extractedMarkdown {
  std::string text;
  int page_count = 0;
};
// The Markdown of a reply: a JSON object's text member (top level first,
// then the first object member in document order that holds one), the
// first non-blank part of a multipart reply, else the body itself without
// a fence around it.
extractedMarkdown extractMarkdownFromBody(std::string_view content_type, std::string_view body);
// Whether a JSON reply says OCR was used ("ocr", "ocr_done", "is_ocr", "source_type").
bool isOCRContentType(std::string_view content_type, std::string_view body);

// The coded failure of a model start that failed with err.
base::Error documentParseStartError(std::string_view model_name, const base::Error& err);

}  // namespace brindell::service::summary
