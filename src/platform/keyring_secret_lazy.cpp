// libsecret, loaded on the first call of one of its functions rather than
// at the program's start (base/library.h): with GLib, GIO and what they
// need, a dozen shared objects that only a read or write of a kept secret
// uses. The functions keyring_secret.cpp calls are defined here; the
// variadic ones gather their attributes as libsecret's own do and hand them
// to its table-taking forms. SecretLibraryFailure says whether it loaded.
#include <libsecret/secret.h>

#include "base/library.h"

#include <cstdarg>

namespace brindell::platform {

// The libraries' own scope reaches GLib and GIO through libsecret's needs.
constinit base::LazyLibrary kSecret("libsecret-1.so.0");

const char* SecretLibraryFailure() {
  return kSecret.Symbol("secret_password_lookupv_sync") != nullptr ? nullptr : kSecret.Failure();
}

}  // namespace brindell::platform

namespace {

#define BRINDELL_SECRET_REAL(name) \
  static const auto real = brindell::platform::kSecret.Function<decltype(&::name)>(#name)

// The attributes of a variadic call (name, value, ..., NULL) as a table;
// null when libsecret is missing or refuses them (it names why in a
// warning).
GHashTable* Attributes(const SecretSchema* schema, va_list ap) {
  BRINDELL_SECRET_REAL(secret_attributes_buildv);
  return real != nullptr ? real(schema, ap) : nullptr;
}

void Release(GHashTable* table) {
  BRINDELL_SECRET_REAL(g_hash_table_unref);
  if (real != nullptr && table != nullptr) real(table);
}

// call(attributes) over the attributes of a variadic call, the table freed
// after it; fallback when libsecret or the attributes are missing.
template <typename R, typename F>
R WithAttributes(const SecretSchema* schema, va_list ap, bool available, R fallback, F call) {
  GHashTable* attributes = Attributes(schema, ap);
  R out = available && attributes != nullptr ? call(attributes) : fallback;
  Release(attributes);
  return out;
}

}  // namespace

extern "C" {

gchar* secret_password_lookup_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
  BRINDELL_SECRET_REAL(secret_password_lookupv_sync);
  va_list ap;
  va_start(ap, error);
  gchar* secret = WithAttributes<gchar*>(schema, ap, real != nullptr, nullptr, [&](GHashTable* attributes) {
    return real(schema, attributes, cancellable, error);
  });
  va_end(ap);
  return secret;
}

gboolean secret_password_store_sync(const SecretSchema* schema, const gchar* collection, const gchar* label,
                                    const gchar* password, GCancellable* cancellable, GError** error, ...) {
  BRINDELL_SECRET_REAL(secret_password_storev_sync);
  va_list ap;
  va_start(ap, error);
  gboolean ok = WithAttributes<gboolean>(schema, ap, real != nullptr, FALSE, [&](GHashTable* attributes) {
    return real(schema, attributes, collection, label, password, cancellable, error);
  });
  va_end(ap);
  return ok;
}

gboolean secret_password_clear_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
  BRINDELL_SECRET_REAL(secret_password_clearv_sync);
  va_list ap;
  va_start(ap, error);
  gboolean removed = WithAttributes<gboolean>(schema, ap, real != nullptr, FALSE, [&](GHashTable* attributes) {
    return real(schema, attributes, cancellable, error);
  });
  va_end(ap);
  return removed;
}

void secret_password_free(gchar* password) {
  BRINDELL_SECRET_REAL(secret_password_free);
  if (real != nullptr) real(password);
}

GCancellable* g_cancellable_new(void) {
  BRINDELL_SECRET_REAL(g_cancellable_new);
  return real != nullptr ? real() : nullptr;
}

void g_cancellable_cancel(GCancellable* cancellable) {
  BRINDELL_SECRET_REAL(g_cancellable_cancel);
  if (real != nullptr && cancellable != nullptr) real(cancellable);
}

void g_object_unref(gpointer object) {
  BRINDELL_SECRET_REAL(g_object_unref);
  if (real != nullptr && object != nullptr) real(object);
}

void g_error_free(GError* error) {
  BRINDELL_SECRET_REAL(g_error_free);
  if (real != nullptr) real(error);
}

GQuark g_io_error_quark(void) {
  BRINDELL_SECRET_REAL(g_io_error_quark);
  return real != nullptr ? real() : 0;
}

GQuark g_dbus_error_quark(void) {
  BRINDELL_SECRET_REAL(g_dbus_error_quark);
  return real != nullptr ? real() : 0;
}

}  // extern "C"
