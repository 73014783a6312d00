// The store's lifecycle: loading or seeding the state file, setting a
// damaged one aside, the writes with the secrets moved to the credential
// store, and the writer that gathers the changes of open QR logins.
#include "service/gateway/store/store.h"

#include "base/file.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/gateway/state/assistant_chat.h"
#include "service/gateway/state/state.h"
#include "service/gateway/state/state_file.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace brindell::service::gateway {

namespace {

// The first two go with a file that is set aside whole and replaced by the default state; the
// third goes with a file whose readable records are kept.
constexpr std::string_view kInvalidFileWarning = "gateway state file is invalid, starting with default state";
constexpr std::string_view kUnreadableFileWarning = "gateway state file could not be read, starting with default state";
constexpr std::string_view kDamagedFileWarning = "gateway state file is damaged in part, keeping what could be read";

}  // namespace

// Members are initialized in the order the class declares them, not the order written here:
// logger_ must be declared before secrets_, and now_ before state_, because their initializers use
// them.
Store::Store(std::shared_ptr<logger::Logger> logger, StoreOptions options)
    : logger_(logger ? std::move(logger) : logger::ProcessLogger()),
      now_(options.now ? std::move(options.now) : [] { return base::Time::Now(); }),
      defaultWechatBaseURL_(std::move(options.defaultWechatBaseURL)),
      defaultQQBaseURL_(std::move(options.defaultQQBaseURL)),
      writeDelay_(options.writeDelay),
      secrets_(std::move(options.keyring), logger_),
      state_(defaultGatewayState(now_())) {}

Store::~Store() {
  // Must come before mu_ is taken: the writer needs mu_ to wake and return, so joining it with the
  // lock held would never end.
  StopWriter();
  // Without a shutdown the changes still waiting for the writer go out now.
  std::unique_lock lock(mu_);
  if (writePending_ && !path_.empty()) {
    if (auto st = persistLocked(base::Context()); !st) {
      logger_->Warn("gateway state write failed", {{"error", st.error().message()}});
    }
  }
}

std::string Store::NowText() const { return TimeText(Now()); }

std::string Store::Path() const {
  std::shared_lock lock(mu_);
  return path_;
}

// mu_ is held only to set the path, since loadOrSeed locks it again itself. The writer thread
// starts after a successful load, so it never sees a half-loaded state; a second Open keeps the
// thread already running.
base::Status Store::Open(const base::Context& ctx, std::string path) {
  {
    std::unique_lock lock(mu_);
    path_ = std::move(path);
  }
  if (base::Status st = loadOrSeed(ctx); !st) {
    // Without a loaded state no later write may replace what the file holds.
    std::unique_lock lock(mu_);
    // With an empty path persistLocked refuses to write, and Flush and the destructor do nothing.
    path_.clear();
    return st;
  }
  if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { runWriter(stop); });
  return base::Ok();
}

// The stop request also ends the writer's waits, which take its token, so the join does not last
// the whole write delay. The caller must not hold mu_. Calling it again, or before Open, is no
// change.
void Store::StopWriter() {
  if (!writer_.joinable()) return;
  writer_.request_stop();
  writer_.join();
  writer_ = std::jthread();
}

// Writes whether or not a change is waiting; persistLocked skips the disk when the text is the
// same. A store that has no path succeeds with nothing done.
base::Status Store::Flush(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  std::unique_lock lock(mu_);
  if (path_.empty()) return base::Ok();
  return persistLocked(ctx);
}

// A missing or blank file is seeded with the default state, an unreadable one is set aside and
// then seeded, and one damaged in part is loaded with what could be read. The work is done on
// local copies, and mu_ is taken only to put the result in place.
base::Status Store::loadOrSeed(const base::Context& ctx) {
  const std::string path = Path();
  if (!base::Exists(path)) return seedAndWrite(ctx);
  auto read = ReadStateFile(path);
  if (!read) {
    const bool invalid = base::Is(read.error(), kInvalidStateCode);
    // Seeding writes to the same path, so it may follow only once the old file has been moved
    // away; otherwise its contents would be overwritten.
    if (auto st = setAside(path, read.error(), invalid ? kInvalidFileWarning : kUnreadableFileWarning); !st) return st;
    return seedAndWrite(ctx);
  }
  if (read->blank) return seedAndWrite(ctx);
  GatewayState decoded = std::move(read->state);
  secrets_.FillFromStore(decoded);
  GatewayState state = normalizeState(std::move(decoded), Now());
  gateway::SyncAssistantChatSessions(state);
  // A secret the file still held in clear moves into the store now and
  // leaves the file at its next write.
  if (auto st = secrets_.StoreFrom(state); !st) {
    logger_->Warn("Failed to move gateway secrets into the credential store", {{"error", st.error().message()}});
  }
  std::unique_lock lock(mu_);
  state_ = std::move(state);
  if (!read->damage.empty()) {
    // The file's other records stay readable beside it; the state file
    // itself becomes sound at once, so the next start reads it whole.
    const std::string aside = asideName(path);
    std::error_code ec;
    // The error_code form does not throw; ec then decides whether the warning names a copy and
    // whether the file is rewritten now.
    std::filesystem::copy_file(path, aside, ec);
    logger_->Warn(kDamagedFileWarning, {{"path", path},
                                        {"error", read->damage},
                                        {"lost", base::Join(read->lost, ", ")},
                                        {"aside", ec ? "" : aside},
                                        {"bindings", static_cast<std::int64_t>(state_.Bindings.size())},
                                        {"credentials", static_cast<std::int64_t>(state_.Credentials.size())}});
    // Without its copy the damaged file is not replaced before it must be.
    if (auto st = ec ? base::Ok() : persistLocked(ctx); !st) {
      logger_->Warn("gateway state write failed", {{"path", path}, {"error", st.error().message()}});
    }
  } else if (read->pruned > 0) {
    logger_->Info("gateway state file trimmed to the newest QR binding sessions",
                  {{"path", path}, {"dropped_sessions", static_cast<std::int64_t>(read->pruned)}});
    // On a first Open the writer does not exist yet, so nobody hears the wake; the flag alone
    // makes its first wait return at once.
    writePending_ = true;
    writeWake_.notify_all();
  }
  return base::Ok();
}

