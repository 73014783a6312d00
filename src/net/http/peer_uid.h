// Which local account holds the other end of a loopback TCP connection. The
// kernel is asked for that one socket over NETLINK_SOCK_DIAG, so the cost
// does not grow with the sockets other accounts hold; its tables
// (/proc/net/tcp and /proc/net/tcp6) are read only where netlink is refused.
// The owner-only guard (middleware.h) asks it through Request::PeerUid,
// which looks each connection up once.
#pragma once

#include "base/error/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::net {

// An address and port as the tables compare them: IPv4 addresses in their
// IPv4-mapped IPv6 form, so that a dual-stack socket's "::ffff:127.0.0.1"
// and an IPv4 socket's "127.0.0.1" are the same address.
struct SocketEndpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const SocketEndpoint&) const = default;
};

// Parses "127.0.0.1:80", "[::1]:80" or "[::ffff:127.0.0.1]:80".
base::Result<SocketEndpoint> ParseSocketEndpoint(std::string_view text);

struct TcpTableLimits {
  // A table longer than this is refused rather than read on: rows are about
  // 150 bytes, so this holds several hundred thousand sockets.
  std::size_t max_bytes = 64u << 20;
  // A line longer than this is no row of the kernel's and is skipped.
  std::size_t max_line = 512;
};

// The uid column of the row of one table's text whose local address is
// socket and whose remote address is peer, for a socket that is still open
// (a TIME_WAIT row names no owner); nullopt when no row matches. Malformed
// lines are skipped; a text above limits.max_bytes is an error.
base::Result<std::optional<std::uint32_t>> FindTcpSocketUid(std::string_view table, const SocketEndpoint& socket,
                                                            const SocketEndpoint& peer, TcpTableLimits limits = {});

// The same over the table files at paths, read in order in bounded pieces
// until a row matches; a missing file counts as an empty table.
base::Result<std::optional<std::uint32_t>> FindTcpSocketUidInFiles(const std::vector<std::string>& paths,
                                                                   const SocketEndpoint& socket,
                                                                   const SocketEndpoint& peer,
                                                                   TcpTableLimits limits = {});

// The uid of the open TCP socket whose own address is socket and which is
// connected to peer, asked of the kernel for that socket alone
// (NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY with the exact address pair);
// nullopt when there is none (or only a listener or TIME_WAIT remnant on
// those addresses, which name no owner). An error means netlink was refused.
base::Result<std::optional<std::uint32_t>> FindTcpSocketUidByNetlink(const SocketEndpoint& socket,
                                                                     const SocketEndpoint& peer);

// Which way LoopbackPeerUid came to its answer.
enum class PeerUidRoad {
  kNetlink,  // the kernel, asked for the one socket
  kTable,    // the /proc/net tables, read row by row
};

// The uid owning the socket at peer ("ip:port") that is connected to local
// ("ip:port", this program's end): FindTcpSocketUidByNetlink, or the tables
// at /proc/net/tcp and /proc/net/tcp6 where netlink is refused. Fails when
// either address is not a loopback one or no open socket matches (the peer
// has gone). road, when given, says which way answered.
base::Result<std::uint32_t> LoopbackPeerUid(std::string_view peer, std::string_view local,
                                            PeerUidRoad* road = nullptr);

}  // namespace brindell::net
