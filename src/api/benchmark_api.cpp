/*
 * Serves the benchmark routes under /api/benchmarks on top of a BenchmarkService. A request passes
 * the caller's guard and the body limit, then a handler that checks its input, calls the service
 * and writes the result; refusals and service errors all end in writeError and so share one JSON
 * shape. The handlers keep no state between requests beyond the shared service pointer. Filtering
 * and paging of the run list are done here, not in the service.
 */
#include "api/benchmark_api.h"

#include "base/text/json.h"
#include "base/text/text.h"
#include "net/http/body_limit.h"
#include "net/http/http.h"
#include "service/modelbenchmark/service.h"
#include "service/modelbenchmark/store.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace brindell::api {

namespace mb = service::modelbenchmark;

namespace {

// Run configurations are small; a body this large is no configuration.
constexpr std::size_t kBenchmarkBodyLimit = 1 << 20;

// Plain forwarding that puts the concrete service behind the interface the handlers use. It shares
// ownership, so the service lives at least as long as the adapter.
class ServiceAdapter : public BenchmarkService {
 public:
  explicit ServiceAdapter(std::shared_ptr<mb::Service> s) : s_(std::move(s)) {}
  base::Status CancelRun(const base::Context& ctx, const std::string& id) override { return s_->CancelRun(ctx, id); }
  base::Status DeleteRun(const base::Context& ctx, const std::string& id) override { return s_->DeleteRun(ctx, id); }
  base::Result<mb::ExportPayload> ExportRun(const base::Context& ctx, const std::string& id) override {
    return s_->ExportRun(ctx, id);
  }
  base::Result<mb::RunRecord> GetRun(const base::Context& ctx, const std::string& id) override {
    return s_->GetRun(ctx, id);
  }
  base::Result<std::vector<mb::RunListItem>> ListRuns(const base::Context& ctx) override { return s_->ListRuns(ctx); }
  base::Result<mb::RunRecord> StartRunConfig(const base::Context& ctx, const mb::RunConfig& config) override {
    return s_->StartRunConfig(ctx, config);
  }

 private:
  std::shared_ptr<mb::Service> s_;
};

// OrderedJson keeps insertion order, so fields reach the client in the order the code adds them.
void writeRecord(net::ResponseWriter& w, int status, const base::OrderedJson& body) {
  net::WriteBody(w, status, "application/json; charset=utf-8", base::EncodeJSON(body));
}

// Gives {"error":{"code":...,"message":...}}. run_id is added only when it is known, so clients
// must treat it as optional.
void writeError(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                std::string_view run_id = {}) {
  base::OrderedJson detail = {{"code", code}, {"message", message}};
  if (!run_id.empty()) detail["run_id"] = run_id;
  writeRecord(w, status, base::OrderedJson{{"error", detail}});
}

// The two conflict types are tried first because they carry the id of the run in the way, which
// goes out as run_id with a 409. An error that matches no case becomes a 500 with its own message.
void writeServiceError(net::ResponseWriter& w, const base::Error& err) {
  if (auto* conflict = base::As<mb::ActiveRunConflictError>(err)) {
    writeError(w, 409, "benchmark_active", err.message(), conflict->RunID);
  } else if (auto* active = base::As<mb::RunActiveError>(err)) {
    writeError(w, 409, "benchmark_active", err.message(), active->RunID);
  } else if (base::Is(err, mb::ErrInvalidRunConfig())) {
    writeError(w, 400, "invalid_request", err.message());
  } else if (base::Is(err, mb::ErrRunNotFound())) {
    writeError(w, 404, "benchmark_not_found", err.message());
  } else {
    writeError(w, 500, "internal_error", err.message());
  }
}

bool knownStatus(std::string_view s) {
  return s == mb::kRunQueued || s == mb::kRunRunning || s == mb::kRunSucceeded || s == mb::kRunFailed ||
         s == mb::kRunCanceled;
}

// Letters and digits of every script, as the C.UTF-8 character classes know them.
bool letterOrDigit(char32_t r) {
  // ASCII is settled without a locale, so plain ids give the same result even where the locale
  // below can't be created.
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  // Created once, on first use, and kept for the life of the process. An explicit locale makes the
  // result independent of the one the process has set.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without the locale each non-ASCII character counts as neither letter nor digit, and so does
  // U+FFFD, the Unicode replacement character. In a download name they turn into '_'.
  if (utf8 == static_cast<locale_t>(nullptr) || r == 0xFFFD) return false;
  const auto wc = static_cast<wint_t>(r);
  return ::iswalpha_l(wc, utf8) != 0 || ::iswdigit_l(wc, utf8) != 0;
}

}  // namespace

