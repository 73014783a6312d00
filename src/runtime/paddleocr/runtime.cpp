/*
 * Launches an OCR service as a child process for one model and turns its HTTP answers into text
 * lines with boxes. StartModel first checks the model, the package and the files on disk, then
 * gives startService a callback that spawns the child and polls "/healthz" until it is ready.
 * Recognize needs only the port: it posts the image and hands the body to decodePaddleOCRAnswer,
 * which rejects the whole answer at the first malformed field. Both paths read their time limits
 * as a copy taken under timings_mu_, so SetTimings may run at the same time.
 */
#include "runtime/paddleocr/runtime.h"

#include "base/text/text.h"
#include "manifest/records.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/server_child.h"
#include "runtime/server/server_start.h"
#include "runtime/server/start_error.h"
#include "runtime/speech/params.h"

#include <algorithm>
#include <type_traits>
#include <array>
#include <filesystem>

namespace brindell::runtime::paddleocr {

namespace fs = std::filesystem;
using base::Json;
using mineru::missingPath;

namespace {

// Packs a code, a message, an optional cause and named details into one base::Error. The
// missing-file checks pass the error from missingPath as the cause, so the reason on disk travels
// with the start error.
base::Error StartErrorWith(std::string_view code, std::string message, std::optional<base::Error> cause,
                           std::vector<std::pair<std::string, Json>> details) {
  StartModelError e{std::string(code), std::move(message)};
  if (cause) e.WithCause(*cause);
  for (auto& [k, v] : details) e.WithDetail(k, std::move(v));
  return e.ToError();
}

// The [x, y] points of a box; fails on anything else.
base::Result<std::vector<std::array<double, 2>>> Points(const Json& v, const char* key) {
  std::vector<std::array<double, 2>> out;
  // Null means "no box given" and yields an empty list, which lets the decoder fall back to its
  // other box field.
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Err("invalid paddleocr response: {} is not a list", key);
  for (const Json& p : v) {
    // One bad point fails the list: [1, 2, 3] and ["1", 2] are both refused. Integers are accepted
    // and widened, so [1, 2] becomes {1.0, 2.0}.
    if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) {
      return base::Err("invalid paddleocr response: {} holds a point that is not [x, y]", key);
    }
    out.push_back({p[0].get<double>(), p[1].get<double>()});
  }
  return out;
}

// A missing or null field succeeds and leaves out untouched, so the result keeps its default; a
// value of another type is an error.
base::Status Text(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Err("invalid paddleocr response: {} is not a text", key);
  out = it->get<std::string>();
  return base::Ok();
}

// Treats missing and null as Text does. The target's type decides how strict the check is.
template <typename T>
base::Status Number(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_number()) return base::Err("invalid paddleocr response: {} is not a number", key);
  // A floating-point target takes any JSON number. An integral one goes through base::IntOf, and a
  // number that has no result there is an error instead of being cut off.
  if constexpr (std::is_floating_point_v<T>) {
    out = it->get<double>();
  } else {
    auto v = base::IntOf(*it);
    if (!v) return base::Err("invalid paddleocr response: {} is not a whole number", key);
    out = static_cast<T>(*v);
  }
  return base::Ok();
}

}  // namespace

