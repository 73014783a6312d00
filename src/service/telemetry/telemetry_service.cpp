/*
 * Carries a panel event to the collector: TrackEvent cleans it and then posts, queues or drops it
 * according to the consent, ready_ and disabled_. A single background task asks the account server
 * for the address; initialize then publishes endpoint_ and posts the queue, or disable closes
 * telemetry. Each post is a task of its own in tasks_, counted in in_flight_ so that Flush can
 * wait for it. Nested locks are taken in the order mu_, sendMu_, in_flight_->mu. ServiceStartup
 * belongs before the first event, as it creates a missing client and the ids.
 */
#include "service/telemetry/telemetry_service.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "config/build_mode.h"
#include "config/build_values.h"
#include "config/paths.h"
#include "config/servers.h"
#include "service/serverbase/join_path.h"
#include "shell/bridge/binding.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace brindell::service::telemetry {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kClientTimeout = 10s;
constexpr auto kAddressDeadline = 15s;
constexpr auto kPostDeadline = 10s;
// One MiB, applied to the account server's answer and the collector's alike. A longer body is cut
// there without an error of its own.
constexpr std::size_t kMaxAnswerBytes = 1u << 20;

// Reads at most limit bytes of body; the rest is left unread.
base::Result<std::string> ReadUpTo(net::BodyReader& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // The smaller of buffer and remainder keeps the result within limit: for a limit of 20000,
    // full reads ask for 16384 and then 3616 bytes.
    auto n = body.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

base::Error StatusError(int status) { return base::Error(fmt::format("HTTP {} {}", status, net::StatusText(status))); }

// The collector's HTTP base address from the account server's envelope.
base::Result<std::string> parseReportAddrs(std::string_view body) {
  body = base::TrimSpace(body);
  if (body.empty()) return base::Err("empty response");
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  // at() and get() throw on a missing key or a wrong type; the catch below turns that into an
  // ordinary error, so nothing escapes into the background task.
  try {
    const nlohmann::json& j = *parsed;
    const std::int64_t code = j.at("code").get<std::int64_t>();
    if (code != 200) {
      // The contains test must come first, because operator[] on a const object requires the key
      // to exist. A code of 500 without a msg gives "non-success code (500)".
      std::string msg = j.contains("msg") && !j["msg"].is_null() ? j["msg"].get<std::string>() : "";
      if (msg.empty()) msg = "non-success code";
      return base::Err("{} ({})", msg, code);
    }
    // Missing or null data and httpAddr leave this empty and share one error below; an httpAddr
    // that is not a string throws instead.
    std::string addr;
    if (auto d = j.find("data"); d != j.end() && d->is_object()) {
      if (auto h = d->find("httpAddr"); h != d->end() && !h->is_null()) addr = h->get<std::string>();
    }
    if (base::IsBlank(addr)) return base::Err("missing httpAddr");
    return addr;
  } catch (const nlohmann::json::exception& e) {
    return base::Err("{}", e.what());
  }
}

std::string AccountBaseURL(const config::BuildValues& v) {
  // Only the exact text "INTL" selects the international server; any other region, even an empty
  // one, gets the CN address.
  return v.Region == "INTL" ? v.AccountBaseURLIntl : v.AccountBaseURLCN;
}

}  // namespace

std::string randomID(std::string_view prefix) {
  try {
    return std::string(prefix) + "-" + base::HexEncode(base::RandomBytes(16));
  } catch (const std::exception&) {
    // When the random source throws, the id is the prefix and the clock in nanoseconds, so a run
    // still gets one.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return fmt::format("{}-{}", prefix, nanos);
  }
}

TelemetryService::TelemetryService(std::string data_dir, std::shared_ptr<logger::Logger> log,
                                   std::shared_ptr<net::Client> client, std::string account_base,
                                   ConsentFunc consent)
    : dataDir_(std::move(data_dir)),
      accountBase_(config::ServerAddress(account_base, AccountBaseURL(config::GetBuildValues()))),
      consent_(std::move(consent)),
      logger_(std::move(log)),
      client_(std::move(client)) {
  // Made here and not at start-up, so that Stop has a cancel function to call even if the service
  // was never started.
  std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context());
}

