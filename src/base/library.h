// A shared library opened on the first use of one of its functions rather
// than linked: linked, it and the libraries it needs are mapped and
// relocated before main on every start, whether or not the run ever calls
// it. The code that calls such a library defines the functions it uses
// itself, each looking its real one up once (Function) and handing its
// arguments on, so that the callers use the library's own header as always.
#pragma once

#include <mutex>

namespace brindell::base {

class LazyLibrary {
 public:
  // soname: the file name the dynamic loader looks for ("libcurl.so.4").
  explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The function called name, as a pointer of type F (the type of the
  // caller's own definition, which the library's header fixes); null when
  // the library cannot be loaded or lacks it. Loads the library on the
  // first call; it stays loaded for the life of the process.
  template <typename F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  void* Symbol(const char* name) const;

  // Why a function was missing: the loader's reason the library could not
  // be loaded, or that it lacks a function this program needs.
  const char* Failure() const;

 private:
  void Load() const;

  const char* soname_;
  // Set once, under once_. Nothing here needs destroying, so a library
  // object may be a namespace-scope constant that calls at exit still reach.
  mutable std::once_flag once_;
  mutable void* handle_ = nullptr;
  mutable char failure_[256] = {};
};

}  // namespace brindell::base