std::optional<std::string> paddleOCRModelDir(const std::string& model_dir, const Json& params, std::string_view key,
                                             std::string_view fallback) {
  std::string rel = speech::stringParam(params, key);
  if (rel.empty()) rel = std::string(fallback);
  // Has to come before the leading slashes are stripped: "\etc" first becomes "/etc" and then
  // "etc".
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // Always below the model folder, also for a value that looks absolute.
  rel.erase(0, rel.find_first_not_of('/'));
  // Works on the text of the paths alone, so the folders need not exist and links are not
  // followed. With root "/m", "a/../../other" joins and normalizes to "/other", which is
  // "../other" relative to root and is refused.
  const fs::path root = fs::path(model_dir).lexically_normal();
  const fs::path joined = (root / rel).lexically_normal();
  const fs::path inside = joined.lexically_relative(root);
  // After normalizing, a ".." can only remain at the front, so looking at the first element is
  // enough.
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  std::string out = joined.string();
  // Normalizing keeps a trailing slash, so "det/v5/" would otherwise give a different string than
  // "det/v5".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

base::Result<OCRResult> decodePaddleOCRAnswer(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return tl::unexpected(j.error());
  OCRResult out;
  // A body of JSON null counts as an empty result, not as an error.
  if (j->is_null()) return out;
  if (!j->is_object()) return base::Err("invalid paddleocr response: not a JSON object");
  if (auto st = Text(*j, "text", out.Text); !st) return tl::unexpected(st.error());
  if (auto st = Number(*j, "image_width", out.ImageWidth); !st) return tl::unexpected(st.error());
  if (auto st = Number(*j, "image_height", out.ImageHeight); !st) return tl::unexpected(st.error());
  if (auto st = Number(*j, "elapsed_ms", out.ElapsedMS); !st) return tl::unexpected(st.error());
  auto lines = j->find("lines");
  if (lines == j->end() || lines->is_null()) return out;
  if (!lines->is_array()) return base::Err("invalid paddleocr response: lines is not a list");
  for (const Json& l : *lines) {
    if (!l.is_object()) return base::Err("invalid paddleocr response: a line is not a JSON object");
    OCRLine line;
    if (auto st = Text(l, "text", line.Text); !st) return tl::unexpected(st.error());
    if (auto st = Number(l, "score", line.Score); !st) return tl::unexpected(st.error());
    // The contains check keeps operator[] off a missing key. Both lists are decoded before one is
    // chosen, so a malformed "box" fails the answer even when "box_points" is usable.
    auto points = Points(l.contains("box_points") ? l["box_points"] : Json(), "box_points");
    if (!points) return tl::unexpected(points.error());
    auto box = Points(l.contains("box") ? l["box"] : Json(), "box");
    if (!box) return tl::unexpected(box.error());
    // For example, "box_points" [] with "box" [[10.5, 11], [12, 13]] yields the two points of
    // "box"; with neither field the line keeps an empty Box.
    line.Box = points->empty() ? std::move(*box) : std::move(*points);
    out.Lines.push_back(std::move(line));
  }
  return out;
}

PaddleOCRRuntime::PaddleOCRRuntime(BaseRuntimeArgs args)
    : ServiceRuntime(std::move(args), "paddleocr service exited") {}

// Returns a copy, so a start or a request works with one consistent set of limits to its end.
PaddleOCRTimings PaddleOCRRuntime::timings() {
  std::lock_guard lock(timings_mu_);
  return timings_;
}

void PaddleOCRRuntime::SetTimings(PaddleOCRTimings timings) {
  {
    std::lock_guard lock(timings_mu_);
    timings_ = timings;
  }
  // The inherited health probe gets the same limit. The call is made after timings_mu_ is
  // released, so the lock is not held across base class code.
  SetHealthProbeTimeout(timings.probe_timeout);
}

namespace {

// The detection and recognition model folders, each inside the model's own folder.
base::Result<std::array<std::string, 2>> detectionAndRecognitionDirs(const ModelInfo& model) {
  std::array<std::string, 2> dirs;
  // The order is a contract with StartModel: index 0 goes to --det-model-dir and index 1 to
  // --rec-model-dir.
  const std::pair<const char*, std::string_view> keys[2] = {{"det_model_dir", kDefaultDetModelDir},
                                                              {"rec_model_dir", kDefaultRecModelDir}};
  for (int i = 0; i < 2; ++i) {
    auto dir = paddleOCRModelDir(model.InstallPath, model.Parameters, keys[i].first, keys[i].second);
    if (!dir) {
      // The manifest names where the service reads models from: never outside the model's own folder.
      return base::Err(StartErrorWith(kStartInvalidOptions, "paddleocr model folder is outside the model path",
                                      std::nullopt, {{keys[i].first, speech::stringParam(model.Parameters, keys[i].first)}}));
    }
    dirs[i] = *dir;
  }
  return dirs;
}

}  // namespace

// The checks run in the caller's thread before startService, so a rejected model launches nothing.
// Their order decides which error is reported when several things are wrong.
base::Status PaddleOCRRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                          const Json& options) {
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  // Only Type counts; a model of type "image" that lists an "ocr" capability is refused.
  if (model.Type != manifest::kModelTypeOCR) {
    return base::Err(StartErrorWith(kStartInvalidModelType, "paddleocr runtime only supports ocr models", std::nullopt,
                                    {{"type", model.Type}}));
  }
  const RuntimeInfo info = GetInfo();
  if (info.InstallStatus != kInstallStatusInstalled) {
    return base::Err(NewStartModelError(std::string(kStartRuntimeNotInstalled), "runtime not installed"));
  }
  const std::string exe = (fs::path(info.InstallPath) / kPaddleOCRExecutable).string();
  if (auto missing = missingPath(exe)) {
    return base::Err(StartErrorWith(kStartExecutableMissing, "paddleocr-rust-onnx-service.exe not found", missing,
                                    {{"path", exe}}));
  }
  if (auto missing = missingPath(model.InstallPath)) {
    return base::Err(StartErrorWith(kStartModelPathMissing, "model path does not exist", missing,
                                    {{"path", model.InstallPath}}));
  }
  auto model_dirs = detectionAndRecognitionDirs(model);
  if (!model_dirs) return tl::unexpected(model_dirs.error());
  const std::array<std::string, 2>& dirs = *model_dirs;
  const std::string provider = mineru::executionProvider(model);
  if (provider != "cpu" && provider != "directml") {
    return base::Err(StartErrorWith(kStartInvalidOptions, "unsupported paddleocr execution provider", std::nullopt,
                                    {{"execution_provider", provider}}));
  }
  // Goes folder by folder, detection first, and reports the first missing file with its full path.
  for (const std::string& dir : dirs) {
    for (const char* file : {"inference.onnx", "inference.yml"}) {
      const std::string path = (fs::path(dir) / file).string();
      if (auto missing = missingPath(path)) {
        return base::Err(StartErrorWith(kStartModelFileMissing, "required paddleocr model file missing", missing,
                                        {{"path", path}}));
      }
    }
  }

  // The callback borrows exe, dirs, provider, info and other locals by reference, so it must not
  // run after StartModel has returned.
  return startService(ctx, model, port, options, [&](const base::Context& launch_ctx) -> base::Result<mineru::ServiceLaunch> {
    const logger::Logger& log = logr();
    // Clears the recent log so that the tail attached to a failure comes from this launch and not
    // from an earlier one.
    Log()->ResetRecentLog();
    ServerChildSpec spec;
    spec.executable = exe;
    spec.args = {"--host",          "127.0.0.1", "--port",           std::to_string(port), "--det-model-dir",
                 dirs[0],           "--rec-model-dir", dirs[1], "--execution-provider", provider};
    spec.dir = info.InstallPath;
    spec.env = mineru::serviceEnv(info.InstallPath);
    spec.std_out = LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo));
    spec.std_err = LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kError));
    // Has to stay ahead of the move of spec into the plan, because the command line is built from
    // spec.args.
    log.Info("starting paddleocr service",
             {{"model", model.Name}, {"cmd", platform::CommandString(exe, spec.args)}, {"port", port}});
    const PaddleOCRTimings t = timings();
    const std::string health_url = fmt::format("http://127.0.0.1:{}/healthz", port);
    ServerStartPlan plan;
    plan.spec = std::move(spec);
    plan.limit = t.ready_limit;
    plan.step = t.ready_step;
    // Runs once per readiness attempt. Each probe gets a new context with its own timeout, not
    // launch_ctx, so one hanging request cannot use up more than probe_timeout.
    plan.ready = [&](const ServerChild&) {
      auto [probe_ctx, cancel] = base::WithTimeout(base::Context(), t.probe_timeout);
      return static_cast<bool>(CheckHTTPStatus(probe_ctx, health_url, Deps().health_http_get));
    };
    plan.start_failed = "failed to start paddleocr service";
    plan.exited = "paddleocr service exited unexpectedly";
    plan.timed_out = "timeout waiting for paddleocr service";
    // Passed as a function so that the log is read when the tail is wanted; at this point it has
    // only just been reset.
    plan.log_tail = [this] { return mineru::logTail(Log()->RecentRuntimeLogText()); };
    auto child = StartReadyServer(launch_ctx, std::move(plan));
    // Release gives up the child held by the start helper; from here the ServiceLaunch carries it,
    // along with the URL for later health checks.
    if (child) return mineru::ServiceLaunch{(*child)->Release(), health_url};
    // The error may be of another kind, hence the null checks. Only an early exit and a timeout
    // are logged here; whatever the error is, it goes back unchanged.
    const StartModelError* e = AsStartModelError(child.error());
    if (e && e->Code == kStartProcessExited) log.Error("paddleocr service exited unexpectedly", {{"model", model.Name}});
    if (e && e->Code == kStartStartupTimeout) log.Error("timeout waiting for paddleocr service", {{"model", model.Name}});
    return tl::unexpected(child.error());
  });
}

base::Result<OCRResult> PaddleOCRRuntime::Recognize(const base::Context& ctx, int port, const OCRParams& params) {
  const PaddleOCRTimings t = timings();
  net::ClientOptions o;
  o.timeout = t.request_timeout;
  net::Client client(o);
  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/v1/ocr", port);
  req.header.Set("Content-Type", "application/json");
  // Only the image is sent, exactly as the caller supplied it. params.Model stays out of the
  // request, since the port already selects the service.
  req.body = base::EncodeJSON(Json{{"image_base64", params.Image}});
  auto resp = client.Send(ctx, req);
  if (!resp) return tl::unexpected(resp.error());
  // What arrived is judged even when the rest of the body broke off.
  std::string body;
  char buf[16384];
  for (;;) {
    auto n = (*resp)->Body().Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  const int status = (*resp)->status;
  // The status is judged before decoding, so a plain-text error page ends up in the message
  // instead of failing as bad JSON.
  if (status < 200 || status > 299) return base::Err("paddleocr request failed (status {}): {}", status, body);
  return decodePaddleOCRAnswer(body);
}

// Hands back a function, not a runtime; an instance is made each time that function is called,
// taking over the args it is given.
RuntimeBuilder PaddleOCRRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<PaddleOCRRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::paddleocr
