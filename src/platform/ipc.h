// Local message sockets between processes of this user: Unix domain sockets
// of the message kind (SOCK_SEQPACKET keeps each send one message), created
// readable and writable by the owner only, with the peer's uid checked on
// every accepted connection.
#pragma once

#include "base/error.h"
#include "platform/process.h"

#include <sys/types.h>

#include <filesystem>

namespace brindell::platform::ipc {

// A listening socket at path. A file already there is removed first: callers
// hold whatever lock makes that file a dead owner's.
base::Result<UniqueFd> ListenPrivate(const std::filesystem::path& path, int backlog = 8);

// A connected socket to the listener at path.
base::Result<UniqueFd> Connect(const std::filesystem::path& path);

// Whether the peer of a connected socket runs as this process's user; its
// uid goes to peer_uid when given (unknown: -1).
bool PeerIsThisUser(int fd, uid_t* peer_uid = nullptr);

}  // namespace brindell::platform::ipc
