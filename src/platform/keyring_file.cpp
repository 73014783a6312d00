/*
 * Keeps secrets in one JSON file and wraps another keyring so that the file steps in when that one
 * is unavailable. Each call on the file store takes the lock and loads the whole file; a change
 * edits the loaded map and writes all of it back, so nothing is cached between calls. The wrapper
 * asks the primary first and decides by error code whether the file may answer: an outage opens
 * the way to it, and for reads and deletes a missing secret does too.
 */
#include "base/file.h"
#include "base/stores.h"
#include "base/text/json.h"
#include "platform/keyring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace brindell::platform {

namespace {

constexpr std::string_view kKeysFileName = base::stores::NameOf(base::stores::kKeys.path);
// Far above what a person keeps; a file beyond these is not ours to read.
constexpr std::size_t kMaxKeptSecrets = 1024;
// 8 MiB. The most secrets allowed, 1024 of 2560 bytes each, come to 2.5 MiB, which leaves room for
// names and JSON escapes.
constexpr off_t kMaxKeysFileBytes = 8 << 20;

bool StoreUnavailable(const base::Error& e) { return base::Is(e, kKeyringUnavailableCode); }
bool NothingKept(const base::Error& e) { return base::Is(e, kKeyringNotFoundCode); }

}  // namespace

FileKeyring::FileKeyring(std::filesystem::path folder)
    : folder_(std::move(folder)), file_(folder_ / std::string(kKeysFileName)) {}

// Reads and checks the whole file; callers hold mu_. A missing file is an empty store and not an
// error, which is what lets the first Set create it.
base::Result<FileKeyring::Secrets> FileKeyring::Load() {
  Secrets out;
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link fails the regular-file test below whatever
  // it points to.
  if (::lstat(file_.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return base::Err(base::ErrnoError(fmt::format("secrets file {}", file_.string()), errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Err("secrets file {} is not a regular file of this user", file_.string());
  }
  if (st.st_size > kMaxKeysFileBytes) return base::Err("secrets file {} is larger than it can be", file_.string());
  auto text = base::ReadFile(file_);
  if (!text) return tl::unexpected(text.error());
  auto doc = base::ParseJSON(*text);
  auto damaged = [&] { return base::Err("secrets file {} is damaged; it is left as it is", file_.string()); };
  if (!doc || !doc->is_object() || !doc->contains("secrets") || !(*doc)["secrets"].is_array()) return damaged();
  for (const auto& e : (*doc)["secrets"]) {
    // One malformed entry fails the whole load. Skipping it would hand Set a shorter map, and the
    // save after that would erase the entry from disk.
    if (!e.is_object() || !e.contains("service") || !e["service"].is_string() || !e.contains("account") ||
        !e["account"].is_string() || !e.contains("secret") || !e["secret"].is_string()) {
      return damaged();
    }
    // If a pair appears twice in the file, the later entry wins.
    out[{e["service"].get<std::string>(), e["account"].get<std::string>()}] = e["secret"].get<std::string>();
  }
  return out;
}

// Replaces the whole file with the given map; callers hold mu_ from the load to here, so that no
// other change through this object falls in between.
base::Status FileKeyring::Save(const Secrets& secrets) {
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return base::Err("secrets folder {} is not a folder of this user", folder_.string());
    }
    // Any group or other bit triggers the chmod: 0750 & 077 is 050, so the folder is narrowed,
    // while 0700 gives 0 and is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(folder_.c_str(), 0700) != 0) {
      return base::Err(base::ErrnoError(fmt::format("narrow secrets folder {}", folder_.string()), errno));
    }
  } else if (auto made = base::MakeDirs(folder_, 0700); !made) {
    return base::WrapErr(made.error(), "make secrets folder {}: {}", folder_.string());
  }
  base::Json list = base::Json::array();
  for (const auto& [key, secret] : secrets) {
    list.push_back({{"service", key.first}, {"account", key.second}, {"secret", secret}});
  }
  // The version is written for the format's sake; Load does not look at it.
  const base::Json doc = {{"version", 1}, {"secrets", std::move(list)}};
  if (auto st2 = base::WriteFileAtomic(file_, doc.dump(2) + "\n", 0600); !st2) {
    return base::WrapErr(st2.error(), "keep secrets in {}: {}", file_.string());
  }
  return {};
}

