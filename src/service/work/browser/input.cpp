#include "service/work/browser/input.h"

#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

namespace brindell::service::work::browser {

namespace {

using base::Json;

// Reads the keys of one JSON object into a record; the first mismatch is kept.
class decoder {
 public:
  explicit decoder(const Json& obj) : obj_(obj) {}

  void text(const char* key, std::string& out) {
    if (const Json* v = field(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(key, "a string", *v);
      }
    }
  }
  void integer(const char* key, std::optional<std::int64_t>& out) {
    if (const Json* v = field(key)) {
      if (v->is_number_integer()) {
        out = v->get<std::int64_t>();
      } else if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
        out = static_cast<std::int64_t>(v->get<std::uint64_t>());
      } else {
        fail(key, "an integer", *v);
      }
    }
  }
  void number(const char* key, std::optional<double>& out) {
    if (const Json* v = field(key)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        fail(key, "a number", *v);
      }
    }
  }
  void boolean(const char* key, std::optional<bool>& out) {
    if (const Json* v = field(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        fail(key, "a boolean", *v);
      }
    }
  }
  void texts(const char* key, std::optional<std::vector<std::string>>& out) {
    const Json* v = field(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "a list of strings", *v);
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        return fail(key, "a list of strings", *v);
      }
    }
    out = std::move(list);
  }
  void textMap(const char* key, std::map<std::string, std::string>& out) {
    const Json* v = field(key);
    if (!v) return;
    if (!v->is_object()) return fail(key, "an object of strings", *v);
    for (const auto& [k, e] : v->items()) {
      if (e.is_null()) continue;
      if (!e.is_string()) return fail(key, "an object of strings", *v);
      out[k] = e.get<std::string>();
    }
  }
  void object(const char* key, Json& out) {
    if (const Json* v = field(key)) {
      if (v->is_object()) {
        out = *v;
      } else {
        fail(key, "an object", *v);
      }
    }
  }
  void objects(const char* key, std::optional<std::vector<Json>>& out) {
    const Json* v = field(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "a list of objects", *v);
    std::vector<Json> list;
    for (const auto& e : *v) {
      if (!e.is_object() && !e.is_null()) return fail(key, "a list of objects", *v);
      list.push_back(e.is_null() ? Json() : e);
    }
    out = std::move(list);
  }
  const Json* field(const char* key) const {
    if (error_ || !obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const std::string& key, const char* want, const Json& got) {
    failWith(fmt::format("{}: expected {}, got {}", key, want, got.dump()));
  }
  void failWith(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const Json& obj_;
  std::optional<std::string> error_;
};

void decodeAct(decoder& d, actRequest& r) {
  d.text("kind", r.Kind);
  d.text("targetId", r.TargetID);
  d.text("ref", r.Ref);
  d.boolean("doubleClick", r.DoubleClick);
  d.text("button", r.Button);
  d.texts("modifiers", r.Modifiers);
  d.text("text", r.Text);
  d.boolean("submit", r.Submit);
  d.boolean("slowly", r.Slowly);
  d.text("key", r.Key);
  d.integer("delayMs", r.DelayMs);
  d.text("startRef", r.StartRef);
  d.text("endRef", r.EndRef);
  d.texts("values", r.Values);
  d.objects("fields", r.Fields);
  d.integer("width", r.Width);
  d.integer("height", r.Height);
  d.integer("timeMs", r.TimeMs);
  d.text("selector", r.Selector);
  d.text("url", r.URL);
  d.text("loadState", r.LoadState);
  d.text("textGone", r.TextGone);
  d.integer("timeoutMs", r.TimeoutMs);
  d.text("fn", r.Fn);
}

// The schema's property kinds.
Json prop(const char* type, const char* description) {
  Json p{{"type", type}};
  if (description && *description) p["description"] = description;
  return p;
}
Json stringList(const char* description) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}
Json objectList() { return {{"type", "array"}, {"items", {{"type", "object"}, {"additionalProperties", true}}}}; }

}  // namespace

