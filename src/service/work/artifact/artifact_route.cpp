/*
 * Serves the artifact route by turning query parameters into store calls and store results into
 * HTTP statuses. The handler checks the store and the thread id first, builds the session from
 * them, then picks listing, fetching or deleting by method. The list and serve functions do not
 * check the thread again, so a new caller must do so first. Headers are set before the status or
 * body is written.
 */
#include "service/work/artifact/artifact.h"

#include "base/text/json.h"
#include "base/text/number.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

namespace brindell::service::work {

using agent::artifact::SessionInfo;

void writeWorkArtifactError(net::ResponseWriter& w, int status, std::string_view message) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(base::EncodeJSON(base::Json{{"error", std::string(message)}}) + "\n");
}

void listWorkArtifacts(net::ResponseWriter& w, net::Request& r, agent::artifact::Service& service,
                       const std::string& app, const std::string& user, const std::string& thread) {
  const SessionInfo info{.app_name = app, .user_id = user, .session_id = thread};
  auto names = service.ListArtifactKeys(r.ctx, info);
  if (!names) return writeWorkArtifactError(w, 500, names.error().message());
  // Byte order, so "B.md" comes before "a.md".
  std::sort(names->begin(), names->end());
  base::OrderedJson items = base::OrderedJson::array();
  for (const std::string& name : *names) {
    // A stored name that fetching and deleting would refuse with 400 is not offered in the list.
    if (!normalizeWorkArtifactName(name)) continue;
    auto versions = service.ListVersions(r.ctx, info, name);
    // An artifact that cannot be read, or that vanishes between these calls, is left out instead
    // of failing the whole list.
    if (!versions || versions->empty()) continue;
    // Relies on ListVersions ending with the newest: for 0, 1, 2 it loads version 2. The whole
    // content is loaded just to report its type and size.
    auto latest = service.LoadArtifact(r.ctx, info, name, versions->back());
    if (!latest || !*latest) continue;
    base::OrderedJson item;
    item["name"] = name;
    item["mime_type"] = normalizeWorkArtifactMIMEType(name, (*latest)->mime_type);
    item["version"] = versions->back();
    item["versions"] = *versions;
    item["size"] = (*latest)->data.size();
    items.push_back(std::move(item));
  }
  w.Headers().Set("Cache-Control", "no-store");
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(items) + "\n");
}

void serveWorkArtifact(net::ResponseWriter& w, net::Request& r, agent::artifact::Service& service,
                       const std::string& name, const std::string& app, const std::string& user,
                       const std::string& thread) {
  auto valid = normalizeWorkArtifactName(name);
  if (!valid) return writeWorkArtifactError(w, 400, valid.error().message());
  // Stays empty when the parameter is absent or blank, which asks for the latest; "0" is an
  // explicit version.
  std::optional<int> version;
  if (const std::string text = base::TrimmedCopy(r.Query("version")); !text.empty()) {
    // Parsed wider than int so that 2147483648 is a well-formed but unknown version (404), while
    // "-1" and "abc" are bad requests (400).
    const std::optional<std::int64_t> parsed = base::ParseInt<std::int64_t>(text);
    if (!parsed || *parsed < 0) return writeWorkArtifactError(w, 400, "version must be a non-negative integer");
    // No store numbers a version beyond int.
    if (*parsed > INT_MAX) return writeWorkArtifactError(w, 404, "artifact not found");
    version = static_cast<int>(*parsed);
  }
  const SessionInfo info{.app_name = app, .user_id = user, .session_id = thread};
  // Two layers: a failed Result is a store error (500), an empty value inside it a missing
  // artifact (404).
  auto artifact = service.LoadArtifact(r.ctx, info, *valid, version);
  if (!artifact) return writeWorkArtifactError(w, 500, artifact.error().message());
  if (!*artifact) return writeWorkArtifactError(w, 404, "artifact not found");
  w.Headers().Set("Cache-Control", "no-store");
  // Generated HTML and SVG must not run as this server's origin, beside the
  // routes that drive the agent: they get an opaque origin of their own.
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  // Adding allow-same-origin here would give the scripts this server's origin back.
  w.Headers().Set("Content-Security-Policy", "sandbox allow-scripts");
  if (r.Query("download") == "1") {
    w.Headers().Set("Content-Disposition", "attachment; filename=" + base::Quote(*valid));
  }
  net::WriteBody(w, 200, normalizeWorkArtifactMIMEType(*valid, (*artifact)->mime_type), (*artifact)->data);
}

net::Handler newWorkArtifactHandler(std::shared_ptr<agent::artifact::Service> service) {
  // The captured pointer keeps the store alive for the references passed on below.
  return [service = std::move(service)](net::ResponseWriter& w, net::Request& r) {
    if (!service) return writeWorkArtifactError(w, 503, "artifact storage is unavailable");
    const std::string thread = base::TrimmedCopy(r.Query("thread_id"));
    // Runs before the method check, so a POST without a thread gets 400, not 405.
    if (thread.size() > kWorkArtifactMaxNameBytes || !IsWorkArtifactPathElement(thread)) {
      return writeWorkArtifactError(w, 400, "thread_id is required");
    }
    const SessionInfo info = workArtifactSessionInfo(thread);
    if (r.method == "GET") {
      const std::string name = base::TrimmedCopy(r.Query("name"));
      if (name.empty()) return listWorkArtifacts(w, r, *service, info.app_name, info.user_id, info.session_id);
      return serveWorkArtifact(w, r, *service, name, info.app_name, info.user_id, info.session_id);
    }
    if (r.method == "DELETE") {
      // Unlike GET, a blank name is an error here, so leaving it out cannot delete a whole thread.
      auto name = normalizeWorkArtifactName(r.Query("name"));
      if (!name) return writeWorkArtifactError(w, 400, name.error().message());
      // Nothing is looked up first: a missing artifact answers 204 unless the store reports an
      // error.
      if (auto st = service->DeleteArtifact(r.ctx, info, *name); !st) {
        return writeWorkArtifactError(w, 500, st.error().message());
      }
      w.WriteHeader(204);
      return;
    }
    w.Headers().Set("Allow", "GET, DELETE");
    writeWorkArtifactError(w, 405, "method not allowed");
  };
}

}  // namespace brindell::service::work