std::shared_ptr<BenchmarkService> BenchmarkServiceOf(std::shared_ptr<mb::Service> service) {
  return std::make_shared<ServiceAdapter>(std::move(service));
}

// Blank text gives def, and a max of 0 means no upper bound. With max 200, "+5" gives 5 and "201"
// is an error rather than being cut to 200. " 5" is refused too, since only wholly blank text is
// trimmed.
base::Result<std::int64_t> benchmarkListQueryInt(std::string_view text, std::int64_t def, std::int64_t max) {
  if (base::TrimSpace(text).empty()) return def;
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so it is taken off first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses trailing text such as "12x", and ec covers values too large for 64 bits.
  // The last condition is for "+-0", which parses to 0 and would pass the n < 0 test.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 0 ||
      (digits.front() == '-' && text.front() == '+')) {
    return base::Err("must be a non-negative integer");
  }
  if (max > 0 && n > max) return base::Err("must be <= {}", max);
  return n;
}

// Builds the part of the file name that comes from the id: "a/b c" becomes "a_b_c" and a blank id
// becomes "run", so the result is not empty. Quotes and line breaks become '_' as well, which
// keeps them out of the quoted header value in ExportRun.
std::string safeBenchmarkDownloadName(std::string_view id) {
  std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return "run";
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t size = 0;
    char32_t r = base::DecodeRune(trimmed, i, &size);
    if (letterOrDigit(r) || r == '-' || r == '.' || r == '_') {
      out.append(trimmed.substr(i, size));
    } else {
      out.push_back('_');
    }
    // Steps by whole characters, so a multi-byte symbol gives one '_' and not one for each byte.
    i += size;
  }
  return out;
}

BenchmarkAPI::BenchmarkAPI(std::shared_ptr<BenchmarkService> service) : service_(std::move(service)) {}

void BenchmarkAPI::SetupRoutes(net::Router& engine, const net::RouteGuard& guard) const {
  // Both refusals are written through writeError, so a request stopped before its handler gets the
  // same error shape. From the guard, 403 maps to "forbidden" and any other status to
  // "unsupported_media_type".
  net::RouteGroup g = engine.Group("/api/benchmarks", {guard([](net::ResponseWriter& w, int status, std::string_view message) {
                                     writeError(w, status, status == 403 ? "forbidden" : "unsupported_media_type", message);
                                   }),
                                   net::BodyLimitMiddleware(kBenchmarkBodyLimit, [](net::ResponseWriter& w, int status,
                                                                                    std::string_view message) {
                                     writeError(w, status, "request_too_large", message);
                                   })});
  auto bind = [this](void (BenchmarkAPI::*fn)(net::ResponseWriter&, net::Request&) const) {
    // The routes capture this, so the BenchmarkAPI must outlive their use by the router.
    return [this, fn](net::ResponseWriter& w, net::Request& r) { (this->*fn)(w, r); };
  };
  g.POST("", bind(&BenchmarkAPI::StartRun));
  g.GET("", bind(&BenchmarkAPI::ListRuns));
  g.GET("/:id", bind(&BenchmarkAPI::GetRun));
  g.POST("/:id/cancel", bind(&BenchmarkAPI::CancelRun));
  g.DELETE("/:id", bind(&BenchmarkAPI::DeleteRun));
  g.GET("/:id/export", bind(&BenchmarkAPI::ExportRun));
}

void BenchmarkAPI::StartRun(net::ResponseWriter& w, net::Request& r) const {
  // Reading, parsing and converting the body can each fail. All three give 400 with this prefix,
  // and the service is not called.
  auto invalid = [&](const std::string& why) { writeError(w, 400, "invalid_request", "invalid JSON body: " + why); };
  auto body = r.ReadBody(kBenchmarkBodyLimit);
  if (!body) return invalid(body.error().message());
  auto j = base::ParseJSON(*body);
  if (!j) return invalid(j.error().message());
  auto config = mb::RunConfigFromJSON(*j);
  if (!config) return invalid(config.error().message());
  auto run = service_->StartRunConfig(r.ctx, *config);
  if (!run) return writeServiceError(w, run.error());
  // 202 with a Location: the run is accepted but need not be finished, and the client follows it
  // at that address.
  w.Headers().Set("Location", "/api/benchmarks/" + run->ID);
  writeRecord(w, 202, mb::ToJSON(*run));
}

