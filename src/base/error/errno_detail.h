// The errno behind an error, for callers that must tell one cause from
// another (access denied, a missing file) without reading the message.
// ErrnoError attaches it.
#pragma once

#include "base/error/error.h"

namespace brindell::base {

struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int e) : errnum(e) {}
  int errnum;
};

// True iff err or an error in its cause chain carries one of these errnos.
template <typename... Errnos>
bool HasErrno(const Error& err, Errnos... errnos) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const ErrnoDetail*>(e->detail()); d != nullptr && ((d->errnum == errnos) || ...)) {
      return true;
    }
  }
  return false;
}

}  // namespace brindell::base