base::Status Store::seedAndWrite(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  state_ = defaultGatewayState(Now());
  state_.UpdatedAt = NowText();
  return persistLocked(ctx);
}

std::string Store::asideName(const std::string& path) const {
  const std::string base_name = path + ".bad-" + Now().UTC().Format("%Y%m%dT%H%M%SZ");
  std::string aside = base_name;
  // A second file set aside within the same second gets "-1", the next "-2", so no earlier copy is
  // replaced.
  for (int n = 1; base::Exists(aside); ++n) aside = base_name + "-" + std::to_string(n);
  return aside;
}

// A rename keeps the file's bytes as they were. If it fails, the error names both reasons and
// carries the read error as its cause, and loadOrSeed stops without seeding.
base::Status Store::setAside(const std::string& path, const base::Error& why, std::string_view warning) {
  const std::string aside = asideName(path);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    return base::Err(base::Error(fmt::format("gateway state file {} cannot be loaded ({}) nor set aside: {}", path,
                                             why.message(), ec.message()))
                         .WithCause(why));
  }
  logger_->Warn(warning, {{"path", path}, {"error", why.message()}, {"aside", aside}});
  return base::Ok();
}

// The caller holds mu_ exclusively, because writePending_ changes here. Works on a copy of the
// state: its secrets go to the credential store first, then the text is encoded without them. A
// failure to store them is held back until the file is written, so the other changes still reach
// the disk.
base::Status Store::persistLocked(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  if (path_.empty()) return base::Err("gateway service is not started: it has no state file yet");
  GatewayState stored = StoredState(state_);
  base::Status secrets = secrets_.StoreFrom(stored);
  std::string text = EncodeGatewayState(GatewaySecrets::WithoutSecrets(std::move(stored)));
  {
    std::lock_guard file(fileMu_);
    // Unchanged text costs no write. lastText_ is updated only after a successful write, so a
    // failed one is attempted again with the same text.
    if (text != lastText_) {
      base::Status written = base::WriteFileAtomic(path_, text, 0600);
      if (!written) return written;
      lastText_ = std::move(text);
    }
  }
  writePending_ = false;
  // The code lets a caller tell this from a failed file write. The pending flag is already down,
  // so this error alone does not make the writer try again.
  if (!secrets) return base::Err(base::Error(secrets.error().message(), std::string(kSecretNotKeptCode)));
  return base::Ok();
}

void Store::runWriter(std::stop_token stop) {
  std::unique_lock lock(mu_);
  bool failing = false;
  // Returns false only when a stop is requested with nothing pending. With a write pending it
  // returns true even during a stop, which the check after the pause catches.
  while (writeWake_.wait(lock, stop, [this] { return writePending_; })) {
    // The changes of the next moments go out with this one; a stop leaves
    // them to shutdown's own write.
    (void)writeWake_.wait_for(lock, stop, writeDelay_, [] { return false; });
    if (stop.stop_requested()) return;
    // mu_ is free during the pause, so a Flush or Persist may have written the changes already.
    if (!writePending_) continue;
    gateway::PruneSessions(state_.Sessions);
    gateway::SyncAssistantChatSessions(state_);
    if (auto st = persistLocked(base::Context()); !st) {
      // Still pending: tried again after the next pause, warned once.
      if (!failing) logger_->Warn("gateway state write failed", {{"path", path_}, {"error", st.error().message()}});
      failing = true;
      continue;
    }
    failing = false;
  }
}

// ---- the writer's operations ----

base::Status Store::Writer::Persist(const base::Context& ctx) { return store_->persistLocked(ctx); }

bool Store::Writer::TokenKept(const std::string& recordID, const std::string& token) {
  return store_->secrets_.Kept(recordID, "token", token);
}

// Only stamps the time; a write still needs Persist or ScheduleWrite.
void Store::Writer::Touch() { store_->state_.UpdatedAt = store_->NowText(); }

// Returns without touching the disk: the writer thread writes after its delay, and calls made in
// the meantime share that one write. No lock is taken here, so the caller must hold mu_.
void Store::Writer::ScheduleWrite() {
  store_->writePending_ = true;
  store_->writeWake_.notify_all();
}

void Store::Writer::PruneSessions() {
  gateway::PruneSessions(store_->state_.Sessions);
  gateway::SyncAssistantChatSessions(store_->state_);
}

void Store::Writer::ExpireSessions(base::Time at) { gateway::ExpireSessions(store_->state_, at); }

void Store::Writer::SetActiveBinding(std::string_view platform, const std::string& bindingID) {
  gateway::SetActiveBinding(store_->state_, platform, bindingID);
}

// The pointer leads into the state's own list: use it only under the lock, and look it up again
// after sessions are added or pruned. Null when no session has the id.
QRCodeSession* Store::Writer::FindSession(const std::string& id) {
  for (auto& s : store_->state_.Sessions) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

void Store::Writer::SyncAssistantChatSessions() { gateway::SyncAssistantChatSessions(store_->state_); }

}  // namespace brindell::service::gateway
