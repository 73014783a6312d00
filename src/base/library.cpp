#include "base/library.h"

#include <dlfcn.h>

#include <cstdio>

namespace brindell::base {

// Lazily bound, as a linked library is: its own calls are resolved as they
// are first made. Local, so that its symbols never stand in for anyone
// else's.
void LazyLibrary::Load() const {
  std::call_once(once_, [this] {
    handle_ = ::dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      std::snprintf(failure_, sizeof failure_, "%s could not be loaded: %s", soname_,
                    why != nullptr ? why : "unknown error");
    }
  });
}

void* LazyLibrary::Symbol(const char* name) const {
  Load();
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

const char* LazyLibrary::Failure() const {
  Load();
  return failure_[0] == '\0' ? "a library this program loads lacks a function it needs" : failure_;
}

}  // namespace brindell::base
