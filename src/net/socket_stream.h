// Internal to the server (included only by src/net .cpp files): a blocking
// POSIX socket with poll-based time-outs, shaped as the SyncReadStream that
// Beast's parser reads from. The server keeps its own sockets, so that
// shutdown() can wake a blocked thread, and uses Beast only to parse.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace brindell::net::detail {

// Waits until fd is ready for events; false on time-out or a poll error.
// A zero timeout waits without limit.
bool WaitFd(int fd, short events, std::chrono::milliseconds timeout);

// Ends an answer given before the request was read to its end (a refusal
// of its size, its form or its caller): sends the FIN after the answer, then
// reads and drops what the client still sends until it closes, max_bytes
// have come, limit has passed or quiet has passed with nothing coming.
// Closing with request bytes unread would
// make the kernel reset the connection, and a client still writing its body
// would see a broken pipe, or lose the answer already on its way, instead
// of reading it.
void LingerAfterAnswer(int fd, std::size_t max_bytes, std::chrono::milliseconds limit,
                       std::chrono::milliseconds quiet);

class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  // The longest wait for one read or write; zero waits without limit.
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  // A point after which reads fail whatever the per-read time-out says, so
  // that a head sent a byte at a time cannot hold the connection for ever.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }
  // The next read fails with would_block instead of waiting when no byte
  // is there (a connection woken by an edge that an earlier read consumed).
  void set_no_wait_once() { no_wait_ = true; }
  // True iff the last read found the socket empty or took less than it had
  // room for: every byte that came later reached an empty socket.
  bool drained() const { return drained_; }
  // Runs before each wait for bytes to read.
  void set_before_wait(std::function<void()> f) { before_wait_ = std::move(f); }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      return ReadOne(b.data(), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends all of data; false when the peer is gone or the time-out passed.
  bool SendAll(std::string_view data);

  int fd() const { return fd_; }

 private:
  std::size_t ReadOne(void* data, std::size_t size, boost::beast::error_code& ec);
  // The wait for the next read: the time-out, shortened by the deadline
  // (at least 1 ms, since zero would mean no limit).
  std::chrono::milliseconds ReadWait() const;

  int fd_;
  std::chrono::milliseconds timeout_{0};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool no_wait_ = false;
  bool drained_ = false;
  std::function<void()> before_wait_;
};

}  // namespace brindell::net::detail
