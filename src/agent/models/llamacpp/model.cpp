// Construction, posting and whole answers of the llama.cpp chat client.
#include "agent/models/llamacpp/internal.h"
#include "base/text/text.h"
#include "net/client/client.h"

#include <cstdlib>

namespace brindell::agent::models::llamacpp {

using base::Json;

// ---- reading answers by member ----

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The pointer returned refers into obj, so it is valid only while obj lives and is not changed.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

namespace {

// Takes a pointer so that the result of Member can be passed straight in: a missing member and a
// JSON null both become "". Objects and arrays come back as JSON text, which lets tool arguments
// sent as an object be handled like those sent as a string.
std::string TextOf(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return base::EncodeJSON(*v, {.escape_html = false});
}

}  // namespace

std::string MemberText(const Json& obj, std::string_view key) { return TextOf(Member(obj, key)); }

std::string MemberText(const Json& obj, std::string_view key, std::string_view inner) {
  const Json* outer = Member(obj, key);
  // Member gives nullptr when the outer value is no object, so an "error" that is a plain string
  // reads as "" here instead of failing.
  return outer == nullptr ? "" : TextOf(Member(*outer, inner));
}

std::int64_t MemberInt(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number()) return base::IntOf(*v).value_or(0);
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole string must be a number: "42" gives 42 and "3.7" gives 3, but "12ab" stops early
    // and gives 0. An empty string leaves end at the start and also gives 0.
    if (end != s.c_str() && *end == '\0') return static_cast<std::int64_t>(d);
  }
  return 0;
}

// ---- options and construction ----

Option WithBaseURL(std::string url) {
  return [url = std::move(url)](options& o) { o.baseURL = url; };
}
Option WithLocalAPI(std::function<std::string()> address) {
  // Keeps the function, not its result, so the address is asked for anew at each use and may
  // change while the model lives.
  return [address = std::move(address)](options& o) { o.localAPI = address; };
}
Option WithAPIKey(std::string key) {
  return [key = std::move(key)](options& o) { o.apiKey = key; };
}
Option WithShowToolCallDelta(bool on) {
  return [on](options& o) { o.showToolCallDelta = on; };
}
Option WithVIZarizoCacheSubfolder(bool on) {
  return [on](options& o) { o.supportsVIZarizoCacheSubfolder = on; };
}
Option WithVIZarizoCachePrefixBoundary(bool on) {
  return [on](options& o) { o.supportsVIZarizoCachePrefixBoundary = on; };
}
Option WithVIZarizoCachePromptPreflight(bool on) {
  return [on](options& o) { o.supportsVIZarizoCachePromptPreflight = on; };
}
Option WithLocalImageRoots(std::vector<std::filesystem::path> roots) {
  return [roots = std::move(roots)](options& o) { o.localImageRoots = roots; };
}