// The tasks hold a plain this pointer, so they must be joined before any member is destroyed.
TelemetryService::~TelemetryService() { Stop(); }

std::shared_ptr<logger::Logger> TelemetryService::log() const {
  return logger_ ? logger_ : logger::ProcessLogger();
}

base::Status TelemetryService::ServiceStartup(const base::Context&, const ServiceOptions&) {
  // mu_ does not guard client_, so it has to be set before startFetch spawns the first task that
  // uses it.
  if (!client_) {
    net::ClientOptions o;
    o.timeout = kClientTimeout;
    client_ = std::make_shared<net::Client>(o);
  }
  auto installation = loadOrCreateInstallationID();
  if (!installation) {
    log()->Warn("telemetry installation id unavailable", {{"error", installation.error().message()}});
    // An unreadable or unwritable file does not stop telemetry; this id is simply not stored and
    // lasts for the run.
    installation = randomID("install");
  }
  const std::string session = randomID("session");
  {
    std::lock_guard lock(mu_);
    installationID_ = *installation;
    sessionID_ = session;
  }
  if (consented()) startFetch();
  return base::Ok();
}

bool TelemetryService::consented() const { return consent_ && consent_(); }

void TelemetryService::startFetch() {
  {
    std::lock_guard lock(mu_);
    if (fetchStarted_ || disabled_) return;
    // Checked and set under one lock, so of several events that ask for the fetch at once only one
    // starts it.
    fetchStarted_ = true;
  }
  // Spawned with mu_ released, because disable locks it again on failure and the mutex is not
  // recursive.
  if (auto st = tasks_.Spawn([this] { initialize(stop_ctx_); }); !st) {
    disable("fetch telemetry endpoint", &st.error());
  }
}

base::Result<std::string> TelemetryService::installationIDPath() const {
  std::string dir = base::TrimmedCopy(dataDir_);
  if (dir.empty()) {
    auto home = config::UserHomeDir();
    if (!home) return tl::unexpected(home.error());
    dir = (fs::path(*home) / ".brindell").string();
  }
  return (fs::path(dir) / kInstallationIDFile).string();
}

base::Result<std::string> TelemetryService::loadOrCreateInstallationID() {
  auto path = installationIDPath();
  if (!path) return tl::unexpected(path.error());
  std::error_code ec;
  // A file that does not exist leaves ec clear and leads to a new id. A failed check sets ec and
  // is returned, so an id that may be there is not overwritten.
  if (fs::exists(*path, ec)) {
    auto content = base::ReadFile(*path);
    if (!content) return tl::unexpected(content.error());
    std::string id = base::TrimmedCopy(*content);
    // A file holding only white space counts as no id and is replaced below.
    if (!id.empty()) return id;
  } else if (ec) {
    return base::Err("read installation id: {}", ec.message());
  }
  std::string id = randomID("install");
  const fs::path folder = fs::path(*path).parent_path();
  // create_directories returns false for a folder that already exists, so ec is what tells a
  // failure.
  if (fs::create_directories(folder, ec); ec) return base::Err("create {}: {}", folder.string(), ec.message());
  if (auto st = base::WriteFileAtomic(*path, id, 0600); !st) return tl::unexpected(st.error());
  return id;
}

void TelemetryService::initialize(const base::Context& ctx) {
  // The consent may have been taken back since the fetch was asked for.
  if (!consented()) {
    std::lock_guard lock(mu_);
    // Clearing the flag lets the next event that finds the consent given start a new fetch.
    fetchStarted_ = false;
    pending_.clear();
    return;
  }
  auto addr = fetchReportAddrs(ctx);
  if (!addr) {
    disable("fetch telemetry endpoint", &addr.error());
    return;
  }
  const std::string endpoint = normalizeOTLPLogEndpoint(*addr);
  if (endpoint.empty()) {
    disable("empty telemetry endpoint", nullptr);
    return;
  }
  std::deque<sanitizedEvent> taken;
  {
    // The address, ready_ and the swap change under one lock: an event arriving now is either
    // already in the queue taken here or sees ready_ and is posted directly. Otherwise one could
    // be left behind in pending_. A direct post may overtake the older queued ones.
    std::lock_guard lock(mu_);
    endpoint_ = endpoint;
    ready_ = true;
    taken.swap(pending_);
  }
  if (!consented()) taken.clear();
  // enqueueLog checks ready_ again for each event, so a shutdown during this loop stops the rest.
  for (const sanitizedEvent& ev : taken) enqueueLog(ev);
  log()->Debug("telemetry initialized", {{"endpoint", endpoint}, {"pending", taken.size()}});
}

