// The act action: one driver operation per kind of work on the page's
// elements, named by the refs a snapshot gave.
#include "base/text/text.h"
#include "service/work/browser/arg_rules.h"
#include "service/work/browser/tool.h"

#include <nlohmann/json.hpp>

namespace brindell::service::work::browser {

namespace {

using base::Json;


Json listOrNull(const std::optional<std::vector<std::string>>& v) { return v ? Json(*v) : Json(); }

// On a browser server most kinds take a time-out; Playwright MCP's tools do not.
void addServerTimeout(Json& args, const std::string& kind, const actRequest& req) {
  if (kind == kDriverBrowserServer && positive(req.TimeoutMs)) args["timeoutMs"] = *req.TimeoutMs;
}

const char* const kEvaluateDisabled = "browser evaluate is disabled by config";

}  // namespace

std::string describeElement(std::string_view ref, std::string_view fallback) {
  if (given(ref)) return "element " + trimmed(ref);
  if (given(fallback)) return "element " + trimmed(fallback);
  return "element";
}

actRequest normalizeActRequest(const input& in) {
  if (in.Request) {
    actRequest r = *in.Request;
    if (base::IsBlank(r.TargetID)) r.TargetID = in.TargetID;
    if (base::IsBlank(r.Ref)) r.Ref = in.Ref;
    return r;
  }
  return in.Act;
}

base::Result<Result> Tool::handleAct(const base::Context& ctx, const std::string& profile, const std::string& kind,
                                     driver& d, const input& in) {
  actRequest req = normalizeActRequest(in);
  // Page scripts stay off without touching the browser at all, the tab
  // selection included.
  std::string act_kind = base::ToLowerASCII(base::TrimSpace(req.Kind));
  if (!evaluate_enabled_ && (act_kind == "evaluate" || (act_kind == "wait" && given(req.Fn)))) {
    return base::Err("{}", kEvaluateDisabled);
  }
  if (auto st = selectTarget(ctx, d, req.TargetID); !st) return tl::unexpected(st.error());
  auto raw = executeAct(ctx, d, kind, req);
  if (!raw) return tl::unexpected(raw.error());
  if (req.Kind == "close") return listTabs(ctx, "act", profile, kind, d, std::nullopt);
  return textResult("act", profile, kind, in.MaxChars, *raw);
}

base::Result<Json> Tool::executeAct(const base::Context& ctx, driver& d, const std::string& kind,
                                    const actRequest& req) {
  std::string act = base::ToLowerASCII(base::TrimSpace(req.Kind));
  std::string ref = trimmed(req.Ref);
  Json args{{"ref", ref}, {"element", describeElement(ref, "")}};
  std::string op;
  if (act == "type") {
    op = "browser_type";
    args["text"] = req.Text;
    args["submit"] = req.Submit.value_or(false);
    args["slowly"] = req.Slowly.value_or(false);
    addServerTimeout(args, kind, req);
  } else if (act == "click") {
    op = "browser_click";
    args["button"] = trimmed(req.Button);
    args["doubleClick"] = req.DoubleClick.value_or(false);
    args["modifiers"] = listOrNull(req.Modifiers);
    addServerTimeout(args, kind, req);
  } else if (act == "hover") {
    op = "browser_hover";
    addServerTimeout(args, kind, req);
  } else if (act == "press") {
    op = "browser_press_key";
    args = Json{{"key", trimmed(req.Key)}};
    if (positive(req.DelayMs)) args["delayMs"] = *req.DelayMs;
  } else if (act == "scrollintoview") {
    if (kind == kDriverPlaywrightMCP) return base::Err("scrollIntoView is only supported by the browser-server driver");
    op = "browser_scroll_into_view";
    args = Json{{"ref", ref}};
    addServerTimeout(args, kind, req);
  } else if (act == "drag") {
    op = "browser_drag";
    args = Json{{"startRef", trimmed(req.StartRef)},
                {"startElement", describeElement(req.StartRef, "start")},
                {"endRef", trimmed(req.EndRef)},
                {"endElement", describeElement(req.EndRef, "end")}};
    addServerTimeout(args, kind, req);
  } else if (act == "fill") {
    return executeFill(ctx, d, kind, req);
  } else if (act == "wait") {
    return executeWait(ctx, d, kind, req);
  } else if (act == "close") {
    op = "browser_tabs";
    args = Json{{"action", "close"}};
  } else if (act == "resize") {
    op = "browser_resize";
    args = Json{{"width", req.Width.value_or(0)}, {"height", req.Height.value_or(0)}};
  } else if (act == "select") {
    op = "browser_select_option";
    args["values"] = listOrNull(req.Values);
    addServerTimeout(args, kind, req);
  } else if (act == "evaluate") {
    if (!evaluate_enabled_) return base::Err("{}", kEvaluateDisabled);
    op = "browser_evaluate";
    args["function"] = trimmed(req.Fn);
  } else {
    return base::Err("unsupported browser act kind {}", base::Quote(req.Kind));
  }
  return d.Call(ctx, op, args);
}

base::Result<Json> Tool::executeFill(const base::Context& ctx, driver& d, const std::string& kind,
                                     const actRequest& req) {
  if (!req.Fields || req.Fields->empty()) return base::Err("browser fill requires fields");
  Json args{{"fields", *req.Fields}};
  addServerTimeout(args, kind, req);
  return d.Call(ctx, "browser_fill_form", args);
}

base::Result<Json> Tool::executeWait(const base::Context& ctx, driver& d, const std::string& kind,
                                     const actRequest& req) {
  if (given(req.Fn) && !evaluate_enabled_) return base::Err("{}", kEvaluateDisabled);
  if (kind == kDriverPlaywrightMCP &&
      (given(req.URL) || given(req.LoadState) || given(req.Selector) || given(req.Fn))) {
    return base::Err("wait with url, loadState, selector, or fn is not supported by the current browser driver");
  }
  Json args = Json::object();
  if (given(req.Selector)) args["selector"] = trimmed(req.Selector);
  if (given(req.URL)) {
    if (auto st = navigation_.Validate(req.URL); !st) return tl::unexpected(st.error());
    args["url"] = trimmed(req.URL);
  }
  if (given(req.LoadState)) args["loadState"] = trimmed(req.LoadState);
  if (given(req.Fn)) args["fn"] = trimmed(req.Fn);
  if (req.TimeMs) args["time"] = static_cast<double>(*req.TimeMs) / 1000.0;
  if (given(req.Text)) args["text"] = trimmed(req.Text);
  if (given(req.TextGone)) args["textGone"] = trimmed(req.TextGone);
  if (positive(req.TimeoutMs)) args["timeoutMs"] = *req.TimeoutMs;
  return d.Call(ctx, "browser_wait_for", args);
}

}  // namespace brindell::service::work::browser
