// Taking a connection over from the HTTP server for raw bytes: the test
// kit's fault injection (resets, truncated bodies) and protocol switches.
#pragma once

#include "base/error/error.h"
#include "net/http/http.h"

#include <memory>
#include <string>
#include <string_view>

namespace brindell::net {

// A socket taken from the server. Closing (or destroying) it ends the connection.
class RawConnection {
 public:
  explicit RawConnection(int fd) : fd_(fd) {}
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of data.
  base::Status Write(std::string_view data);
  // Reads what is there (blocking until something arrives); 0 at the end.
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  // Ends the connection with a FIN / with a TCP reset (RST).
  void Close();
  void Reset();
  int fd() const { return fd_; }
  // Gives up ownership of the descriptor without touching the connection.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Takes r's connection over; fails once the response has begun. Bytes the
// server had read past the request head come back in *buffered.
base::Result<std::unique_ptr<RawConnection>> Hijack(Request& r, std::string* buffered = nullptr);

// Drops r's connection with a TCP reset when the handler returns, also in
// the middle of a response; later writes fail.
void AbortConnection(Request& r);

}  // namespace brindell::net