base::Result<std::string> TelemetryService::fetchReportAddrs(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, kAddressDeadline);
  net::ClientRequest req;
  req.method = "GET";
  req.url = serverbase::JoinPath(accountBase_, "/client/otel/getAddr");
  req.header.Set("Accept", "application/json");
  auto resp = client_->Send(ctx, req);
  cancel();
  if (!resp) return tl::unexpected(resp.error());
  auto body = ReadUpTo((*resp)->Body(), kMaxAnswerBytes);
  if (!body) return tl::unexpected(body.error());
  if ((*resp)->status < 200 || (*resp)->status > 299) return tl::unexpected(StatusError((*resp)->status));
  return parseReportAddrs(*body);
}

void TelemetryService::disable(const std::string& reason, const base::Error* err) {
  {
    std::lock_guard lock(mu_);
    // Nothing sets this back, so TrackEvent from now on neither posts nor queues.
    disabled_ = true;
    endpoint_.clear();
    ready_ = false;
    pending_.clear();
  }
  // With an error the text reads "fetch telemetry endpoint failed; telemetry disabled"; without
  // one the reason stands alone, as in "empty telemetry endpoint; telemetry disabled".
  if (err != nullptr) {
    log()->Warn(reason + " failed; telemetry disabled", {{"error", err->message()}});
  } else {
    log()->Warn(reason + "; telemetry disabled");
  }
}

base::Status TelemetryService::TrackEvent(const base::Context& ctx, const TelemetryEventInput& input) {
  if (ctx.Done()) return ctx.Err();
  // Cleaned before the consent is asked, so an unusable name is reported even when the event would
  // be dropped.
  auto ev = sanitizeEventInput(input);
  if (!ev) return tl::unexpected(ev.error());
  // Asked before mu_ is taken: the answer may come from a store.
  if (!consented()) {
    // Nor is what waited from before the consent was taken back sent later.
    std::lock_guard lock(mu_);
    pending_.clear();
    return base::Ok();
  }
  bool fetch = false;
  {
    std::lock_guard lock(mu_);
    if (ready_ && !endpoint_.empty()) {
      enqueueLogLocked(*ev);
    } else if (!disabled_) {
      // A full queue gives up its oldest event: the 101st pushes out the first.
      if (pending_.size() >= kMaxPendingEvents) pending_.pop_front();
      pending_.push_back(std::move(*ev));
      // Only noted here; startFetch takes mu_ itself and so is called after this block.
      fetch = !fetchStarted_;
    }
  }
  if (fetch) startFetch();
  return base::Ok();
}

void TelemetryService::enqueueLog(const sanitizedEvent& ev) {
  std::lock_guard lock(mu_);
  if (ready_ && !endpoint_.empty()) enqueueLogLocked(ev);
}

void TelemetryService::enqueueLogLocked(const sanitizedEvent& ev) {
  if (stop_ctx_.Done()) return;
  const config::BuildValues values = config::GetBuildValues();
  RecordContext rc;
  rc.version = values.Version;
  rc.environment = config::BuildMode();
  rc.channel = values.Channel;
  rc.userIDHash = userIDHash_;
  rc.sessionID = sessionID_;
  // The record carries the moment its post is made up, not OccurredAt; for a queued event that is
  // when the address became known.
  rc.timeUnixNano =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string body = buildOTLPLogsPayload(ev, rc);
  // Held until the spawn is settled. Flush holds the same mutex while it waits, so the count
  // cannot rise under it.
  std::lock_guard send(sendMu_);
  {
    std::lock_guard wg(in_flight_->mu);
    // Raised before the spawn: a quick task could otherwise finish first and take the unsigned
    // count below zero, wrapping it round.
    ++in_flight_->count;
  }
  auto done = [in_flight = in_flight_] {
    std::lock_guard wg(in_flight->mu);
    --in_flight->count;
    in_flight->cv.notify_all();
  };
  // The task gets its own copy of endpoint_, so it needs no lock and a shutdown that clears the
  // member does not disturb it.
  auto st = tasks_.Spawn([this, endpoint = endpoint_, body = std::move(body), done] {
    postOTLPLogs(endpoint, body);
    done();
  });
  if (!st) {
    // The task will not run, so its count is given back here; otherwise Flush would wait until its
    // ctx ended.
    done();
    log()->Debug("telemetry post failed", {{"error", st.error().message()}});
  }
}

