/*
 * Turns start and health failures into base::Error values that keep their full record as a detail.
 * The text is computed by Error() at the moment of ToError(), so a record must be complete before
 * it is converted. WrapStartModelError looks for a record first and adds one only when none is
 * found, while ErrStartModelContext adds one in every case.
 */
#include "runtime/server/start_error.h"

#include "base/text/text.h"

#include <memory>

namespace brindell::runtime {

std::string StartModelError::Error() const {
  std::string text = Message.empty() ? fmt::format("start_model[{}]", Code)
                                     : fmt::format("start_model[{}]: {}", Code, Message);
  if (Cause) text = fmt::format("{}: {}", text, Cause->message());
  return text;
}

StartModelError& StartModelError::WithCause(base::Error cause) {
  Cause = std::move(cause);
  return *this;
}

StartModelError& StartModelError::WithDetail(const std::string& key, base::Json value) {
  // Detail starts as null; a value that is not an object is replaced, since keys can be set only
  // on an object.
  if (!Detail.is_object()) Detail = base::Json::object();
  Detail[key] = std::move(value);
  return *this;
}

base::Error StartModelError::ToError() const {
  base::Error err(Error(), Code);
  if (Cause) err = err.WithCause(*Cause);
  // The detail is a copy, so later changes to this record do not reach the error.
  return err.WithDetail(std::make_shared<const StartModelError>(*this));
}

base::Error NewStartModelError(StartModelCode code, std::string message) {
  return StartModelError(std::move(code), std::move(message)).ToError();
}

const StartModelError* AsStartModelError(const base::Error& err) { return base::As<StartModelError>(err); }

base::Error WrapStartModelError(std::string_view code, const base::Error& err) {
  if (AsStartModelError(err) != nullptr) return err;
  // err's text serves as message and again as cause, so it shows twice in the result.
  return StartModelError(std::string(code), err.message()).WithCause(err).ToError();
}

base::Status WrapStartModelError(std::string_view code, const base::Status& status) {
  if (status) return status;
  return base::Err(WrapStartModelError(code, status.error()));
}

base::Error ErrStartModelContext(const base::Error& err) {
  return StartModelError(std::string(kStartContextCanceled), err.message()).WithCause(err).ToError();
}

std::string RuntimeHealthError::Error() const {
  if (Models.empty()) return Err.message();
  return fmt::format("{}: {}", base::Join(Models, ","), Err.message());
}

base::Error RuntimeHealthError::ToError() const {
  return base::Error(Error()).WithCause(Err).WithDetail(std::make_shared<const RuntimeHealthError>(*this));
}

}  // namespace brindell::runtime
