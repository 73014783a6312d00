// Error and Result: the one failure type of the program.
// An Error carries a message, an optional stable code, an optional cause and
// an optional typed detail. Wrap() builds the "operation: cause" chain that
// callers walk with Is() and As().
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::base {

// Extra typed data an error can carry (an exit status, a start-error record).
// Subclass it and read it back with As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// Asks the command root to exit with this status instead of printing the error.
struct ExitStatus : ErrorDetail {
  explicit ExitStatus(int s) : status(s) {}
  int status;
};

class Error {
 public:
  // An error with this message and, optionally, a stable code.
  explicit Error(std::string message, std::string code = {});

  const std::string& message() const { return rep_->message; }
  const std::string& code() const { return rep_->code; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }
  const ErrorDetail* detail() const { return rep_->detail.get(); }

  // A copy of this error with a different code / detail / cause attached.
  Error WithCode(std::string code) const;
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;
  Error WithCause(const Error& cause) const;

  // True iff this error and other are the same error value (copies share identity).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::string code;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline Status Ok() { return {}; }

// tl::unexpected holding an error whose message is fmt-formatted.
template <typename... Args>
tl::unexpected<Error> Err(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline tl::unexpected<Error> Err(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Builds a new error whose message is `format` filled with args and, in the
// last "{}", the cause's message; the cause stays attached for Is/As.
//   Wrap(err, "failed to read config file: {}")
//   Wrap(err, "open {}: {}", path)
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args..., const std::string&> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)..., cause.message())).WithCause(cause);
}
template <typename... Args>
tl::unexpected<Error> WrapErr(const Error& cause, fmt::format_string<Args..., const std::string&> format,
                              Args&&... args) {
  return tl::unexpected<Error>(Wrap(cause, format, std::forward<Args>(args)...));
}

// True iff err or any error in its cause chain has this code.
bool Is(const Error& err, std::string_view code);
// True iff err or any error in its cause chain is the target error value.
bool Is(const Error& err, const Error& target);

// The first detail of type T in err's cause chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
  }
  return nullptr;
}

// An error from errno and the operation that failed: "<what>: <strerror>".
Error ErrnoError(std::string_view what, int errnum);

}  // namespace brindell::base

template <>
struct fmt::formatter<brindell::base::Error> : fmt::formatter<std::string_view> {
  auto format(const brindell::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
