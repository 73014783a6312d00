/*
 * Fills the router's edge and cloud slots through its admin setup route, and empties the cloud
 * slot again. Each fill reads the current setup, leaves a slot that already has its value alone,
 * and posts only the missing part. edgeSlotMu_ and cloudSlotMu_ are held from the read to the
 * post, while mu_ covers just the providers and the remembered endpoint. A slot lock may be held
 * when mu_ is taken, never the other way round. ClearCloud edits the config file instead when the
 * child does not answer or refuses the change.
 */
#include "service/tokenrouter/upstreams.h"

#include "base/error/errno_detail.h"
#include "base/file.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "runtime/local_choice.h"
#include "service/tokenrouter/config_toml.h"
#include "service/tokenrouter/supervisor.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace brindell::service::tokenrouter {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSetupPath = "/v1/admin/setup";
constexpr auto kSetupTimeout = 5s;
constexpr auto kSetupPingTimeout = 2s;
constexpr auto kClearPingTimeout = 2s;
// Below this size EnsureEdge sends no context limit at all; above the next one it sends the
// maximum.
constexpr std::int64_t kMinEdgeContextForGateway = 4096;
constexpr std::int64_t kMaxEdgeContextTokens = 2000000;

// Lets callers append a path with one slash: "host//" becomes "host", and a text of slashes alone
// becomes empty, which callers treat as no URL.
std::string TrimTrailingSlashes(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// view[member] when it is an object, else null.
const base::Json* Slot(const base::Json& view, std::string_view member) {
  const base::Json* slot = base::FindField(view, member);
  return slot && slot->is_object() ? slot : nullptr;
}

// A missing slot, a slot that is no object and a missing value all read as "", so callers need one
// blank test only.
std::string SlotText(const base::Json& view, std::string_view member, std::string_view key) {
  const base::Json* slot = Slot(view, member);
  if (!slot) return "";
  return base::GetString(*slot, key).value_or("");
}

bool upstreamModelEmpty(const base::Json& view, std::string_view member) {
  return base::IsBlank(SlotText(view, member, "model"));
}

// A URL already in the slot wins and is used without adding a path. Otherwise the endpoint gets
// "/v1", so one ending in ":9000/" gives ":9000/v1". An empty result means that neither is known.
std::string edgeBaseURLFromSetup(const base::Json& view, const std::string& endpoint) {
  if (std::string own = TrimTrailingSlashes(SlotText(view, "edge", "base_url")); !own.empty()) return own;
  if (std::string local = TrimTrailingSlashes(endpoint); !local.empty()) return local + "/v1";
  return "";
}

// A value as text the way it reads: a string as it is, null as nothing.
std::string TextForm(const base::Json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_number_float()) return base::FormatFloat(v->get<double>());
  return v->dump();
}

}  // namespace

// ---- the default models ----

bool IsEdgeModelType(const std::string& type) {
  return type == "text-generation" || type == "visual-language" || type == "multimodal";
}

// The size the runtime reports wins over the parameters, whose keys are tried in order. A value
// that is not a number or not positive is passed over: "n_ctx" 0 with "context_size" 8192 gives
// 8192. The result 0 means unknown, and EnsureEdge then sends no limit.
std::int64_t EdgeContextSize(const runtime::ModelInfo& model) {
  if (model.RuntimeInfo.ContextSize > 0) return model.RuntimeInfo.ContextSize;
  for (const char* key : {"n_ctx", "context_size", "context_length"}) {
    const base::Json* v = base::FindField(model.Parameters, key);
    if (!v || !v->is_number()) continue;
    if (auto n = base::IntOf(*v); n && *n > 0) return *n;
  }
  return 0;
}

// List order decides: the first model that is running, of an edge type, local and named is taken,
// even when its context size is unknown.
std::optional<EdgeDefault> FirstRunningEdgeLLM(const std::vector<runtime::ModelInfo>& models) {
  for (const auto& m : models) {
    if (m.RuntimeInfo.RunStatus != runtime::kRunStatusRunning || !IsEdgeModelType(m.Type)) continue;
    // The edge upstream is this machine's: an imported endpoint also lists
    // as running, but sending the router's traffic there is no one's choice.
    if (!runtime::IsLocalModel(m)) continue;
    std::string name = base::TrimmedCopy(m.Name);
    if (name.empty()) continue;
    return EdgeDefault{std::move(name), EdgeContextSize(m)};
  }
  return std::nullopt;
}

