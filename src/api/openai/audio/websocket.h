// The one upgrade rule of the media WebSockets (streaming transcription and
// the realtime endpoint): default buffers, no subprotocol, no compression,
// and an Origin check that admits only this machine's own names, so that a
// page on another site cannot open a socket through DNS rebinding.
#pragma once

#include "base/error/error.h"
#include "net/http/http.h"
#include "net/http/websocket.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::openai {

// True iff the request has no Origin, or the Origin's host is a loopback
// host ("localhost", 127.0.0.0/8, "::1"), or LAN access is on and the host
// is one of lan_names (compared without letter case).
bool mediaWebSocketOriginAllowed(const net::Request& r, bool lan_accessible,
                                 const std::vector<std::string>& lan_names);

// The names this machine answers to on the LAN: its host name (also with
// ".local") and the addresses of its network interfaces.
std::vector<std::string> localHostNames();

// Upgrades r under the rule above; a refusal has been answered (400, 403).
base::Result<std::unique_ptr<net::WebSocket>> upgradeMediaWebSocket(net::ResponseWriter& w, net::Request& r,
                                                                    bool lan_accessible);

}  // namespace brindell::api::openai
