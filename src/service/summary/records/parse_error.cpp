/*
 * Packs a failed document conversion into a base::Error that carries a copy of the whole record as
 * its detail, and later finds that record again to read its code.
 */
#include "service/summary/records/parse_error.h"

#include <memory>

namespace brindell::service::summary {

std::string DocumentParseError::Error() const {
  if (!Message.empty()) return Message;
  if (Cause) return Cause->message();
  return Code;
}

base::Error DocumentParseError::ToError() const {
  base::Error err(Error(), Code);
  if (Cause) err = err.WithCause(*Cause);
  return err.WithDetail(std::make_shared<const DocumentParseError>(*this));
}

const DocumentParseError* AsDocumentParseError(const base::Error& err) { return base::As<DocumentParseError>(err); }

DocumentParseFailureCode DocumentParseCodeForError(const base::Error& err) {
  const DocumentParseError* found = AsDocumentParseError(err);
  // An empty code is treated like a missing record, so callers always receive a non-empty one.
  if (found == nullptr || found->Code.empty()) return DocumentParseFailureCode(kDocumentParseFailed);
  return found->Code;
}

}  // namespace brindell::service::summary