bool vizarizoStaticDocumentCacheDefault() {
  const char* v = std::getenv("BRINDELL_VIZARIZO_STATIC_DOCUMENT_CACHE");
  if (v == nullptr) return false;
  std::string_view s = base::TrimSpace(v);
  // Only these exact spellings turn the cache on. Any other value, "yes" or "tRUE" included,
  // counts as off.
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::shared_ptr<Model> New(std::string name, const std::vector<Option>& opts) {
  options o;
  o.name = std::move(name);
  // The environment's default goes in before the options run, so an option can still override it.
  // Options apply in order, and the last one to set a field wins.
  o.staticDocumentCache = vizarizoStaticDocumentCacheDefault();
  for (const auto& apply : opts) apply(o);
  return std::make_shared<Model>(std::move(o));
}

namespace {

options Normalised(options o) {
  // No time limit of its own: a call lasts until the server answers or the
  // caller's context ends.
  if (!o.httpClient) o.httpClient = std::make_shared<net::Client>();
  if (o.chatPath.empty()) o.chatPath = "chat/completions";
  if (o.channelBufferSize < 1) o.channelBufferSize = 256;
  return o;
}

}  // namespace

// All defaults are filled in before opts_ is set, which is why doHTTP can use httpClient without a
// null check.
Model::Model(options opts) : opts_(Normalised(std::move(opts))) {}

agent::model::Info Model::Info() const { return {.name = opts_.name, .context_window = 0}; }

std::optional<ServerTimings> Model::LastTimings() const {
  // The timings are copied out under the same lock GenerateContent takes to clear them, so a
  // caller never sees a half-written value.
  std::lock_guard lock(last_->mu);
  return last_->timings;
}

// ---- the endpoint ----

base::Result<URLParts> ParseURL(std::string_view url) {
  auto fail = [&](std::string_view why) { return base::Err("parse {}: {}", base::Quote(url), why); };
  // The bytes are read as unsigned, so those of 0x80 and above are not mistaken for control
  // characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // An escape needs two hex digits after the percent sign. In "a%2" the sign is at 1 and the
    // size is 3, so 1 + 2 >= 3 fails it before url[i + 2] could be read past the end.
    if (i + 2 >= url.size() + 0 || !hex(url[i + 1]) || !hex(url[i + 2])) {
      std::size_t n = std::min<std::size_t>(3, url.size() - i);
      return fail(fmt::format("invalid URL escape {}", base::Quote(url.substr(i, n))));
    }
  }
  URLParts parts;
  std::string_view rest = url;
  // The tail is cut off first, so a "://" or "/" inside the query cannot be taken for a scheme or
  // a path.
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) {
    parts.tail = std::string(rest.substr(q));
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest.front() == ':') return fail("missing protocol scheme");
  auto scheme_end = rest.find("://");
  // A slash before "://" means the text is already in a path, so no scheme is recognised.
  if (scheme_end != std::string_view::npos && rest.substr(0, scheme_end).find('/') == std::string_view::npos) {
    auto authority_start = scheme_end + 3;
    auto path_start = rest.find('/', authority_start);
    // Without a path, path_start is npos and the length becomes huge; substr cuts it to what is
    // left, so the authority runs to the end.
    std::string_view authority = rest.substr(authority_start, path_start - authority_start);
    // User information is dropped only for the port check, since it may hold colons of its own.
    // The head built below still contains it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view port;
    // An IPv6 address is full of colons, so its port is looked for only after the closing bracket:
    // [::1]:8080 gives 8080.
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return fail(fmt::format("invalid port {} after host", base::Quote(after)));
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
    // An empty port, as in "host:", passes the loop and is accepted.
    for (char c : port) {
      if (c < '0' || c > '9') return fail(fmt::format("invalid port {} after host", base::Quote(std::string(":") + std::string(port))));
    }
    parts.head = std::string(rest.substr(0, path_start == std::string_view::npos ? rest.size() : path_start));
    parts.path = path_start == std::string_view::npos ? "" : std::string(rest.substr(path_start));
    return parts;
  }
  // With no scheme the whole text counts as path and the head stays empty.
  parts.path = std::string(rest);
  return parts;
}

std::string Model::currentBaseURL() const {
  // A live address wins over the configured one. When the function gives nothing but blanks,
  // baseURL is the fallback.
  if (opts_.localAPI) {
    if (std::string live = base::TrimmedCopy(opts_.localAPI()); !live.empty()) return live;
  }
  return opts_.baseURL;
}

base::Result<std::string> Model::endpointURL() const {
  // The string is held in a local because base_url is a view into it.
  const std::string current = currentBaseURL();
  std::string_view base_url = base::TrimSpace(current);
  if (base_url.empty()) return base::Err("llamacpp: base url is required");
  auto parts = ParseURL(base_url);
  if (!parts) return base::WrapErr(parts.error(), "llamacpp: base url: {}");
  std::vector<std::string> segments;
  auto push = [&](std::string_view path) {
    for (auto& seg : base::Split(path, "/")) {
      // Dropping empty segments makes slashes at the joint harmless: "/v1/" and "/v1" lead to the
      // same endpoint.
      if (seg.empty() || seg == ".") continue;
      // A ".." removes the segment before it, even one from the base path, since both pushes fill
      // the same list. At the root it has no effect.
      if (seg == "..") {
        if (!segments.empty()) segments.pop_back();
        continue;
      }
      segments.push_back(seg);
    }
  };
  push(parts->path);
  push(opts_.chatPath.empty() ? std::string_view("chat/completions") : std::string_view(opts_.chatPath));
  return parts->head + "/" + base::Join(segments, "/") + parts->tail;
}

// ---- posting ----

base::Result<std::unique_ptr<net::ClientResponse>> Model::doHTTP(const base::Context& ctx, std::string body, std::string_view accept) {
  // The endpoint is worked out for each post, so a cache build and the generation after it each
  // ask for the live address.
  auto url = endpointURL();
  if (!url) return tl::unexpected(url.error());
  net::ClientRequest req;
  req.method = "POST";
  req.url = *url;
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  if (!accept.empty()) req.header.Set("Accept", accept);
  // A blank key sends no Authorization header at all, so servers that need no key are not handed
  // an empty one.
  if (!base::TrimSpace(opts_.apiKey).empty()) req.header.Set("Authorization", "Bearer " + opts_.apiKey);
  auto resp = opts_.httpClient->Send(ctx, req);
  if (!resp) {
    // Nothing listens where the program's own API was: that is no fault of
    // the network, and the words for it must not send anyone there.
    if (opts_.localAPI && base::Is(resp.error(), net::kConnectFailedCode)) {
      return tl::unexpected(base::Error(
          fmt::format("the program's own API could not be reached at {}: {}", *url, resp.error().message()),
          std::string(kLocalAPIUnreachableCode)).WithCause(resp.error()));
    }
    return tl::unexpected(resp.error());
  }
  // An HTTP error status still counts as success here; callers must check resp.status themselves.
  return std::move(*resp);
}

