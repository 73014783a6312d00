// What "gateway/state.json" may hold and how a start reads it. The gateway
// keeps its history bounded (the newest few final QR sessions of each
// target, without their images; QR texts of a sane size; the assistant
// chat's copy of its sessions never stored), and a start reads a file of
// any age, size or damage for what it can: credentials and bindings are
// never given up because sessions are many, large or broken.
#pragma once

#include "base/error/error.h"
#include "service/gateway/state/records.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::gateway {

// Final QR sessions kept per target (a persona agent on a platform, or the
// assistant chat on a platform); open ones are all kept while the service runs.
inline constexpr std::size_t kKeptFinalSessions = 8;
// The most bytes of a QR image data URL, and of every other text a platform
// gives a session (the QR text that is polled, ticket, endpoint, account,
// token, names, messages). A QR code holds under 3 KB, so a login never
// needs more.
inline constexpr std::size_t kMaxQRImageBytes = 256u << 10;
inline constexpr std::size_t kMaxSessionTextBytes = 4096;
// A state file past this is not read at all (one the gateway writes stays
// far below it).
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 30;
// The code of the error of a file that holds nothing readable.
inline constexpr std::string_view kInvalidStateCode = "gateway_state_invalid";

// Refuses a session whose image or other texts pass their bounds, naming
// the first field that does.
base::Status CheckSessionTexts(const QRCodeSession& s);

// Drops the final sessions of each target past the newest
// kKeptFinalSessions (list order is newest first) and clears the QR image
// of every final session kept; with boundOpen the open ones past that many
// per target go too (a file read at start-up, whose open sessions each get
// a poller). Returns how many sessions were dropped.
std::size_t PruneSessions(Array<QRCodeSession>& sessions, bool boundOpen = false);

// The state as the file holds it, secrets aside: sessions pruned, final
// ones without images, the assistant chat's copy of its sessions empty
// (it is refreshed from the sessions whenever it is read).
GatewayState StoredState(GatewayState s);

// What a start made of a state file.
struct StateFileRead {
  GatewayState state;       // not normalised; sessions pruned as at start-up
  bool blank = false;       // the file holds only white space: nothing was read
  std::size_t pruned = 0;   // sessions beyond the bounds, dropped
  // Set when part of the file could not be read: the first reason, and
  // what was given up ("sessions.3", "credentials", ...).
  std::string damage;
  std::vector<std::string> lost;
};

// Reads the state file at path. Fails when it cannot be read, is larger
// than kMaxStateFileBytes, or holds nothing the state is made of
// (no readable binding, credential, session or other member); otherwise
// gives what could be read, with the damage said. A damaged file is read
// by its JSON structure, however it is laid out: each top-level member
// that can be read is kept, and no platform's active binding names a
// binding that was given up.
base::Result<StateFileRead> ReadStateFile(const std::string& path);
// The same over the file's bytes.
base::Result<StateFileRead> ReadStateText(std::string_view text);

}  // namespace brindell::service::gateway
