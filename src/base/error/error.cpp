/*
 * Builds errors as handles to a shared constant record. Each With method copies the record,
 * changes one field in the copy and returns a new handle, so errors already handed out never
 * change. Both forms of Is search from the error itself down its chain of causes.
 */
#include "base/error/error.h"

#include "base/error/errno_detail.h"

#include <cstring>

namespace brindell::base {

Error::Error(std::string message, std::string code)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::move(code), nullptr, nullptr})) {}

Error Error::WithCode(std::string code) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->code = std::move(code);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->detail = std::move(detail);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

// Replaces a cause set earlier instead of adding to it.
Error Error::WithCause(const Error& cause) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

bool Is(const Error& err, std::string_view code) {
  // Without this, an empty code would match an error that carries none.
  if (code.empty()) return false;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() == code) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

Error ErrnoError(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The errno travels as a detail too, so HasErrno can find it without parsing the text.
  return Error(fmt::format("{}: {}", what, text)).WithDetail(std::make_shared<ErrnoDetail>(errnum));
}

}  // namespace brindell::base
