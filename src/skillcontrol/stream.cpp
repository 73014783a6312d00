/*
 * Reads one JSON value from a non-blocking socket and writes whole buffers to one. Both directions
 * try the system call first and go to WaitReady only when it would block, so a wake-up or deadline
 * is noticed only at such a wait. While reading, each chunk passes through a JSONValueFramer,
 * which keeps its state between chunks and tells where the value ends.
 */
#include "skillcontrol/stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brindell::skillcontrol {
namespace {

bool IsJSONBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsScalar(char c) {
  return IsJSONBlank(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
}

// Waits until fd is ready for events; the wait's error when it is woken or its deadline passes.
base::Status WaitReady(int fd, short events, const StreamWait& wait) {
  // Each round works out the time left afresh, so an interrupted or timed-out poll does not extend
  // the deadline. Whoever sets wake_fd or deadline must also set interrupted, since an empty
  // std::function throws when called.
  for (;;) {
    int timeout_ms = -1;
    if (wait.deadline) {
      // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait; rounding down would report the
      // deadline early. The cap keeps the value within an int: 90 s left becomes a wait of 60 s,
      // then one of 30 s.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return tl::unexpected(wait.interrupted());
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
    }
    pollfd fds[2] = {{fd, events, 0}, {wait.wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, wait.wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(base::ErrnoError("poll", errno));
    }
    // The wake-up is looked at first, so it wins when the socket is ready as well.
    if (wait.wake_fd >= 0 && fds[1].revents != 0) return tl::unexpected(wait.interrupted());
    // Any event counts, including POLLERR and POLLHUP, which leaves it to the caller's next recv
    // or send to report the error.
    if (fds[0].revents != 0) return base::Ok();
  }
}

}  // namespace

// The count returned refers to this call's bytes alone, not to everything fed so far.
std::optional<std::size_t> JSONValueFramer::Feed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    switch (state_) {
      case State::kBefore:
        if (IsJSONBlank(c)) break;
        if (c == '{' || c == '[') {
          state_ = State::kContainer;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::kString;
        } else {
          state_ = State::kScalar;
        }
        break;
      case State::kContainer:
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          // One depth serves both bracket kinds, and brackets inside strings are not counted:
          // {"a":"}"} ends after its 9th byte.
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::kDone;
          return i + 1;
        }
        break;
      case State::kString:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          state_ = State::kDone;
          return i + 1;
        }
        break;
      case State::kScalar:
        if (EndsScalar(c)) {
          state_ = State::kDone;
          // The delimiter is not part of the value: "12," gives 2. If "12" came in one chunk and
          // "," in the next, the second call gives 0.
          return i;
        }
        break;
      case State::kDone:
        return 0;
    }
  }
  return std::nullopt;
}

bool JSONValueFramer::End() const { return state_ == State::kScalar || state_ == State::kDone; }

base::Result<std::string> ReadOneJSONValue(int fd, std::size_t limit, const StreamWait& wait) {
  JSONValueFramer framer;
  std::string buf;
  char chunk[64 * 1024];
  while (buf.size() < limit) {
    const std::size_t want = std::min(sizeof(chunk), limit - buf.size());
    ssize_t n = ::recv(fd, chunk, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = WaitReady(fd, POLLIN, wait); !st) return tl::unexpected(st.error());
        continue;
      }
      return tl::unexpected(base::ErrnoError("read", errno));
    }
    if (n == 0) break;
    const std::size_t before = buf.size();
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto end = framer.Feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
      // The framer's count is relative to the chunk, so the earlier length is added: 100 bytes
      // held and a count of 7 keep 107. Later bytes of the chunk are dropped.
      buf.resize(before + *end);
      return buf;
    }
  }
  // The stream ended, or the limit cut it: only a number or literal can be whole here.
  if (framer.End()) return buf;
  if (!framer.Started()) return base::Err("EOF");
  return base::Err("unexpected EOF");
}

base::Status WriteAllToStream(int fd, std::string_view data, const StreamWait& wait) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = WaitReady(fd, POLLOUT, wait); !st) return st;
        continue;
      }
      return tl::unexpected(base::ErrnoError("write", errno));
    }
    // send may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

}  // namespace brindell::skillcontrol