base::Result<input> decodeInput(const Json& args) {
  if (!args.is_null() && !args.is_object()) {
    return base::Err("invalid browser args: expected an object, got {}", args.dump());
  }
  input in;
  decoder d(args);
  d.text("action", in.Action);
  d.text("target", in.Target);
  d.text("node", in.Node);
  d.text("profile", in.Profile);
  d.text("targetUrl", in.TargetURL);
  d.text("url", in.URL);
  d.text("targetId", in.TargetID);
  d.text("operation", in.Operation);
  d.text("store", in.Store);
  d.text("value", in.Value);
  d.integer("limit", in.Limit);
  d.integer("maxChars", in.MaxChars);
  d.text("mode", in.Mode);
  d.text("snapshotFormat", in.SnapshotFormat);
  d.text("refs", in.Refs);
  d.boolean("interactive", in.Interactive);
  d.boolean("compact", in.Compact);
  d.integer("depth", in.Depth);
  d.text("selector", in.Selector);
  d.text("frame", in.Frame);
  d.boolean("labels", in.Labels);
  d.boolean("fullPage", in.FullPage);
  d.text("ref", in.Ref);
  d.text("element", in.Element);
  d.text("type", in.Type);
  d.text("level", in.Level);
  d.textMap("headers", in.Headers);
  d.boolean("offline", in.Offline);
  d.text("username", in.Username);
  d.text("password", in.Password);
  d.object("cookie", in.Cookie);
  d.text("path", in.Path);
  d.texts("paths", in.Paths);
  d.text("inputRef", in.InputRef);
  d.text("filename", in.Filename);
  d.integer("timeoutMs", in.TimeoutMs);
  d.boolean("clear", in.Clear);
  d.boolean("accept", in.Accept);
  d.text("promptText", in.PromptText);
  d.number("latitude", in.Latitude);
  d.number("longitude", in.Longitude);
  d.number("accuracy", in.Accuracy);
  d.text("origin", in.Origin);
  d.text("colorScheme", in.ColorScheme);
  d.text("timezoneId", in.TimezoneID);
  d.text("locale", in.Locale);
  d.text("name", in.Name);
  if (const Json* req = d.field("request")) {
    if (!req->is_object()) {
      d.fail("request", "an object", *req);
    } else {
      actRequest r;
      decoder rd(*req);
      decodeAct(rd, r);
      if (rd.error()) d.failWith("request." + *rd.error());
      in.Request = std::move(r);
    }
  }
  decodeAct(d, in.Act);
  if (d.error()) return base::Err("invalid browser args: {}", *d.error());
  return in;
}

std::string browserDescription() {
  return "Control a real browser through ZuduVozu's native browser contract. "
         "Prefer snapshot + act for UI automation. "
         "Keep using the same targetId after tabs or snapshot calls. "
         "When the user mentions a browser extension, a relay, attaching a tab or their current browser tab, "
         "use profile \"chrome\". "
         "Use target \"sandbox\" or \"node\" when the runtime exposes those browser servers. "
         "Avoid evaluate unless the task truly requires custom page JavaScript.";
}

