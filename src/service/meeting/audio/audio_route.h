// The address the panel plays a meeting's recording from,
// "/meeting-audio/<meeting id>", served by the local API and by the panel's
// own asset server alike.
#pragma once

#include "net/http/http.h"
#include "net/http/middleware.h"
#include "net/http/router.h"

#include <string>

namespace brindell::service::meeting {

// Answers GET and HEAD of "/meeting-audio/<meeting id>" with the meeting's
// "merged.wav" under <data>/meeting/audio, everything else under that
// prefix with 404; other paths go to next.
net::Middleware AudioAssetMiddleware(const std::string& data_dir);
// The middleware in front of a plain 404.
net::Handler AudioAssetHandler(const std::string& data_dir);
// AudioAssetHandler on "/meeting-audio/:meetingID" for every method, behind
// guard, whose refusals are plain text.
void SetupAudioRoutes(net::Router& engine, const net::RouteGuard& guard, const std::string& data_dir);

}  // namespace brindell::service::meeting
