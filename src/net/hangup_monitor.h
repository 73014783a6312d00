// Internal to the server: one epoll thread that watches every connection's
// socket and cancels the request in flight as soon as the client leaves: a
// reset, or its FIN. A FIN is taken as leaving even when the client only
// half-closed: the rare client that half-closes after its request and
// still reads the answer loses to every one that closed and would leave a
// handler streaming for nobody. Each socket is registered once, so a
// request costs no system call here.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace brindell::net::detail {

// What the monitor cancels for one connection: the context of its request
// in flight, if any, and of every later one (pipelined requests that came
// before the FIN) once the client has left.
struct HangupTarget {
  std::mutex mu;  // guards current, in_request and hung_up
  base::CancelFunc current;
  bool in_request = false;
  bool hung_up = false;

  void Begin(base::CancelFunc c) {
    std::lock_guard lock(mu);
    current = std::move(c);
    in_request = true;
    if (hung_up) current();
  }
  void End() {
    std::lock_guard lock(mu);
    current = {};
    in_request = false;
  }
  void HangUp() {
    std::lock_guard lock(mu);
    hung_up = true;
    if (in_request) current();
  }
};

class HangupMonitor {
 public:
  // Fails when the kernel gives no epoll or eventfd descriptor (descriptor
  // or memory limits).
  static base::Result<std::unique_ptr<HangupMonitor>> Create();
  ~HangupMonitor();
  HangupMonitor(const HangupMonitor&) = delete;
  HangupMonitor& operator=(const HangupMonitor&) = delete;

  // Starts watching fd; id must be unique among the watched sockets and not 0.
  void Watch(std::uint64_t id, int fd, std::shared_ptr<HangupTarget> target);
  void Unwatch(std::uint64_t id, int fd);

 private:
  HangupMonitor(int ep, int wake);
  void Loop();

  int ep_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex watched_mu_;  // guards watched_
  std::map<std::uint64_t, std::shared_ptr<HangupTarget>> watched_;
  std::jthread thread_;
};

}  // namespace brindell::net::detail