// ---- whole answers ----

am::ResponseError parseAPIError(std::string_view body, int status) {
  std::string message;
  if (auto doc = base::ParseJSON(body)) message = MemberText(*doc, "error", "message");
  if (message.empty()) message = std::string(body);
  // Keeps a long body, such as a proxy's HTML page, from filling the error: past 512 bytes it is
  // cut and an ellipsis added.
  if (message.size() > 512) message = std::string(base::TruncateBytes(message, 512)) + "…";
  if (message.empty()) message = fmt::format("http {}", status);
  return {.message = std::move(message), .type = std::string(am::kErrorTypeAPI), .code = std::to_string(status)};
}

// Wraps the error in a stream of one finished response, so a caller reading the stream meets a
// server's refusal in the same place as an answer.
am::ResponseStream errChan(am::ResponseError err) {
  am::Response r;
  r.error = std::move(err);
  r.timestamp = std::chrono::system_clock::now();
  r.done = true;
  std::vector<am::Response> one;
  one.push_back(std::move(r));
  return am::ResponseStream::Of(std::move(one));
}

std::vector<am::ToolCall> parseToolCallsArray(const Json* member) {
  std::vector<am::ToolCall> out;
  if (member == nullptr || !member->is_array()) return out;
  for (const auto& el : *member) {
    std::int64_t index = MemberInt(el, "index");
    std::string name = MemberText(el, "function", "name");
    std::string args = MemberText(el, "function", "arguments");
    std::string id = MemberText(el, "id");
    // An entry with no name, id or arguments holds nothing to call and is dropped, even if it has
    // an index or a type.
    if (name.empty() && id.empty() && args.empty()) continue;
    am::ToolCall call;
    // A call needs an id for its result to refer to, so a missing one is made from the index:
    // index 2 gives auto_call_2. An absent index reads as 0.
    call.id = id.empty() ? fmt::format("auto_call_{}", index) : id;
    call.type = MemberText(el, "type");
    if (call.type.empty()) call.type = "function";
    call.index = index;
    call.function = {.name = std::move(name), .arguments = std::move(args)};
    out.push_back(std::move(call));
  }
  return out;
}

namespace {

std::string ReasoningOf(const Json& m) {
  std::string r = MemberText(m, "reasoning_content");
  // Servers differ in the member they use, so "reasoning" is read only when "reasoning_content" is
  // empty or missing.
  return r.empty() ? MemberText(m, "reasoning") : r;
}

}  // namespace

am::Response finalFromJSON(const Json& body, std::chrono::system_clock::time_point ts) {
  am::Response r;
  r.id = MemberText(body, "id");
  r.object = std::string(am::kObjectChatCompletion);
  r.created = MemberInt(body, "created");
  r.model = MemberText(body, "model");
  r.timestamp = ts;
  auto timings = extractTimings(body);
  // A whole answer has no first-token moment, so both time points are left out and any timing must
  // come from the server's own timings.
  r.usage = completeUsage(parseUsageGJSON(Member(body, "usage")), std::nullopt, std::nullopt, timings);
  // Stashed before the choices are looked at, so an answer without choices still leaves its
  // timings behind.
  StashIfTimingsForResponse(r.id, timings, r.usage);
  const Json* choices = Member(body, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    r.done = true;
    return r;
  }
  const Json& first = (*choices)[0];
  const Json* msg = Member(first, "message");
  // Stands in for a missing message, so the reads below give empty values without a check at each
  // one.
  static const Json kNull;
  const Json& m = msg ? *msg : kNull;
  am::Choice c;
  c.index = 0;
  c.message.role = std::string(am::kRoleAssistant);
  c.message.content = MemberText(m, "content");
  c.message.reasoning_content = ReasoningOf(m);
  c.message.tool_calls = parseToolCallsArray(Member(m, "tool_calls"));
  std::string finish = MemberText(first, "finish_reason");
  // Set only when the server gave a reason, so a null or missing one stays distinct from an empty
  // text.
  if (!finish.empty()) c.finish_reason = finish;
  if (std::string fp = MemberText(body, "system_fingerprint"); !fp.empty()) r.system_fingerprint = fp;
  // An answer that asks for tools is not marked done, as the exchange goes on with their results.
  r.done = c.message.tool_calls.empty();
  r.choices.push_back(std::move(c));
  return r;
}

