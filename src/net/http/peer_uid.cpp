#include "net/http/peer_uid.h"

#include "base/text/text.h"
#include "net/http/middleware.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brindell::net {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Socket states whose row names the socket's real owner. A TIME_WAIT row
// and a half-open request row carry uid 0 whoever opened the socket, so
// they must never match; nor must a closed FIN_WAIT2 socket, which keeps its
// state but loses its owner (inode 0).
bool OwnerKnown(std::uint32_t state) {
  switch (state) {
    case 0x01:  // ESTABLISHED
    case 0x02:  // SYN_SENT
    case 0x04:  // FIN_WAIT1
    case 0x05:  // FIN_WAIT2
    case 0x08:  // CLOSE_WAIT
    case 0x09:  // LAST_ACK
    case 0x0B:  // CLOSING
      return true;
    default:
      return false;
  }
}

std::optional<std::uint32_t> ParseHex32(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

std::optional<std::uint32_t> ParseDecimal32(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as the number its bytes make in
// this machine's order, so the word's bytes in memory are the address's.
std::optional<SocketEndpoint> ParseTableEndpoint(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, colon);
  auto port = ParseHex32(s.substr(colon + 1));
  if (!port || s.size() - colon - 1 != 4) return std::nullopt;
  SocketEndpoint out;
  out.port = static_cast<std::uint16_t>(*port);
  if (addr.size() == 8) {
    auto word = ParseHex32(addr);
    if (!word) return std::nullopt;
    std::memcpy(out.addr.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(out.addr.data() + 12, &*word, 4);
    return out;
  }
  if (addr.size() != 32) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    auto word = ParseHex32(addr.substr(i * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(out.addr.data() + i * 4, &*word, 4);
  }
  return out;
}

// The next space-separated field of line from *pos on, or "" at its end.
std::string_view NextField(std::string_view line, std::size_t* pos) {
  std::size_t start = line.find_first_not_of(" \t", *pos);
  if (start == std::string_view::npos) {
    *pos = line.size();
    return {};
  }
  std::size_t end = line.find_first_of(" \t", start);
  if (end == std::string_view::npos) end = line.size();
  *pos = end;
  return line.substr(start, end - start);
}

// The uid of line when it is the open socket at socket connected to peer.
// Fields: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
std::optional<std::uint32_t> MatchRow(std::string_view line, const SocketEndpoint& socket,
                                      const SocketEndpoint& peer) {
  std::size_t pos = 0;
  std::string_view slot = NextField(line, &pos);
  if (slot.empty() || slot.back() != ':') return std::nullopt;  // the heading, or no row
  auto local = ParseTableEndpoint(NextField(line, &pos));
  if (!local || !(*local == socket)) return std::nullopt;
  auto remote = ParseTableEndpoint(NextField(line, &pos));
  if (!remote || !(*remote == peer)) return std::nullopt;
  std::string_view state_text = NextField(line, &pos);
  auto state = state_text.size() == 2 ? ParseHex32(state_text) : std::nullopt;
  if (!state || !OwnerKnown(*state)) return std::nullopt;
  for (int skip = 0; skip < 3; ++skip) {
    if (NextField(line, &pos).empty()) return std::nullopt;
  }
  auto uid = ParseDecimal32(NextField(line, &pos));
  if (!uid || NextField(line, &pos).empty()) return std::nullopt;
  // Inode 0: no process holds the socket any more (a peer that closed, whose
  // FIN_WAIT2 remnant also prints uid 0), so the row names no owner.
  auto inode = NextField(line, &pos);
  if (inode.empty() || inode.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
  return uid;
}

// Feeds a table's bytes piece by piece to MatchRow, one line at a time,
// holding at most one line of limits.max_line bytes.
class RowScanner {
 public:
  RowScanner(const SocketEndpoint& socket, const SocketEndpoint& peer, TcpTableLimits limits)
      : socket_(socket), peer_(peer), limits_(limits) {}

  // Takes the next piece; an error once the table passes its size limit.
  base::Status Feed(std::string_view piece) {
    seen_ += piece.size();
    if (seen_ > limits_.max_bytes) {
      return base::Err("tcp socket table is larger than {} bytes", limits_.max_bytes);
    }
    while (!piece.empty() && !found_) {
      std::size_t nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl);
      if (!skipping_) {
        if (line_.size() + part.size() > limits_.max_line) {
          skipping_ = true;
          line_.clear();
        } else {
          line_.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      EndLine();
      piece.remove_prefix(nl + 1);
    }
    return base::Ok();
  }
  // Ends the table (a last line without a newline counts).
  std::optional<std::uint32_t> Finish() {
    if (!found_) EndLine();
    return found_;
  }
  bool done() const { return found_.has_value(); }

 private:
  void EndLine() {
    if (!skipping_ && !line_.empty()) found_ = MatchRow(line_, socket_, peer_);
    skipping_ = false;
    line_.clear();
  }

  SocketEndpoint socket_;
  SocketEndpoint peer_;
  TcpTableLimits limits_;
  std::size_t seen_ = 0;
  std::string line_;
  bool skipping_ = false;
  std::optional<std::uint32_t> found_;
};

bool IsMapped(const SocketEndpoint& e) {
  return std::memcmp(e.addr.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

// Puts e into the kernel's socket id form: an IPv4 address in the first
// word, an IPv6 one in all four, the port in network order.
void PutDiagEndpoint(const SocketEndpoint& e, bool v4, __be32 (&addr)[4], __be16* port) {
  std::memset(addr, 0, sizeof addr);
  if (v4) {
    std::memcpy(&addr[0], e.addr.data() + 12, 4);
  } else {
    std::memcpy(addr, e.addr.data(), 16);
  }
  *port = htons(e.port);
}

SocketEndpoint FromDiagEndpoint(std::uint8_t family, const __be32 (&addr)[4], __be16 port) {
  SocketEndpoint e;
  e.port = ntohs(port);
  if (family == AF_INET) {
    std::memcpy(e.addr.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(e.addr.data() + 12, &addr[0], 4);
  } else {
    std::memcpy(e.addr.data(), addr, 16);
  }
  return e;
}

// A netlink socket closed when it goes.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Result<std::optional<std::uint32_t>> FindTcpSocketUidByNetlink(const SocketEndpoint& socket,
                                                                     const SocketEndpoint& peer) {
  // An IPv4 pair (and a dual-stack socket's mapped one, which the kernel
  // keeps under its IPv4 addresses) is asked of the IPv4 table.
  const bool v4 = IsMapped(socket) && IsMapped(peer);
  DiagSocket nl;
  if (nl.fd() < 0) return tl::unexpected(base::ErrnoError("socket NETLINK_SOCK_DIAG", errno));
  // The kernel answers an exact lookup while it takes the request; the
  // timeout only bounds a kernel that does not.
  const timeval timeout{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(nl.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The socket asked about is the one whose own address is socket's.
  PutDiagEndpoint(socket, v4, request.body.id.idiag_src, &request.body.id.idiag_sport);
  PutDiagEndpoint(peer, v4, request.body.id.idiag_dst, &request.body.id.idiag_dport);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.fd(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return tl::unexpected(base::ErrnoError("send sock_diag request", errno));

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(nl.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(base::ErrnoError("receive sock_diag answer", errno));
    if (n == 0) return base::Err("sock_diag socket closed without an answer");
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return base::Err("short sock_diag error");
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == ENOENT) return std::optional<std::uint32_t>();
        return tl::unexpected(base::ErrnoError("sock_diag lookup", err));
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::optional<std::uint32_t>();
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return base::Err("short sock_diag answer");
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A listening socket on the peer's port, a TIME_WAIT remnant or a
      // half-open request answers in place of a socket that has gone; none
      // names the peer's owner.
      // A socket no process holds (inode 0: its owner closed it, and a
      // FIN_WAIT2 remnant says uid 0) names no owner either.
      if (FromDiagEndpoint(msg->idiag_family, msg->id.idiag_src, msg->id.idiag_sport) != socket ||
          FromDiagEndpoint(msg->idiag_family, msg->id.idiag_dst, msg->id.idiag_dport) != peer ||
          !OwnerKnown(msg->idiag_state) || msg->idiag_inode == 0) {
        return std::optional<std::uint32_t>();
      }
      return std::optional<std::uint32_t>(msg->idiag_uid);
    }
  }
}

base::Result<SocketEndpoint> ParseSocketEndpoint(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Err("no port in address {}", base::Quote(text));
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  auto port = ParseDecimal32(port_text);
  if (!port || *port > 65535) return base::Err("bad port in address {}", base::Quote(text));
  SocketEndpoint out;
  out.port = static_cast<std::uint16_t>(*port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, host.c_str(), out.addr.data()) == 1) return out;
  } else if (::inet_pton(AF_INET, host.c_str(), out.addr.data() + 12) == 1) {
    std::memcpy(out.addr.data(), kMappedPrefix.data(), kMappedPrefix.size());
    return out;
  }
  return base::Err("bad address {}", base::Quote(text));
}

base::Result<std::optional<std::uint32_t>> FindTcpSocketUid(std::string_view table, const SocketEndpoint& socket,
                                                            const SocketEndpoint& peer, TcpTableLimits limits) {
  RowScanner scan(socket, peer, limits);
  if (auto st = scan.Feed(table); !st) return tl::unexpected(st.error());
  return scan.Finish();
}

base::Result<std::optional<std::uint32_t>> FindTcpSocketUidInFiles(const std::vector<std::string>& paths,
                                                                   const SocketEndpoint& socket,
                                                                   const SocketEndpoint& peer, TcpTableLimits limits) {
  std::string buf(16 * 1024, '\0');
  for (const std::string& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // no IPv6 in this kernel
      return tl::unexpected(base::ErrnoError(fmt::format("open {}", path), errno));
    }
    RowScanner scan(socket, peer, limits);
    base::Status st = base::Ok();
    while (!scan.done()) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = tl::unexpected(base::ErrnoError(fmt::format("read {}", path), errno));
        break;
      }
      if (n == 0) break;
      st = scan.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!st) break;
    }
    ::close(fd);
    if (!st) return tl::unexpected(st.error());
    if (auto uid = scan.Finish()) return uid;
  }
  return std::optional<std::uint32_t>();
}

base::Result<std::uint32_t> LoopbackPeerUid(std::string_view peer, std::string_view local, PeerUidRoad* road) {
  auto peer_end = ParseSocketEndpoint(peer);
  if (!peer_end) return tl::unexpected(peer_end.error());
  auto local_end = ParseSocketEndpoint(local);
  if (!local_end) return tl::unexpected(local_end.error());
  if (!IsLoopbackIP(peer.substr(0, peer.rfind(':'))) || !IsLoopbackIP(local.substr(0, local.rfind(':')))) {
    return base::Err("peer {} is not on this machine", peer);
  }
  // The peer's own socket: its address is the peer's, and it is connected
  // to this program's end. The kernel finds that one socket by its address
  // pair, whatever the number of others.
  auto asked = FindTcpSocketUidByNetlink(*peer_end, *local_end);
  if (asked && *asked) {
    if (road) *road = PeerUidRoad::kNetlink;
    return **asked;
  }
  if (asked) {
    // Not found. The kernel also says so when its socket lookup is not
    // built in: this program's own end of the connection, held open while
    // it asks, tells the two apart without reading the tables.
    auto own = FindTcpSocketUidByNetlink(*local_end, *peer_end);
    if (own && *own) {
      if (road) *road = PeerUidRoad::kNetlink;
      return base::Err("no open socket of peer {}", peer);
    }
  }
  // Netlink refused (a sandbox, a kernel without it): the tables, row by row.
  if (road) *road = PeerUidRoad::kTable;
  auto uid = FindTcpSocketUidInFiles({"/proc/net/tcp", "/proc/net/tcp6"}, *peer_end, *local_end);
  if (!uid) return tl::unexpected(uid.error());
  if (!*uid) return base::Err("no open socket of peer {} in the tcp tables", peer);
  return **uid;
}

}  // namespace brindell::net