void BenchmarkAPI::ListRuns(net::ResponseWriter& w, net::Request& r) const {
  // limit defaults to 50 and may be at most 200; offset defaults to 0 and has no upper bound.
  auto limit = benchmarkListQueryInt(r.Query("limit"), 50, 200);
  if (!limit) return writeError(w, 400, "invalid_request", "invalid limit: " + limit.error().message());
  auto offset = benchmarkListQueryInt(r.Query("offset"), 0, 0);
  if (!offset) return writeError(w, 400, "invalid_request", "invalid offset: " + offset.error().message());
  const std::string status(base::TrimSpace(r.Query("status")));
  // An unknown status is an error, because an empty list would look like "no such runs".
  if (!status.empty() && !knownStatus(status)) {
    return writeError(w, 400, "invalid_request", "invalid benchmark status: " + status);
  }
  auto items = service_->ListRuns(r.ctx);
  if (!items) return writeServiceError(w, items.error());

  // Holds pointers into items, which must stay alive and unchanged until the page is written.
  std::vector<const mb::RunListItem*> kept;
  for (const auto& item : *items) {
    if (status.empty() || item.Status == status) kept.push_back(&item);
  }
  // Counted after the status filter and before paging, so a client can work out the number of
  // pages.
  const auto total = static_cast<std::int64_t>(kept.size());
  // With 120 runs, offset 100 and limit 50, start is 100, only 20 are left and end is 120. An
  // offset of 500 is pulled back to 120, giving an empty page, and the answer reports 120 as its
  // offset. Comparing limit with what is left avoids a sum that could overflow.
  const std::int64_t start = std::min(*offset, total);
  const std::int64_t end = *limit > total - start ? total : start + *limit;
  base::OrderedJson data = base::OrderedJson::array();
  for (std::int64_t i = start; i < end; ++i) data.push_back(mb::ToJSON(*kept[static_cast<std::size_t>(i)]));
  writeRecord(w, 200, base::OrderedJson{{"data", std::move(data)}, {"total", total}, {"limit", *limit}, {"offset", start}});
}

void BenchmarkAPI::GetRun(net::ResponseWriter& w, net::Request& r) const {
  auto run = service_->GetRun(r.ctx, r.Param("id"));
  if (!run) return writeServiceError(w, run.error());
  writeRecord(w, 200, mb::ToJSON(*run));
}

void BenchmarkAPI::CancelRun(net::ResponseWriter& w, net::Request& r) const {
  const std::string id = r.Param("id");
  if (auto st = service_->CancelRun(r.ctx, id); !st) return writeServiceError(w, st.error());
  // Read again so that the answer shows the run as it stands after the cancel. If it has gone in
  // the meantime, the client gets the lookup's error although the cancel succeeded.
  auto run = service_->GetRun(r.ctx, id);
  if (!run) return writeServiceError(w, run.error());
  writeRecord(w, 200, mb::ToJSON(*run));
}

void BenchmarkAPI::DeleteRun(net::ResponseWriter& w, net::Request& r) const {
  if (auto st = service_->DeleteRun(r.ctx, r.Param("id")); !st) return writeServiceError(w, st.error());
  w.WriteHeader(204);
}

void BenchmarkAPI::ExportRun(net::ResponseWriter& w, net::Request& r) const {
  // Only a missing parameter means markdown. "format=" with nothing after it is present but empty
  // and gets the 400 below, while " CSV " is accepted.
  const std::string format =
      base::ToLower(base::TrimSpace(r.HasQuery("format") ? r.Query("format") : std::string("markdown")));
  if (format != "markdown" && format != "csv") {
    return writeError(w, 400, "invalid_request", "format must be markdown or csv");
  }
  const std::string id = r.Param("id");
  auto payload = service_->ExportRun(r.ctx, id);
  if (!payload) return writeServiceError(w, payload.error());
  // The cleaned id is used for the file name only; the service was asked with the id as received.
  const std::string name = "brindell-benchmark-" + safeBenchmarkDownloadName(id);
  const bool csv = format == "csv";
  w.Headers().Set("Content-Disposition", "attachment; filename=\"" + name + (csv ? ".csv" : ".md") + "\"");
  if (csv) {
    net::WriteBody(w, 200, "text/csv; charset=utf-8", payload->CSV);
  } else {
    net::WriteBody(w, 200, "text/markdown; charset=utf-8", payload->Markdown);
  }
}

}  // namespace brindell::api
