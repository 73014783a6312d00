// The Secret Service backend of the keyring. libsecret blocks on D-Bus, so
// every call first checks that a session bus exists and then runs under a
// cancellable with a watchdog: a headless machine gets a clear error, never a hang.
#include "base/text/text.h"
#include "platform/keyring.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <stop_token>
#include <thread>

namespace brindell::platform {

// Why libsecret could not be loaded; null once it has been.
const char* SecretLibraryFailure();

namespace {

// The attribute names here must match those passed to the lookup, store and clear calls. Not
// matching on the schema name lets items be found that another program stored with the same
// attributes. The static keeps the pointer valid for the whole run.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Carries the code that makes the fallback keyrings step in, so it is used for an unusable service
// and not for a single failed item.
base::Error Unavailable(const std::string& why) {
  return base::Error("keyring unavailable: " + why, std::string(kKeyringUnavailableCode));
}

// libsecret is loaded on first use (keyring_secret_lazy.cpp).
base::Status CheckLibrary() {
  if (const char* why = SecretLibraryFailure(); why != nullptr) return base::Err(Unavailable(why));
  return {};
}

// Without a bus address GLib would try to autolaunch a bus; never let it.
base::Status CheckSessionBus() {
  // The library comes first, since a bus is of no use without it.
  if (auto st = CheckLibrary(); !st) return st;
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr != nullptr && addr[0] != '\0') return {};
  // With no address set, the usual socket in the runtime folder will do, for example
  // /run/user/1000/bus. A relative XDG_RUNTIME_DIR is ignored, and the path must be a socket, not
  // just exist.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    struct stat st;
    std::string bus = std::string(xdg) + "/bus";
    if (stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
  }
  return base::Err(Unavailable("no D-Bus session bus for the Secret Service (DBUS_SESSION_BUS_ADDRESS is not set)"));
}

// Cancels a GCancellable when a call outlives its time.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    // Started in the constructor's body, when the mutex, the condition and the flags it uses
    // already exist.
    thread_ = std::jthread([this, timeout](std::stop_token st) {
      std::unique_lock lock(mu_);
      // wait_for returns the predicate's value, so false means that the time ran out or a stop was
      // requested; only the first of these cancels. A call done in 50 ms of a 10 s limit sets
      // done_ and the thread ends without firing.
      if (!cv_.wait_for(lock, st, timeout, [this] { return done_; }) && !st.stop_requested()) {
        // Set before the cancel, so that when the blocked call returns because of it, fired()
        // already tells the reason.
        fired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      // The order matters: done_ is set under the lock so the wake-up can't be missed, the thread
      // is joined, and only then is the cancellable released, which the thread may use until it
      // ends.
      done_ = true;
    }
    cv_.notify_all();
    thread_.request_stop();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;  // guards done_, fired_
  std::condition_variable_any cv_;
  bool done_ = false;
  bool fired_ = false;
  std::jthread thread_;
};

class SecretServiceKeyring : public Keyring {
 public:
  explicit SecretServiceKeyring(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  base::Result<std::string> Get(const std::string& service, const std::string& account) override {
    if (auto st = CheckSessionBus(); !st) return tl::unexpected(st.error());
    // Lives until the function returns, so it still covers the call to Failure, which asks whether
    // it fired.
    Watchdog dog(timeout_);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(Schema(), dog.cancellable(), &error, "service", service.c_str(),
                                                "username", account.c_str(), nullptr);
    if (error != nullptr) return base::Err(Failure(error, dog));
    // A null result without an error means that no item matched.
    if (secret == nullptr) return base::Err(KeyringNotFound(service, account));
    std::string out(secret);
    // The buffer belongs to libsecret's allocator and is released with its own function, after the
    // copy is made.
    secret_password_free(secret);
    return out;
  }

  base::Status Set(const std::string& service, const std::string& account, const std::string& secret) override {
    // Checked before the bus, so a bad secret gets the same plain error with or without a session,
    // and no fallback store is tried for it.
    if (secret.size() > kMaxSecretBytes) return base::Err("secret too long for keyring: {} bytes", secret.size());
    if (!base::IsValidUTF8(secret)) return base::Err("secret for keyring is not valid UTF-8");
    if (auto st = CheckSessionBus(); !st) return st;
    Watchdog dog(timeout_);
    GError* error = nullptr;
    std::string label = fmt::format("Password for '{}' on '{}'", account, service);
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             dog.cancellable(), &error, "service", service.c_str(), "username",
                                             account.c_str(), nullptr);
    if (error != nullptr) return base::Err(Failure(error, dog));
    if (!ok) return base::Err("keyring: the Secret Service did not store the secret");
    return {};
  }

  base::Status Delete(const std::string& service, const std::string& account) override {
    if (auto st = CheckSessionBus(); !st) return st;
    Watchdog dog(timeout_);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(Schema(), dog.cancellable(), &error, "service", service.c_str(),
                                                  "username", account.c_str(), nullptr);
    if (error != nullptr) return base::Err(Failure(error, dog));
    // False without an error means nothing matched, which is reported as not found like in the
    // other stores.
    if (!removed) return base::Err(KeyringNotFound(service, account));
    return {};
  }

 private:
  // Takes ownership of error and frees it, so the message and the domain are read first.
  base::Error Failure(GError* error, Watchdog& dog) {
    std::string message = error->message != nullptr ? error->message : "unknown error";
    // Bus and connection failures mean no usable Secret Service, not a failed item.
    bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR;
    g_error_free(error);
    // Tested before the domain: a cancelled call reports a G_IO_ERROR, and its text would say only
    // that it was cancelled, not that the time ran out.
    if (dog.fired()) {
      return Unavailable(fmt::format("no answer from the Secret Service within {}",
                                     base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_))));
    }
    if (unreachable) return Unavailable(message);
    // No code is attached, so the fallback keyrings pass this error on instead of turning to their
    // own copy.
    return base::Error("keyring: " + message);
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Keyring> NewSecretServiceKeyring(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceKeyring>(timeout);
}

}  // namespace brindell::platform