// Failures take two ways out: a request that could not be posted is returned as an error, while
// whatever goes wrong once the server has responded arrives as an error response in the stream.
base::Result<am::ResponseStream> Model::nonStream(const base::Context& ctx, std::string body) {
  auto posted = doHTTP(ctx, std::move(body), "application/json");
  if (!posted) return tl::unexpected(posted.error());
  auto& resp = **posted;
  auto bytes = resp.ReadAll();
  // The status is judged before the read result, so a refusal whose body broke off is still
  // reported by its status, with "" standing for the body.
  if (resp.status < 200 || resp.status > 299) return errChan(parseAPIError(bytes.value_or(""), resp.status));
  // A body cut short is no answer: parsing what arrived could pass off half
  // a reply, or an empty one, as complete.
  if (!bytes) {
    return errChan({.message = base::Wrap(bytes.error(), "read response body: {}").message(),
                    .type = std::string(am::kErrorTypeStream)});
  }
  auto doc = base::ParseJSON(*bytes);
  Json parsed = doc ? std::move(*doc) : Json();
  // Some servers report an error with a 2xx status, so the body is checked for one before it is
  // read as an answer.
  if (std::string m = MemberText(parsed, "error", "message"); !m.empty()) {
    return errChan({.message = std::move(m), .type = std::string(am::kErrorTypeAPI)});
  }
  std::vector<am::Response> one;
  one.push_back(finalFromJSON(parsed, std::chrono::system_clock::now()));
  return am::ResponseStream::Of(std::move(one));
}

// ---- generation ----

base::Result<am::ResponseStream> Model::GenerateContent(const base::Context& ctx, const am::Request& req) {
  // Checked first, so a missing address fails before the last timings are cleared or a request
  // body is built.
  if (base::TrimSpace(currentBaseURL()).empty()) return base::Err("llamacpp: base url is required (use WithBaseURL)");
  {
    std::lock_guard lock(last_->mu);
    last_->timings.reset();
  }
  return doGenerate(ctx, req);
}

base::Result<am::ResponseStream> Model::doGenerate(const base::Context& ctx, const am::Request& req) {
  auto built = buildRequestBody(req);
  if (!built) return tl::unexpected(built.error());
  Json body = std::move(*built);
  bool preflight = false;
  // The marker is a private note left in the body for this method. It is erased whatever its
  // value, so it never reaches the server.
  if (auto it = body.find(kPromptPreflightMarker); it != body.end()) {
    preflight = it->is_boolean() && it->get<bool>();
    body.erase(it);
  }
  // A document cache build takes precedence, and the prompt preflight is then skipped. Either
  // build must succeed before the generation is sent; a failure ends the call.
  if (body.contains("vizarizo_cache_prefix_messages")) {
    if (auto st = buildVIZarizoCache(ctx, body, true); !st) return tl::unexpected(st.error());
  } else if (preflight) {
    // Set on body itself and not on the copy made for the build, so the generation request carries
    // the field too.
    body["vizarizo_cache_prompt_preflight"] = true;
    if (auto st = buildVIZarizoCache(ctx, body, false); !st) return tl::unexpected(st.error());
  }
  std::string bytes = base::EncodeJSON(body);
  if (req.generation_config.stream) return sseStream(ctx, std::move(bytes), req.read_inline);
  return nonStream(ctx, std::move(bytes));
}

// Posts the coming request once in advance, changed so that the server is asked for the cache and
// no tokens. Working on a copy leaves the caller's body fit for the real generation.
base::Status Model::buildVIZarizoCache(const base::Context& ctx, const Json& body, bool document) {
  std::string_view what = document ? "document" : "prompt";
  Json call = body;
  call["stream"] = false;
  call["max_tokens"] = 0;
  call[document ? "vizarizo_cache_build_only" : "vizarizo_cache_prompt_build_only"] = true;
  std::string bytes = base::EncodeJSON(call);
  auto posted = doHTTP(ctx, std::move(bytes), "application/json");
  if (!posted) return base::WrapErr(posted.error(), "build viZARIzo {} cache: {}", what);
  auto& resp = **posted;
  auto answer = resp.ReadAll();
  if (resp.status < 200 || resp.status > 299) {
    auto e = parseAPIError(answer.value_or(""), resp.status);
    return base::Err(base::Error(e.message, e.code.value_or("")));
  }
  if (!answer) return base::WrapErr(answer.error(), "read viZARIzo {} cache response: {}", what);
  // A body that is not JSON is accepted, since the 2xx status already reports success. Only a
  // non-empty error.message string turns it into a failure.
  if (auto doc = base::ParseJSON(*answer)) {
    const Json* err = Member(*doc, "error");
    const Json* msg = err ? Member(*err, "message") : nullptr;
    if (msg && msg->is_string() && !msg->get<std::string>().empty()) {
      return base::Err(base::Error(msg->get<std::string>(), std::string(am::kErrorTypeAPI)));
    }
  }
  return base::Ok();
}

}  // namespace brindell::agent::models::llamacpp