void TelemetryService::postOTLPLogs(const std::string& endpoint, const std::string& body) {
  // Derived from stop_ctx_, so a post ends at Stop as well as at its own deadline. A failed post
  // is logged and not tried again.
  auto [ctx, cancel] = base::WithTimeout(stop_ctx_, kPostDeadline);
  net::ClientRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/json");
  req.body = body;
  base::Status result = base::Ok();
  if (auto resp = client_->Send(ctx, req); !resp) {
    result = tl::unexpected(resp.error());
  } else if (auto read = ReadUpTo((*resp)->Body(), kMaxAnswerBytes); !read) {
    result = tl::unexpected(read.error());
  } else if ((*resp)->status < 200 || (*resp)->status > 299) {
    result = tl::unexpected(StatusError((*resp)->status));
  }
  cancel();
  if (!result) log()->Debug("telemetry post failed", {{"error", result.error().message()}});
}

base::Status TelemetryService::IdentifyUser(const base::Context& ctx, const std::string& user_id) {
  if (ctx.Done()) return ctx.Err();
  // Only the hash is kept, not the id itself. Records already built keep the hash they were given.
  const std::string hash = hashUserID(config::GetBuildValues().TelemetryUserIDSalt, user_id);
  std::lock_guard lock(mu_);
  userIDHash_ = hash;
  return base::Ok();
}

base::Status TelemetryService::Flush(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard send(sendMu_);
  // Wakes the wait below when ctx ends, on whichever thread ends it.
  const std::uint64_t id = ctx.OnDone([in_flight = in_flight_] {
    // Taking the mutex keeps the wake-up from falling between the waiter's check of the condition
    // and its sleep, where it would be lost.
    std::lock_guard wg(in_flight->mu);
    in_flight->cv.notify_all();
  });
  bool drained = false;
  {
    std::unique_lock wg(in_flight_->mu);
    in_flight_->cv.wait(wg, [&] { return in_flight_->count == 0 || ctx.Done(); });
    // Judged by the count, so a flush whose posts finished just as ctx ended still succeeds.
    drained = in_flight_->count == 0;
  }
  if (id != 0) ctx.RemoveCallback(id);
  if (drained) return base::Ok();
  return ctx.Err();
}

base::Status TelemetryService::ServiceShutdown(const base::Context& ctx) {
  {
    // Cleared before flushing so that no new post starts; the running ones are what Flush waits
    // for.
    std::lock_guard lock(mu_);
    endpoint_.clear();
    ready_ = false;
  }
  return Flush(ctx);
}

void TelemetryService::Stop() {
  // Cancelled before joining, or the join could last until the requests time out. The destructor
  // calls this again after an explicit Stop.
  stop_();
  tasks_.Join();
}

std::string TelemetryService::installationID() const {
  std::lock_guard lock(mu_);
  return installationID_;
}

std::string TelemetryService::sessionID() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

std::shared_ptr<shell::FrontendService> NewTelemetryPanelService(std::shared_ptr<TelemetryService> svc) {
  // In this function fs is the panel service and hides the std::filesystem alias. The start-up
  // hook holds svc by shared pointer, which keeps the service alive as long as the hook.
  auto fs = std::make_shared<shell::HookedService>(
      "TelemetryService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); });
  shell::Bind(*fs, "TrackEvent", svc, &TelemetryService::TrackEvent);
  shell::Bind(*fs, "IdentifyUser", svc, &TelemetryService::IdentifyUser);
  shell::Bind(*fs, "Flush", svc, &TelemetryService::Flush);
  return fs;
}

}  // namespace brindell::service::telemetry