base::Result<std::string> FileKeyring::Get(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  auto secrets = Load();
  if (!secrets) return tl::unexpected(secrets.error());
  auto it = secrets->find({service, account});
  if (it == secrets->end()) return base::Err(KeyringNotFound(service, account));
  return it->second;
}

base::Status FileKeyring::Set(const std::string& service, const std::string& account, const std::string& secret) {
  if (secret.size() > kMaxSecretBytes) return base::Err("secret too long for keyring: {} bytes", secret.size());
  std::lock_guard lock(mu_);
  auto secrets = Load();
  if (!secrets) return tl::unexpected(secrets.error());
  const auto key = std::make_pair(service, account);
  // The limit applies to new pairs only: with 1024 kept, replacing one of them still works.
  if (!secrets->contains(key) && secrets->size() >= kMaxKeptSecrets) {
    return base::Err("secrets file {} holds {} secrets already", file_.string(), secrets->size());
  }
  (*secrets)[key] = secret;
  return Save(*secrets);
}

base::Status FileKeyring::Delete(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  auto secrets = Load();
  if (!secrets) return tl::unexpected(secrets.error());
  // Returns before the save, so deleting an absent secret leaves the file untouched.
  if (secrets->erase({service, account}) == 0) return base::Err(KeyringNotFound(service, account));
  return Save(*secrets);
}

// Any failure to read, not only a missing secret, gives an empty string. Get takes mu_, so this
// must not be called with the lock held.
std::string FileKeyring::KeptIn(const std::string& service, const std::string& account) {
  return Get(service, account) ? file_.string() : std::string();
}

namespace {

// Puts a FileKeyring behind the primary. It has no lock of its own: the file store guards its map,
// and told_ is atomic.
class fileFallbackKeyring final : public Keyring {
 public:
  fileFallbackKeyring(std::shared_ptr<Keyring> primary, std::filesystem::path folder,
                      std::function<void(const std::filesystem::path&)> first_use)
      : primary_(std::move(primary)), file_(std::move(folder)), first_use_(std::move(first_use)) {}

  base::Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto got = primary_->Get(service, account);
    // Only an outage or a missing secret leads to the file. Any other error of the primary goes to
    // the caller as it is.
    if (got || !(StoreUnavailable(got.error()) || NothingKept(got.error()))) return got;
    // The file answers for the store it stands in for: a secret, not found, or its own fault.
    auto kept = file_.Get(service, account);
    if (kept) Used();
    return kept;
  }

  base::Status Set(const std::string& service, const std::string& account, const std::string& secret) override {
    auto set = primary_->Set(service, account, secret);
    if (set) {
      (void)file_.Delete(service, account);  // primary holds the newer one
      return set;
    }
    // A refusal such as a secret that is too long is final; only an outage sends the secret to the
    // file.
    if (!StoreUnavailable(set.error())) return set;
    auto kept = file_.Set(service, account, secret);
    if (kept) Used();
    return kept;
  }

  base::Status Delete(const std::string& service, const std::string& account) override {
    auto removed = primary_->Delete(service, account);
    // Both stores are asked before either result is judged, since a copy kept during an outage may
    // exist beside the primary's.
    auto kept = file_.Delete(service, account);
    if (removed || kept) return {};
    // With nothing removed, a real fault of the primary outranks the file's answer. An outage or a
    // missing secret there leaves the file to say what happened.
    if (!StoreUnavailable(removed.error()) && !NothingKept(removed.error())) return removed;
    return kept;
  }

  std::string KeptIn(const std::string& service, const std::string& account) override {
    // Same order as Get, so the answer names the store a read would be served from.
    if (primary_->Get(service, account)) return primary_->KeptIn(service, account);
    return file_.KeptIn(service, account);
  }

 private:
  void Used() {
    // exchange lets exactly one caller see false, so threads that use the file at the same moment
    // still cause a single call. The flag is set even when no callback was given.
    if (!told_.exchange(true) && first_use_) first_use_(file_.File());
  }

  std::shared_ptr<Keyring> primary_;
  FileKeyring file_;
  std::function<void(const std::filesystem::path&)> first_use_;
  std::atomic<bool> told_{false};
};

}  // namespace

std::shared_ptr<Keyring> NewFileFallbackKeyring(std::shared_ptr<Keyring> primary, std::filesystem::path folder,
                                                std::function<void(const std::filesystem::path& file)> first_use) {
  return std::make_shared<fileFallbackKeyring>(std::move(primary), std::move(folder), std::move(first_use));
}

}  // namespace brindell::platform
