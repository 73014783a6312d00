/*
 * Turns a URL path into a merged.wav on disk and serves it, or answers 404. The middleware does
 * the checking in order: path prefix, then method and id, then whether the file exists. The
 * handler is that middleware with a 404 as its next, and the route setup puts the handler behind
 * the guard.
 */
#include "service/meeting/audio/audio_route.h"

#include "base/text/text.h"
#include "net/http/static.h"

#include <filesystem>
#include <string_view>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAudioPrefix = "/meeting-audio/";

void notFound(net::ResponseWriter& w) { net::WriteText(w, 404, "404 page not found\n"); }

// A plain file name of the form StartMeeting gives: nothing that could
// climb out of, or reach below, the meeting's own folder.
bool servableMeetingID(const std::string& id) {
  if (id.empty() || id.find_first_of("/\\") != std::string::npos || id.find('\0') != std::string::npos) return false;
  if (id == "." || id == "..") return false;
  return base::HasPrefix(id, "meeting-");
}

}  // namespace

net::Middleware AudioAssetMiddleware(const std::string& data_dir) {
  const fs::path root = fs::path(data_dir) / "meeting" / "audio";
  return [root](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    if (!base::HasPrefix(r.path, kAudioPrefix)) {
      next(w, r);
      return;
    }
    // A path of the prefix and blanks alone leaves an empty id, which the name check then refuses.
    const std::string id(base::TrimSpace(std::string_view(r.path).substr(kAudioPrefix.size())));
    if ((r.method != "GET" && r.method != "HEAD") || !servableMeetingID(id)) {
      notFound(w);
      return;
    }
    const fs::path file = root / id / "merged.wav";
    std::error_code ec;
    // The error_code overload reports a missing file or a failed lookup as false instead of
    // throwing, so both end in the 404.
    if (!fs::is_regular_file(file, ec)) {
      notFound(w);
      return;
    }
    // Set only once the file is known to exist, so the 404 answers above carry neither header.
    w.Headers().Set("Cache-Control", "no-store");
    w.Headers().Set("Content-Type", "audio/wav");
    net::ServeFile(w, r, file);
  };
}

net::Handler AudioAssetHandler(const std::string& data_dir) {
  return [mw = AudioAssetMiddleware(data_dir)](net::ResponseWriter& w, net::Request& r) {
    mw(w, r, [](net::ResponseWriter& w2, net::Request&) { notFound(w2); });
  };
}

void SetupAudioRoutes(net::Router& engine, const net::RouteGuard& guard, const std::string& data_dir) {
  engine
      .Group("/meeting-audio", {guard([](net::ResponseWriter& w, int status, std::string_view message) {
               net::WriteText(w, status, std::string(message) + "\n");
             })})
      .Any("/:meetingID", AudioAssetHandler(data_dir));
}

}  // namespace brindell::service::meeting