Json browserSchema() {
  Json request = {
      {"kind", prop("string", "Browser act kind.")},
      {"targetId", prop("string", "Tab target id from tabs output.")},
      {"ref", prop("string", "Snapshot ref id.")},
      {"doubleClick", prop("boolean", "Double click.")},
      {"button", prop("string", "Mouse button for click.")},
      {"modifiers", stringList("Optional key modifiers.")},
      {"text", prop("string", "Text input.")},
      {"submit", prop("boolean", "Submit after typing.")},
      {"slowly", prop("boolean", "Type slowly.")},
      {"key", prop("string", "Keyboard key.")},
      {"delayMs", prop("number", "Key delay.")},
      {"startRef", prop("string", "Drag start ref.")},
      {"endRef", prop("string", "Drag end ref.")},
      {"values", stringList("Selected option values.")},
      {"fields", objectList()},
      {"width", prop("number", "Viewport width.")},
      {"height", prop("number", "Viewport height.")},
      {"timeMs", prop("number", "Wait duration in milliseconds.")},
      {"selector", prop("string", "Selector for wait.")},
      {"url", prop("string", "URL for wait.")},
      {"loadState", prop("string", "Load state for wait.")},
      {"textGone", prop("string", "Text that must disappear.")},
      {"timeoutMs", prop("number", "Timeout in milliseconds.")},
      {"fn", prop("string", "Page function for evaluate.")},
  };
  Json props = {
      {"action", prop("string", "Browser action.")},
      {"target", prop("string", "Browser target: host, sandbox, or node.")},
      {"node", prop("string", "Node browser target.")},
      {"profile", prop("string", "Browser profile name.")},
      {"targetUrl", prop("string", "Alias for open URL.")},
      {"url", prop("string", "Browser URL.")},
      {"targetId", prop("string", "Tab target id.")},
      {"operation", prop("string", "State operation.")},
      {"store", prop("string", "Storage scope.")},
      {"value", prop("string", "State value.")},
      {"limit", prop("number", "Tab list limit.")},
      {"maxChars", prop("number", "Max untrusted text chars.")},
      {"mode", prop("string", "Snapshot mode.")},
      {"snapshotFormat", prop("string", "Snapshot format.")},
      {"refs", prop("string", "Snapshot refs mode.")},
      {"interactive", prop("boolean", "Interactive snapshot.")},
      {"compact", prop("boolean", "Compact snapshot.")},
      {"depth", prop("number", "Snapshot depth.")},
      {"selector", prop("string", "Wait selector.")},
      {"frame", prop("string", "Frame id.")},
      {"labels", prop("boolean", "Include labels.")},
      {"fullPage", prop("boolean", "Capture full page.")},
      {"ref", prop("string", "Snapshot ref.")},
      {"element", prop("string", "Element description.")},
      {"type", prop("string", "Image type.")},
      {"level", prop("string", "Console level.")},
      {"headers", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
      {"offline", prop("boolean", "Offline mode.")},
      {"username", prop("string", "HTTP auth username.")},
      {"password", prop("string", "HTTP auth password.")},
      {"cookie", {{"type", "object"}, {"additionalProperties", true}}},
      {"path", prop("string", "Download output path.")},
      {"paths", stringList("Upload paths.")},
      {"inputRef", prop("string", "Upload input ref.")},
      {"filename", prop("string", "Optional output filename.")},
      {"timeoutMs", prop("number", "Timeout in milliseconds.")},
      {"clear", prop("boolean", "Clear existing override.")},
      {"accept", prop("boolean", "Dialog accept flag.")},
      {"promptText", prop("string", "Dialog prompt text.")},
      {"latitude", prop("number", "Geolocation latitude.")},
      {"longitude", prop("number", "Geolocation longitude.")},
      {"accuracy", prop("number", "Geolocation accuracy.")},
      {"origin", prop("string", "Permission origin.")},
      {"colorScheme", prop("string", "Color scheme.")},
      {"timezoneId", prop("string", "Timezone override.")},
      {"locale", prop("string", "Locale override.")},
      {"name", prop("string", "Device name.")},
      {"kind", prop("string", "Legacy act kind.")},
      {"button", prop("string", "Mouse button.")},
      {"modifiers", stringList("Key modifiers.")},
      {"text", prop("string", "Input text.")},
      {"key", prop("string", "Keyboard or state key.")},
      {"timeMs", prop("number", "Wait duration.")},
      {"loadState", prop("string", "Wait load state.")},
      {"fn", prop("string", "Evaluate function.")},
      {"request", {{"type", "object"}, {"properties", request}}},
  };
  // The act fields that the top level describes as "request" does.
  for (const char* key : {"doubleClick", "submit", "slowly", "delayMs", "startRef", "endRef", "values", "fields", "width",
                          "height", "textGone"}) {
    props[key] = request[key];
  }
  return Json{{"type", "object"}, {"properties", props}, {"required", {"action"}}};
}

}  // namespace brindell::service::work::browser
