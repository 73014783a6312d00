// view_image: finding, checking, preparing and caching the image.
#include "service/work/octool/view_image.h"

#include "agent/agent/invocation.h"
#include "agent/session/session.h"
#include "base/crypto.h"
#include "base/text/text.h"
#include "service/work/octool/args.h"
#include "service/work/octool/command_env.h"
#include "service/work/octool/sandbox_open.h"
#include "service/work/octool/tools.h"
#include "service/work/runtimeprofile/profile.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <filesystem>

namespace brindell::service::work::octool {

namespace {

namespace fs = std::filesystem;
namespace img = utils::image;
using base::Json;

// The text from the last "." after the last separator, with its dot; empty without one.
std::string PathExtension(std::string_view path) {
  // A dot before the last separator belongs to a folder, so "/a.b/c" (dot at 2, separator at 4)
  // gives "", while "/a/x.tar.gz" gives ".gz".
  const std::size_t sep = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return std::string(path.substr(dot));
}

// Which file a call views: the path argument or the newest image upload, a
// host reference turned into its path, an upload's name looked up, then the
// working-folder and runtime-profile rules.
base::Result<std::string> resolveViewImagePath(const base::Context& ctx, std::string_view path_arg,
                                               const EnvMap& vars) {
  std::string ref = base::TrimmedCopy(path_arg);
  if (ref.empty()) {
    // Looked up only for a blank argument; a blank variable leaves ref empty and so ends in the
    // error below.
    if (auto it = vars.find("ZUDUVOZU_LAST_IMAGE_PATH"); it != vars.end()) ref = base::TrimmedCopy(it->second);
  }
  if (ref.empty()) return base::Err("image path is required when no image upload is present");
  // Each lookup replaces ref only when it succeeds, and the upload lookup sees the path already
  // taken out of a host reference. A plain path that neither step recognises passes through as
  // typed.
  if (auto [local, ok] = uploads::PathFromHostRef(ref); ok) ref = local;
  if (auto [upload, ok] = resolveUploadContextPath(ref, vars); ok) ref = upload;
  auto expanded = resolveWorkdir(ref);
  if (!expanded) return tl::unexpected(expanded.error());
  // Runs last, so the profile's rule applies to the final path whether it came from the argument,
  // the variable or an upload.
  auto confined = runtimeprofile::ResolveWorkdir(ctx, *expanded);
  if (!confined) return tl::unexpected(confined.error());
  // Whether it is there, and what it is, is asked only through the
  // sandbox's view when it is opened, so that a hidden name says nothing.
  return *confined;
}

// Cleaning is by text alone, without following links: "/w/a/../x.png" with "auto" ends in
// "/w/x.png|auto". The detail is part of the key, so asking for "high" after "low" loads the image
// again.
std::string StateKey(const std::string& path, const std::string& detail) {
  return std::string(kViewImageLoadedKeyPrefix) + fs::path(path).lexically_normal().string() + "|" + detail;
}

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

// Compares exactly, in lower case, with the format name that ReadInfo reports. The request hook
// applies the same test to cached copies.
bool viewImageAcceptedFormat(std::string_view format) {
  return format == "png" || format == "jpeg" || format == "gif" || format == "webp";
}

tl::expected<std::string, int> readAtMost(int fd, std::int64_t limit, std::int64_t size_hint) {
  std::string data;
  // The clamp keeps a negative or huge hint from driving the allocation: with limit 10, a hint of
  // 50 reserves 11 bytes.
  data.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(size_hint, 0, limit) + 1));
  char buf[64 * 1024];
  // Runs until the data passes the limit by one byte or the file ends. With limit 10, a 25-byte
  // file stops at 11 bytes. Inside the loop room is at least 1, so a read of 0 can only mean end
  // of file.
  while (static_cast<std::int64_t>(data.size()) <= limit) {
    const auto room = static_cast<std::size_t>(limit + 1 - static_cast<std::int64_t>(data.size()));
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    // A signal that interrupts the read before any byte arrives is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno);
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

base::OrderedJson viewImageResult::ToJSON() const {
  base::OrderedJson j{{"path", Path},
                      {"host_ref", HostRef},
                      {"source_path", SourcePath},
                      {"name", Name},
                      {"mime_type", MimeType},
                      {"format", Format},
                      {"bytes", Bytes},
                      {"source_bytes", SourceBytes},
                      {"width", Width},
                      {"height", Height},
                      {"detail", Detail}};
  if (Reused) j["reused"] = true;
  return j;
}

// A missing key leaves an empty string, 0 or false, while a key of the wrong type makes get throw,
// which becomes an error below. Data is not in the JSON, so it stays empty here.
base::Result<viewImageResult> viewImageResult::FromJSON(const Json& j) {
  if (!j.is_object()) return base::Err("view_image result is not an object");
  viewImageResult r;
  try {
    auto str = [&](const char* key) { return j.contains(key) ? j.at(key).get<std::string>() : std::string(); };
    auto num = [&](const char* key) { return j.contains(key) ? j.at(key).get<std::int64_t>() : std::int64_t{0}; };
    r.Path = str("path");
    r.HostRef = str("host_ref");
    r.SourcePath = str("source_path");
    r.Name = str("name");
    r.MimeType = str("mime_type");
    r.Format = str("format");
    r.Bytes = num("bytes");
    r.SourceBytes = num("source_bytes");
    r.Width = static_cast<int>(num("width"));
    r.Height = static_cast<int>(num("height"));
    r.Detail = str("detail");
    r.Reused = j.contains("reused") && j.at("reused").get<bool>();
  } catch (const Json::exception& e) {
    return base::Err("view_image result: {}", e.what());
  }
  return r;
}

base::Result<std::string> normalizeViewImageDetail(std::string_view detail) {
  std::string d = base::ToLowerASCII(base::TrimSpace(detail));
  if (d.empty()) return std::string("auto");
  if (d == "auto" || d == "low" || d == "high") return d;
  return base::Err("detail must be auto, low, or high");
}

base::Result<preparedViewImage> prepareViewImage(std::string data, const img::Info& info) {
  // The limit is inclusive and holds for each side: 2048x2048 fits, 2049x10 does not.
  const bool fits = info.width <= kViewImageMaxSide && info.height <= kViewImageMaxSide;
  // These bytes go on untouched, with no loss from a second encoding. A GIF or WebP is decoded
  // even when small, because the copy must be PNG or JPEG.
  if (fits && (info.format == "png" || info.format == "jpeg")) {
    return preparedViewImage{std::move(data), info.format, info.width, info.height};
  }
  auto pic = img::Decode(data, kViewImageMaxPixels);
  if (!pic) return base::WrapErr(pic.error(), "decode image: {}");
  if (!fits) {
    auto [w, h] = img::FitLongestSide(pic->width, pic->height, kViewImageMaxSide);
    auto scaled = img::Resize(*pic, w, h);
    if (!scaled) return base::WrapErr(scaled.error(), "encode image: {}");
    pic = std::move(*scaled);
  }
  // Follows the source's format, so a JPEG stays a JPEG after scaling and a GIF or WebP becomes a
  // PNG.
  const bool jpeg = info.format == "jpeg";
  auto encoded = jpeg ? img::EncodeJPEG(*pic, kViewImageJPEGQuality) : img::EncodePNG(*pic);
  if (!encoded) return base::WrapErr(encoded.error(), "encode image: {}");
  // The sides come from pic, which by now is the scaled picture if scaling took place, so they
  // describe the copy and not the source.
  return preparedViewImage{std::move(*encoded), jpeg ? "jpeg" : "png", pic->width, pic->height};
}

base::Result<viewImageResult> loadViewImage(const std::string& path, const std::string& detail) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::WrapErr(base::ErrnoError("open " + path, errno), "open image: {}");
  // loadViewImageFrom leaves its descriptor open for the caller, so this closes it on success and
  // on error alike.
  FdCloser closer{fd};
  return loadViewImageFrom(fd, path, detail);
}

base::Result<viewImageResult> loadViewImageFrom(int fd, const std::string& path, const std::string& detail) {
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks concern the very file that is
  // read, even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd, &st) != 0) return base::WrapErr(base::ErrnoError("stat " + path, errno), "stat image: {}");
  if (!S_ISREG(st.st_mode)) return base::Err("image path is not a regular file: {}", path);
  if (st.st_size == 0) return base::Err("image file is empty");
  if (st.st_size > kViewImageMaxBytes) return base::Err("image exceeds {} byte limit", kViewImageMaxBytes);

  auto read = readAtMost(fd, kViewImageMaxBytes, st.st_size);
  if (!read) return base::WrapErr(base::ErrnoError("read " + path, read.error()), "read image: {}");
  std::string data = std::move(*read);
  // The file may have grown since fstat, so the size is checked again on what was read; readAtMost
  // returns one byte over the limit in that case.
  if (static_cast<std::int64_t>(data.size()) > kViewImageMaxBytes) {
    return base::Err("image exceeds {} byte limit", kViewImageMaxBytes);
  }

  auto info = img::ReadInfo(data);
  // The format is judged from the bytes; the file's extension serves only the error text.
  if (!info || !viewImageAcceptedFormat(info->format)) {
    return base::Err("{}: {}", "unsupported or invalid image", PathExtension(path));
  }
  // Checked from the header, before any pixels are decoded. The product is widened first because
  // 50000x50000 is 2500000000, too much for a 32-bit int; 10000x10000 is exactly the limit and
  // passes.
  if (info->width <= 0 || info->height <= 0 ||
      static_cast<std::int64_t>(info->width) * info->height > kViewImageMaxPixels) {
    return base::Err("invalid or oversized image dimensions: {}x{}", info->width, info->height);
  }
  auto copy = prepareViewImage(std::move(data), *info);
  if (!copy) return tl::unexpected(copy.error());

  viewImageResult r;
  r.Path = path;
  r.Name = fs::path(path).filename().string();
  r.Format = copy->Format;
  r.MimeType = copy->Format == "jpeg" ? "image/jpeg" : "image/png";
  r.Bytes = static_cast<std::int64_t>(copy->Data.size());
  // Taken from fstat because data has been moved into the copy by now.
  r.SourceBytes = static_cast<std::int64_t>(st.st_size);
  r.Width = copy->Width;
  r.Height = copy->Height;
  r.Detail = detail;
  r.Data = std::move(copy->Data);
  return r;
}

std::string viewImageCacheName(std::string_view source_name, std::string_view format) {
  std::string base = fs::path(base::TrimmedCopy(source_name)).filename().string();
  // Cuts the last extension only: "cat.tar.gz" becomes "cat.tar". A name such as ".png" is cut to
  // nothing.
  if (const std::size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  // ".." is cut to "." by the step above, so both that and an empty stem fall back to "image",
  // giving for example "image-view.png".
  if (base.empty() || base == ".") base = "image";
  return base + "-view" + (format == "jpeg" ? ".jpg" : ".png");
}

// Changes result only after the save and the path lookup have both succeeded, so an error leaves
// it naming the source.
base::Status cacheViewImage(const base::Context& ctx, const uploads::Store* store, viewImageResult& result) {
  if (store == nullptr) return base::Err("view_image cache is not configured");
  auto inv = agent::agent::InvocationFromContext(ctx);
  if (!inv) return base::Err("view_image invocation is unavailable");
  uploads::Scope scope;
  if (inv->session) {
    scope.SessionID = base::TrimmedCopy(inv->session->ID());
    scope.UserID = base::TrimmedCopy(inv->session->UserID());
  }
  // Also catches an invocation without a session, whose scope fields were left empty above.
  if (scope.SessionID.empty() || scope.UserID.empty()) return base::Err("view_image cache scope is unavailable");
  scope.Channel = uploadChannelFromSessionID(scope.SessionID);

  auto saved = store->SaveWithInfo(ctx, scope, viewImageCacheName(result.Name, result.Format),
                                   {.MimeType = result.MimeType, .Source = std::string(uploads::kSourceDerived)},
                                   result.Data);
  if (!saved) return base::WrapErr(saved.error(), "cache prepared image: {}");
  std::error_code ec;
  const fs::path abs = fs::absolute(saved->Path, ec);
  if (ec) return base::Err("resolve prepared image cache path: {}", ec.message());
  // Must come before Path is overwritten, or the source's path would be lost; HostRef in turn is
  // built from the new Path.
  result.SourcePath = result.Path;
  result.Path = abs.string();
  result.HostRef = uploads::HostRef(result.Path);
  return base::Ok();
}

agent::tool::ToolDeclaration viewImageTool::Declaration() const {
  // It never changes and is asked for on every model call, so it is built once.
  static const agent::tool::ToolDeclaration decl = [] {
    agent::tool::ToolDeclaration d;
    d.name = std::string(kViewImageToolName);
    d.description =
        "Load a local image so you can inspect its visual content. Use this after a screenshot, visual-monitor context "
        "result, image generation result, or when the user asks you to inspect a local image. A filesystem path alone "
        "does not expose pixels to the model.";
    // There is no "required" list: Call takes a missing path as the latest upload and a missing
    // detail as "auto".
    d.input_schema = Json{
        {"type", "object"},
        {"properties",
         {
             {"path",
              {{"type", "string"},
               {"description",
                "Image path or host ref. If omitted, the latest image upload in the conversation is used."}}},
             {"detail",
              {{"type", "string"},
               {"description", "Vision detail level."},
               {"enum", {"auto", "low", "high"}},
               {"default", "auto"}}},
         }},
    };
    return d;
  }();
  return decl;
}

base::Result<Json> viewImageTool::Call(const base::Context& ctx, const Json& args) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  ArgReader in(args);
  const std::string path_arg = in.String("path");
  const std::string detail_arg = in.String("detail");
  if (auto st = in.Status(); !st) return tl::unexpected(st.error());
  auto detail = normalizeViewImageDetail(detail_arg);
  if (!detail) return tl::unexpected(detail.error());

  // A failure to gather the upload variables counts as having none: an explicit path can still
  // work, while a blank one ends in the "image path is required" error.
  const EnvMap vars = uploadEnvFromContext(ctx, uploads_.get()).value_or(EnvMap{});
  auto path = resolveViewImagePath(ctx, path_arg, vars);
  if (!path) return tl::unexpected(path.error());

  // Built from the resolved path, so an omitted path and an explicit one that lead to the same
  // file share one record.
  const std::string key = StateKey(*path, *detail);
  auto inv = agent::agent::InvocationFromContext(ctx);
  if (inv) {
    if (auto held = inv->GetState(key)) {
      // The pointer form yields null for a value of another type instead of throwing, and the call
      // then goes on to a fresh load.
      if (const auto* stored = std::any_cast<viewImageResult>(&*held)) {
        // The request hook reads this flag before each model call; while it is true, the hook
        // searches all messages for the image and withdraws the tools.
        inv->SetState(std::string(kViewImageActiveKey), true);
        // Marks a copy, so the stored record keeps Reused false. The file is not opened again on
        // this way out.
        viewImageResult reused = *stored;
        reused.Reused = true;
        return Json::parse(reused.ToJSON().dump());
      }
    }
  }

  // Opened once with the command sandbox's view, and read from what was opened.
  const EnvMap tool_env = sandboxFileToolEnv(vars);
  auto opened = openInSandboxView(sandbox_.get(), workspace_, tool_env, *path, kViewImageToolName);
  if (!opened) return tl::unexpected(opened.error());
  // The descriptor belongs to opened, which must stay alive until this returns.
  auto result = loadViewImageFrom(opened->fd(), *path, *detail);
  if (!result) return tl::unexpected(result.error());
  // Comes before the JSON is built, because the tool-result hook refuses a result with a blank
  // host reference.
  if (auto st = cacheViewImage(ctx, uploads_.get(), *result); !st) return tl::unexpected(st.error());
  const Json out = Json::parse(result->ToJSON().dump());
  if (inv) {
    // The copy is in the upload folder now; the run keeps only its record.
    result->Data.clear();
    // Reached only after loading and caching succeeded, so a failed call leaves no record and the
    // next one tries again. The type stored must match the any_cast above.
    inv->SetState(key, std::move(*result));
    inv->SetState(std::string(kViewImageActiveKey), true);
  }
  return out;
}

}  // namespace brindell::service::work::octool
