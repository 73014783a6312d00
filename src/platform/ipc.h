// Local sockets between processes of this user: Unix domain sockets of the
// message kind (SOCK_SEQPACKET keeps each send one message) or the byte-stream
// kind (SOCK_STREAM, for protocols that frame their own messages), created
// readable and writable by the owner only, with the peer's uid checked on
// every accepted connection.
#pragma once

#include "base/error/error.h"
#include "platform/process/process.h"

#include <sys/types.h>

#include <filesystem>

namespace brindell::platform::ipc {

enum class SocketKind {
  kMessage,  // SOCK_SEQPACKET: one send is one message
  kStream,   // SOCK_STREAM: a byte stream
};

// A listening socket of the given kind at path, non-blocking, its file mode
// 0600 from the moment it exists. A file already there is removed first:
// callers hold whatever lock makes that file a dead owner's.
base::Result<UniqueFd> ListenPrivate(const std::filesystem::path& path, int backlog = 8,
                                     SocketKind kind = SocketKind::kMessage);

// A connected, blocking socket of the given kind to the listener at path.
base::Result<UniqueFd> Connect(const std::filesystem::path& path, SocketKind kind = SocketKind::kMessage);

// Whether the peer of a connected socket runs as this process's user; its
// uid goes to peer_uid when given (unknown: -1).
bool PeerIsThisUser(int fd, uid_t* peer_uid = nullptr);

}  // namespace brindell::platform::ipc