// Takes the first item with an ID or, failing that, a name, and looks through auto_list before
// cloud_list. The choice is final: if that item has no endpoint and there is no default URL, the
// result is empty and later items are not tried. The token may be blank, and EnsureCloud then
// leaves the key out.
std::optional<CloudDefault> FirstCloudDeruUpstream(const std::vector<account::DeruModelItem>& auto_list,
                                                   const std::vector<account::DeruModelItem>& cloud_list,
                                                   const std::string& default_base_url, const std::string& token) {
  const account::DeruModelItem* chosen = nullptr;
  std::string model;
  for (const auto* list : {&auto_list, &cloud_list}) {
    for (const auto& item : *list) {
      model = base::TrimmedCopy(item.ID);
      if (model.empty()) model = base::TrimmedCopy(item.Name);
      if (!model.empty()) {
        chosen = &item;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) return std::nullopt;
  std::string base_url = TrimTrailingSlashes(chosen->Endpoint);
  if (base_url.empty()) base_url = TrimTrailingSlashes(default_base_url);
  if (base_url.empty()) return std::nullopt;
  return CloudDefault{std::move(base_url), std::move(model), base::TrimmedCopy(token)};
}

// ---- the admin exchange ----

Upstreams::Upstreams(Supervisor& supervisor, std::string home_dir, std::shared_ptr<logger::Logger> log)
    : supervisor_(supervisor), homeDir_(std::move(home_dir)), logger_(std::move(log)) {}

// Reads the setup as an object that callers can search. A JSON null counts as an empty setup, so
// all its slots look unfilled; another non-object is an error, as filling slots on the strength of
// it could overwrite real settings.
base::Result<base::Json> Upstreams::getSetupView() {
  if (auto st = supervisor_.OwnListener(); !st) return tl::unexpected(st.error());
  net::ClientRequest req;
  req.url = supervisor_.baseURL() + kSetupPath;
  req.timeout = kSetupTimeout;
  auto resp = LoopbackClient().Do(base::Context(), req, 1u << 20);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status >= 300) return base::Err("GET {} status {}", kSetupPath, resp->status);
  auto view = base::ParseJSON(resp->body);
  if (!view) return tl::unexpected(view.error());
  if (view->is_null()) return base::Json::object();
  if (!view->is_object()) return base::Err("GET {}: the setup is not a JSON object", kSetupPath);
  return std::move(*view);
}

base::Status Upstreams::postSetup(const nlohmann::json& body, const base::Context& ctx) {
  // Checked again although getSetupView has just done so: the port may have changed hands since,
  // and the body can carry an API key.
  if (auto st = supervisor_.OwnListener(); !st) return st;
  return supervisor_.PostJSON(kSetupPath, &body, kSetupTimeout, ctx);
}

// Best effort, within the caller's deadline. A failed request or unreadable answer gives "", and
// ClearCloud then posts no change of route.
std::string Upstreams::currentGatewayRoute(const base::Context& ctx) {
  if (!supervisor_.OwnListener()) return "";
  net::ClientRequest req;
  req.url = supervisor_.baseURL() + kSetupPath;
  req.timeout = BoundedTimeout(ctx, 3s);
  auto resp = LoopbackClient().Do(ctx, req, 1u << 20);
  if (!resp) return "";
  auto view = base::ParseJSON(resp->body);
  if (!view) return "";
  return base::TrimmedCopy(SlotText(*view, "gateway", "route"));
}

// ---- filling the slots ----

void Upstreams::SetEdgeDefaultProvider(EdgeDefaultProvider provider) {
  std::lock_guard lock(mu_);
  edgeDefaultProvider_ = std::move(provider);
}

void Upstreams::SetCloudDefaultProvider(CloudDefaultProvider provider) {
  std::lock_guard lock(mu_);
  cloudDefaultProvider_ = std::move(provider);
}

// Puts only the URL in the edge slot; the model is left to EnsureEdge. Problems are logged and not
// returned.
void Upstreams::WireEdge(const std::string& endpoint) {
  const std::string trimmed = base::TrimmedCopy(endpoint);
  if (trimmed.empty()) return;
  {
    std::lock_guard lock(mu_);
    // Remembered before the router is asked, so that a later EnsureEdge can use the endpoint even
    // if this exchange fails.
    brindellAPIEndpoint_ = trimmed;
  }
  const std::string edge_url = TrimTrailingSlashes(trimmed) + "/v1";
  // Held from the read to the post. Without it two callers could both find the slot empty, and the
  // later post would replace the earlier one.
  std::lock_guard slot(edgeSlotMu_);
  auto view = getSetupView();
  if (!view) {
    logger_->Warn("token-router setup get failed", {{"err", view.error().message()}});
    return;
  }
  if (!base::IsBlank(SlotText(*view, "edge", "base_url"))) return;
  if (auto st = postSetup({{"edge", {{"base_url", edge_url}}}}); !st) {
    logger_->Warn("token-router edge wire failed", {{"err", st.error().message()}});
  }
}

// Sets the edge model only if none is set, so an existing choice is kept and counts as success. A
// blank model is also a success, with no request sent.
base::Status Upstreams::EnsureEdge(const std::string& endpoint, const std::string& model, std::int64_t context_size) {
  const std::string name = base::TrimmedCopy(model);
  if (name.empty()) return base::Ok();
  // Tested before the slot lock is taken, so a ping that runs into its time-out does not hold up
  // other callers.
  if (!supervisor_.ChildHealthy(kSetupPingTimeout)) return base::Err("token-router not healthy");
  std::lock_guard slot(edgeSlotMu_);
  auto view = getSetupView();
  if (!view) return tl::unexpected(view.error());
  if (!upstreamModelEmpty(*view, "edge")) return base::Ok();
  std::string local = base::TrimmedCopy(endpoint);
  if (local.empty()) {
    std::lock_guard lock(mu_);
    local = brindellAPIEndpoint_;
  }
  // The URL is sent with the model even when the slot already has one; in that case it is the
  // slot's own value, without trailing slashes.
  const std::string base_url = edgeBaseURLFromSetup(*view, local);
  if (base_url.empty()) return base::Err("edge base_url unavailable");
  nlohmann::json body = {{"edge", {{"base_url", base_url}, {"model", name}}}};
  // A size of 2048 adds no "gateway" part, 8192 is sent as it is, and 3000000 is sent as 2000000.
  if (context_size >= kMinEdgeContextForGateway) {
    body["gateway"] = {{"ctx_edge_max_tokens", std::min(context_size, kMaxEdgeContextTokens)}};
  }
  return postSetup(body);
}

// The cloud counterpart of EnsureEdge: a model already set is kept, and a blank one is a success
// without a request.
base::Status Upstreams::EnsureCloud(const std::string& base_url, const std::string& model, const std::string& api_key) {
  const std::string name = base::TrimmedCopy(model);
  if (name.empty()) return base::Ok();
  if (!supervisor_.ChildHealthy(kSetupPingTimeout)) return base::Err("token-router not healthy");
  std::lock_guard slot(cloudSlotMu_);
  auto view = getSetupView();
  if (!view) return tl::unexpected(view.error());
  if (!upstreamModelEmpty(*view, "cloud")) return base::Ok();
  std::string url = TrimTrailingSlashes(base_url);
  // With no URL from the caller, the one already in the slot is used, so a router that knows its
  // URL but has no model can still be completed.
  if (url.empty()) {
    const base::Json* cloud = Slot(*view, "cloud");
    url = TrimTrailingSlashes(TextForm(cloud ? base::FindField(*cloud, "base_url") : nullptr));
  }
  if (url.empty()) return base::Err("cloud base_url unavailable");
  nlohmann::json cloud = {{"base_url", url}, {"model", name}};
  // A blank key is left out of the body instead of being sent as an empty one.
  if (std::string key = base::TrimmedCopy(api_key); !key.empty()) cloud["api_key"] = key;
  return postSetup({{"cloud", cloud}});
}

// Asks each provider for a default and offers it to its slot. The two are independent: a failure
// on the edge side is logged and the cloud side still gets its turn.
void Upstreams::ApplyDefaults(const std::string& endpoint) {
  EdgeDefaultProvider edge;
  CloudDefaultProvider cloud;
  std::string local;
  {
    // The providers are copied and then called with mu_ released. EnsureEdge may lock mu_ itself,
    // so holding it here would deadlock. A blank endpoint keeps the one remembered earlier.
    std::lock_guard lock(mu_);
    if (!base::IsBlank(endpoint)) brindellAPIEndpoint_ = base::TrimmedCopy(endpoint);
    edge = edgeDefaultProvider_;
    cloud = cloudDefaultProvider_;
    local = brindellAPIEndpoint_;
  }
  if (edge) {
    if (auto found = edge(); found && !base::IsBlank(found->Model)) {
      if (auto st = EnsureEdge(local, found->Model, found->ContextSize); !st) {
        logger_->Warn("token-router default edge model failed",
                      {{"err", st.error().message()}, {"model", found->Model}});
      }
    }
  }
  if (cloud) {
    if (auto found = cloud(); found && !base::IsBlank(found->Model)) {
      if (auto st = EnsureCloud(found->BaseURL, found->Model, found->APIKey); !st) {
        logger_->Warn("token-router default cloud model failed",
                      {{"err", st.error().message()}, {"model", found->Model}});
      }
    }
  }
}

// ---- clearing the cloud slot ----

base::Status Upstreams::clearCloudConfigOnDisk() {
  const std::string path = ConfigPath(homeDir_);
  auto content = base::ReadFile(path);
  if (!content) {
    if (base::HasErrno(content.error(), ENOENT)) return base::Ok();
    return tl::unexpected(content.error());
  }
  auto [stripped, table_found] = stripTOMLTable(*content, "upstream.cloud");
  auto [rewritten, route_changed] = rewriteTOMLStringField(stripped, "route", "cloud", "auto");
  // With neither change needed the file is not written, so clearing twice is harmless.
  if (!table_found && !route_changed) return base::Ok();
  // The rewrite keeps the file's own mode; the router may have made it private.
  mode_t mode = 0644;
  std::error_code ec;
  if (auto st = fs::status(path, ec); !ec) mode = static_cast<mode_t>(st.permissions() & fs::perms::mask);
  return base::WriteFileAtomic(path, rewritten, mode);
}

// Empties the cloud slot through the router if it is healthy, else in its config file. A ctx that
// has already ended is refused before either is touched.
base::Status Upstreams::ClearCloud(const base::Context& ctx) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  // Shares the lock with EnsureCloud, so a fill cannot land between the steps of the clearing.
  std::lock_guard slot(cloudSlotMu_);
  // Sign-out gives this call a deadline: every request below ends by it.
  if (!supervisor_.ChildHealthy(kClearPingTimeout, ctx)) return clearCloudConfigOnDisk();
  nlohmann::json body = {{"cloud", {{"clear", true}}}};
  // Only a route of "cloud", in any letter case, is changed; another route stays as it is set.
  if (base::EqualFoldASCII(currentGatewayRoute(ctx), "cloud")) body["gateway"] = {{"route", "auto"}};
  auto api = postSetup(body, ctx);
  if (api) return base::Ok();
  logger_->Warn("token-router clear cloud via API failed; falling back to disk", {{"err", api.error().message()}});
  // The disk step takes no ctx, so it still runs when the request failed because the deadline
  // passed. If it succeeds the call succeeds; if both fail, the error names both causes.
  if (auto disk = clearCloudConfigOnDisk(); !disk) {
    return base::WrapErr(disk.error(), "api: {}; disk: {}", api.error().message());
  }
  return base::Ok();
}

}  // namespace brindell::service::tokenrouter
