// DocumentParseError: a document conversion that failed for a reason the user
// can remedy, with the snake_case code that tells the client which one. It
// travels as the detail of a base::Error; DocumentParseCodeForError finds it
// through any number of wrappings, and every other failure reads as
// "document_parse_failed".
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brindell::service::summary {

using DocumentParseFailureCode = std::string;

inline constexpr std::string_view kDocumentParseModelNotInstalled = "document_parse_model_not_installed";
inline constexpr std::string_view kDocumentParseRuntimeNotInstalled = "document_parse_runtime_not_installed";
inline constexpr std::string_view kDocumentParseRuntimeOutdated = "document_parse_runtime_outdated";
inline constexpr std::string_view kDocumentParseRuntimeUnavailable = "document_parse_runtime_unavailable";
inline constexpr std::string_view kDocumentParseModelStartFailed = "document_parse_model_start_failed";
inline constexpr std::string_view kDocumentParseFailed = "document_parse_failed";
// Too many documents were being converted for this one to wait its turn.
inline constexpr std::string_view kDocumentParseBusy = "document_parse_busy";

class DocumentParseError : public base::ErrorDetail {
 public:
  DocumentParseFailureCode Code;
  std::string Message;     // shown to the user
  std::string ModelName;   // the document-parse model concerned, or empty
  std::string EngineName;  // the runtime concerned, or empty
  base::Json Details;      // an object of facts of the start failure, or null
  std::optional<base::Error> Cause;

  // Message when set, else the cause's text, else the code.
  std::string Error() const;
  const base::Error* Unwrap() const { return Cause ? &*Cause : nullptr; }
  // The error value carrying this record: its text is Error(), its code
  // Code, its cause Cause.
  base::Error ToError() const;
};

// The DocumentParseError err is or wraps, or nullptr.
const DocumentParseError* AsDocumentParseError(const base::Error& err);

// The code of the first DocumentParseError in err's chain when it is not
// empty; "document_parse_failed" otherwise.
DocumentParseFailureCode DocumentParseCodeForError(const base::Error& err);

}  // namespace brindell::service::summary
