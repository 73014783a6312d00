// libcurl, loaded on the first call of one of its functions rather than at
// the program's start (base/library.h). Linked, libcurl and what it pulls in
// (two TLS stacks, Kerberos, LDAP, SSH, IDN, HTTP/2: some twenty shared
// objects) took about a third of the dynamic loader's work on every start,
// although the API answers its first request without them. The functions
// the client uses are defined here. Should libcurl fail to load, every call
// fails the way curl reports a failure (a null handle or an error code), and
// the error texts say why it could not be loaded.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "base/library.h"

#include <cstdarg>

namespace {

constinit brindell::base::LazyLibrary kCurl("libcurl.so.4");

#define BRINDELL_CURL_REAL(name) static const auto real = kCurl.Function<decltype(&::name)>(#name)

// The text of an error when libcurl itself is missing.
const char* LoadFailure() { return kCurl.Failure(); }

// A value passed through the ellipsis of a setopt call, read with the type
// its option's number says, as curl itself reads it.
struct OptionValue {
  long number = 0;
  void* pointer = nullptr;
  void (*function)() = nullptr;
  curl_off_t offset = 0;
};

enum class OptionKind { kLong, kPointer, kFunction, kOffset };

OptionKind KindOf(int option) {
  switch (option / 10000 * 10000) {
    case CURLOPTTYPE_OBJECTPOINT:
    case CURLOPTTYPE_BLOB:
      return OptionKind::kPointer;
    case CURLOPTTYPE_FUNCTIONPOINT:
      return OptionKind::kFunction;
    case CURLOPTTYPE_OFF_T:
      return OptionKind::kOffset;
    default:
      return OptionKind::kLong;
  }
}

OptionValue ReadValue(OptionKind kind, va_list& ap) {
  OptionValue v;
  switch (kind) {
    case OptionKind::kLong:
      v.number = va_arg(ap, long);
      break;
    case OptionKind::kPointer:
      v.pointer = va_arg(ap, void*);
      break;
    case OptionKind::kFunction:
      v.function = va_arg(ap, void (*)());
      break;
    case OptionKind::kOffset:
      v.offset = va_arg(ap, curl_off_t);
      break;
  }
  return v;
}

// Calls a real setopt-like function with the value as it was passed.
template <typename F, typename H, typename O>
auto Forward(F real, H handle, O option, OptionKind kind, const OptionValue& v) {
  switch (kind) {
    case OptionKind::kPointer:
      return real(handle, option, v.pointer);
    case OptionKind::kFunction:
      return real(handle, option, v.function);
    case OptionKind::kOffset:
      return real(handle, option, v.offset);
    case OptionKind::kLong:
      break;
  }
  return real(handle, option, v.number);
}

}  // namespace

// curl's option parameters are enums of int, which va_start takes as they
// are; the compiler cannot know that no promotion happens.
#pragma GCC diagnostic ignored "-Wvarargs"

extern "C" {

CURLcode curl_global_init(long flags) {
  BRINDELL_CURL_REAL(curl_global_init);
  return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  BRINDELL_CURL_REAL(curl_easy_strerror);
  return real != nullptr ? real(code) : LoadFailure();
}

const char* curl_multi_strerror(CURLMcode code) {
  BRINDELL_CURL_REAL(curl_multi_strerror);
  return real != nullptr ? real(code) : LoadFailure();
}

const char* curl_url_strerror(CURLUcode code) {
  BRINDELL_CURL_REAL(curl_url_strerror);
  return real != nullptr ? real(code) : LoadFailure();
}

void curl_free(void* p) {
  BRINDELL_CURL_REAL(curl_free);
  if (real != nullptr) real(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  BRINDELL_CURL_REAL(curl_slist_append);
  return real != nullptr ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  BRINDELL_CURL_REAL(curl_slist_free_all);
  if (real != nullptr) real(list);
}

CURL* curl_easy_init(void) {
  BRINDELL_CURL_REAL(curl_easy_init);
  return real != nullptr ? real() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  BRINDELL_CURL_REAL(curl_easy_cleanup);
  if (real != nullptr) real(curl);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  BRINDELL_CURL_REAL(curl_easy_setopt);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  const OptionKind kind = KindOf(option);
  const OptionValue v = ReadValue(kind, ap);
  va_end(ap);
  return Forward(real, curl, option, kind, v);
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  BRINDELL_CURL_REAL(curl_easy_getinfo);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(curl, info, out);
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
  BRINDELL_CURL_REAL(curl_easy_pause);
  return real != nullptr ? real(curl, bitmask) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init(void) {
  BRINDELL_CURL_REAL(curl_multi_init);
  return real != nullptr ? real() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  BRINDELL_CURL_REAL(curl_multi_cleanup);
  return real != nullptr ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  BRINDELL_CURL_REAL(curl_multi_setopt);
  if (real == nullptr) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  const OptionKind kind = KindOf(option);
  const OptionValue v = ReadValue(kind, ap);
  va_end(ap);
  return Forward(real, multi, option, kind, v);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  BRINDELL_CURL_REAL(curl_multi_add_handle);
  return real != nullptr ? real(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  BRINDELL_CURL_REAL(curl_multi_remove_handle);
  return real != nullptr ? real(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  BRINDELL_CURL_REAL(curl_multi_perform);
  return real != nullptr ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  BRINDELL_CURL_REAL(curl_multi_poll);
  return real != nullptr ? real(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  BRINDELL_CURL_REAL(curl_multi_wakeup);
  return real != nullptr ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  BRINDELL_CURL_REAL(curl_multi_info_read);
  return real != nullptr ? real(multi, msgs_in_queue) : nullptr;
}

CURLSH* curl_share_init(void) {
  BRINDELL_CURL_REAL(curl_share_init);
  return real != nullptr ? real() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  BRINDELL_CURL_REAL(curl_share_cleanup);
  return real != nullptr ? real(share) : CURLSHE_NOT_BUILT_IN;
}

// The share's options take an int (what to share), a lock function or the
// functions' user pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  BRINDELL_CURL_REAL(curl_share_setopt);
  if (real == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc = CURLSHE_BAD_OPTION;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = real(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = real(share, option, va_arg(ap, void (*)()));
      break;
    case CURLSHOPT_USERDATA:
      rc = real(share, option, va_arg(ap, void*));
      break;
    default:
      break;
  }
  va_end(ap);
  return rc;
}

CURLU* curl_url(void) {
  BRINDELL_CURL_REAL(curl_url);
  return real != nullptr ? real() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  BRINDELL_CURL_REAL(curl_url_cleanup);
  if (real != nullptr) real(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  BRINDELL_CURL_REAL(curl_url_set);
  return real != nullptr ? real(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  BRINDELL_CURL_REAL(curl_url_get);
  return real != nullptr ? real(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
