/*
 * Runs a real HTTP server inside the test process, answers from captured scripts and records what
 * arrives. A middleware installed by the constructor files a record before routing, tees the body
 * into it while the handler reads, drains the rest and only then counts the request as answered.
 * Ordinary replies go through the ResponseWriter; faulty ones take over the socket and write their
 * bytes by hand. Records, their bodies and the count share one mutex, which must not be held while
 * a handler runs, as the tee locks it too.
 */
#include "testing/http/fake_server.h"

#include "net/http/hijack.h"
#include "net/http/static.h"
#include "net/server.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace brindell::testkit {

using namespace std::chrono_literals;

std::string RecordedRequest::Query(std::string_view name) const {
  return net::ValueOf(net::ParseQuery(raw_query), name);
}

base::Json RecordedRequest::JSON() const {
  auto j = base::ParseJSON(body);
  return j ? *j : base::Json();
}

namespace {

// Copies what the handler reads into the request's record.
class TeeBody : public net::BodyReader {
 public:
  TeeBody(net::BodyReader& inner, std::string* sink, std::mutex* mu) : inner_(inner), sink_(sink), mu_(mu) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = inner_.Read(buf, n);
    // The lock is taken only after the read, so a slow client does not block tests that look at
    // the records. A failed read or the end of the body (0 bytes) adds nothing.
    if (got && *got > 0) {
      std::lock_guard lock(*mu_);
      sink_->append(buf, *got);
    }
    return got;
  }

 private:
  net::BodyReader& inner_;
  std::string* sink_;
  std::mutex* mu_;
};

bool Wait(const net::Request& r, std::chrono::milliseconds d) {
  if (d.count() <= 0) return true;
  return !r.ctx.WaitFor(d);  // true iff the client is still there
}

// Keeps a taken connection open and silent until the client closes it, the
// server stops (r.ctx ends) or kStallLimit passes.
void HoldSilent(net::RawConnection& conn, const net::Request& r) {
  auto until = std::chrono::steady_clock::now() + kStallLimit;
  char sink[4096];
  while (!r.ctx.Done() && std::chrono::steady_clock::now() < until) {
    pollfd p{conn.fd(), POLLIN | POLLRDHUP, 0};
    // Waking every 50 ms lets the loop notice a stopped server or the time limit while the client
    // stays quiet.
    int n = ::poll(&p, 1, 50);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) return;
    // Whatever else the client sends is ignored; its end is the signal.
    ssize_t got = ::recv(conn.fd(), sink, sizeof sink, 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// Answers on the bare socket, bypassing the ResponseWriter. When several faults are set,
// stall_head wins over all, stall_after wins over reset_after, and the smallest byte limit cuts
// the body.
void SendRaw(net::Request& r, const Reply& reply) {
  (void)r.ReadBody(64u << 20);  // recorded by the tee before the socket is taken
  auto conn = net::Hijack(r);
  if (!conn) return;
  if (reply.stall_head) {
    HoldSilent(**conn, r);
    (*conn)->Close();
    return;
  }
  // The length promised ignores the cut made below: a 1000-byte body with truncate_after 100
  // declares 1000 and sends 100, while a 5-byte body with content_length 50 declares 50 and sends
  // 5.
  std::int64_t declared = reply.content_length.value_or(static_cast<std::int64_t>(reply.body.size()));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, net::StatusText(reply.status));
  if (!reply.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", reply.content_type);
  for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", declared);
  std::size_t upto = reply.body.size();
  if (reply.reset_after) upto = std::min(upto, *reply.reset_after);
  if (reply.truncate_after) upto = std::min(upto, *reply.truncate_after);
  if (reply.stall_after) upto = std::min(upto, *reply.stall_after);
  (void)(*conn)->Write(head);
  (void)(*conn)->Write(std::string_view(reply.body).substr(0, upto));
  if (reply.stall_after) {
    HoldSilent(**conn, r);
    (*conn)->Close();
  } else if (reply.reset_after) {
    // Give the client a moment to take the bytes before the reset drops them.
    std::this_thread::sleep_for(50ms);
    (*conn)->Reset();
  } else {
    (*conn)->Close();
  }
}

}  // namespace

void SendReply(net::ResponseWriter& w, net::Request& r, const Reply& reply) {
  if (!Wait(r, reply.delay)) return;
  if (reply.reset_after || reply.truncate_after || reply.content_length || reply.stall_head || reply.stall_after) {
    SendRaw(r, reply);
    return;
  }
  for (const auto& [k, v] : reply.headers) w.Headers().Add(k, v);
  if (!reply.content_type.empty()) w.Headers().Set("Content-Type", reply.content_type);
  w.WriteHeader(reply.status);
  // Zero has to be handled here: in the loop below it would cut empty pieces and never finish.
  if (reply.chunk_size == 0) {
    (void)w.Write(reply.body);
    return;
  }
  std::string_view rest = reply.body;
  while (!rest.empty()) {
    // A 10-byte body with chunk_size 4 goes out as 4, 4 and 2 bytes, with two pauses and none
    // after the last piece.
    std::string_view piece = rest.substr(0, reply.chunk_size);
    rest.remove_prefix(piece.size());
    if (!w.Write(piece) || !w.Flush()) return;
    if (!rest.empty() && !Wait(r, reply.chunk_delay)) return;
  }
}

struct FakeServer::Impl {
  net::Router router;
  std::unique_ptr<net::Server> server;
  net::Endpoint ep;

  mutable std::mutex records_mu;  // guards records, answered and each record's body
  mutable std::condition_variable answered_cv;
  // Shared with the running middleware, so a body still being read has a live string to go to
  // after ClearRequests empties the list.
  std::vector<std::shared_ptr<RecordedRequest>> records;
  std::size_t answered = 0;
};

FakeServer::FakeServer(std::string_view host) : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  // Runs around requests that no route accepts as well, so a 405 is recorded too. It captures the
  // Impl pointer, hence the server has to stop before Impl goes.
  im->router.Use([im](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    auto rec = std::make_shared<RecordedRequest>();
    rec->method = r.method;
    rec->target = r.target;
    rec->path = r.path;
    rec->raw_query = r.raw_query;
    rec->header = r.header;
    rec->remote_addr = r.remote_addr;
    {
      // Filed before the handler runs, so that requests in flight show up, and unlocked again at
      // once because the tee needs the same mutex.
      std::lock_guard lock(im->records_mu);
      im->records.push_back(rec);
    }
    {
      // The tee wraps the server's reader, which it keeps alive.
      struct Holder : net::BodyReader {
        std::unique_ptr<net::BodyReader> orig;
        // Declared after orig so that it is destroyed first, as it refers to *orig.
        std::unique_ptr<TeeBody> tee;
        base::Result<std::size_t> Read(char* buf, std::size_t n) override { return tee->Read(buf, n); }
      };
      auto holder = std::make_unique<Holder>();
      holder->orig = r.TakeBody();
      holder->tee = std::make_unique<TeeBody>(*holder->orig, &rec->body, &im->records_mu);
      r.SetBody(std::move(holder));
    }
    next(w, r);
    // Keep what the handler left unread, so that tests see the whole body.
    char buf[16384];
    // Reads through the tee, up to about 64 MiB in this loop; an error or the end of the body ends
    // it sooner.
    for (std::size_t total = 0; total < (64u << 20);) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    // Counting comes last, so a test woken by WaitForRequests finds the body recorded as far as it
    // was read.
    std::lock_guard lock(im->records_mu);
    ++im->answered;
    im->answered_cv.notify_all();
  });
  im->server = std::make_unique<net::Server>(im->router.AsHandler());
  auto ep = im->server->Listen(host, 0);
  if (!ep) {
    std::fprintf(stderr, "FakeServer: %s\n", ep.error().message().c_str());
    std::abort();
  }
  im->ep = *ep;
}

FakeServer::~FakeServer() { Stop(); }

// Gives the server 2 seconds to finish. The records stay readable afterwards, since Impl lives on.
// The server pointer is kept, so the destructor calls the server's Stop again after an explicit
// one.
void FakeServer::Stop() {
  if (!impl_->server) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 2s);
  (void)impl_->server->Stop(ctx);
}

int FakeServer::port() const { return impl_->ep.port; }
std::string FakeServer::URL(std::string_view path) const { return "http://" + HostPort() + std::string(path); }
std::string FakeServer::HostPort() const { return impl_->ep.String(); }
net::Router& FakeServer::router() { return impl_->router; }

void FakeServer::Handle(std::string_view method, std::string_view pattern, net::Handler h) {
  impl_->router.Handle(method, pattern, std::move(h));
}

void FakeServer::Respond(std::string_view method, std::string_view pattern, Reply reply) {
  Handle(method, pattern, [reply = std::move(reply)](net::ResponseWriter& w, net::Request& r) { SendReply(w, r, reply); });
}

void FakeServer::RespondSequence(std::string_view method, std::string_view pattern, std::vector<Reply> replies) {
  struct Seq {
    std::mutex mu;  // guards next
    std::size_t next = 0;
    std::vector<Reply> replies;
  };
  // Held by shared_ptr because a mutex cannot be copied while the handler may be; copies of the
  // handler then advance the same position.
  auto seq = std::make_shared<Seq>();
  seq->replies = std::move(replies);
  Handle(method, pattern, [seq](net::ResponseWriter& w, net::Request& r) {
    // Copied out under the lock and sent after it, so a delayed or stalled reply does not hold up
    // other requests to the route.
    Reply reply;
    {
      std::lock_guard lock(seq->mu);
      if (seq->replies.empty()) return;
      // With two replies, next values 0, 1, 2, 3 pick entries 0, 1, 1, 1. The empty check above
      // keeps size() - 1 from wrapping around.
      reply = seq->replies[std::min(seq->next, seq->replies.size() - 1)];
      ++seq->next;
    }
    SendReply(w, r, reply);
  });
}

void FakeServer::RespondJSON(std::string_view method, std::string_view pattern, int status, const base::Json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  Respond(method, pattern, std::move(reply));
}

void FakeServer::RespondSSE(std::string_view method, std::string_view pattern, SseScript script) {
  Handle(method, pattern, [script = std::move(script)](net::ResponseWriter& w, net::Request& r) {
    // The whole request first, as the engines these scripts stand for read
    // it: a test that looks at the request once the stream has ended then
    // finds all of it recorded.
    (void)r.ReadBody(64u << 20);
    w.Headers().Set("Content-Type", script.content_type);
    w.Headers().Set("Cache-Control", "no-cache");
    w.WriteHeader(script.status);
    if (!w.Flush()) return;
    std::size_t sent = 0;
    for (const std::string& e : script.events) {
      // Tested before an event is written: a value of 0 resets after the head alone, 2 lets two of
      // three events out first.
      if (script.reset_after_events && sent == *script.reset_after_events) {
        net::AbortConnection(r);
        return;
      }
      if (!net::WriteSSE(w, script.event_name, e)) return;
      ++sent;
      if (!Wait(r, script.interval)) return;
    }
    if (script.done) (void)net::WriteSSE(w, "", "[DONE]");
  });
}

void FakeServer::RespondStream(std::string_view method, std::string_view pattern, StreamScript script) {
  Handle(method, pattern, [script = std::move(script)](net::ResponseWriter& w, net::Request& r) {
    (void)r.ReadBody(64u << 20);  // the whole request first, as for the SSE scripts
    w.Headers().Set("Content-Type", script.content_type);
    w.WriteHeader(script.status);
    for (std::size_t i = 0; i < script.chunks.size(); ++i) {
      if (!w.Write(script.chunks[i]) || !w.Flush()) return;
      if (i + 1 < script.chunks.size() && !Wait(r, script.interval)) return;
    }
  });
}

void FakeServer::HandleWebSocket(std::string_view pattern,
                                 std::function<void(net::WebSocket& ws, net::Request& r)> fn) {
  Handle("GET", pattern, [fn = std::move(fn)](net::ResponseWriter& w, net::Request& r) {
    net::UpgradeOptions opts;
    opts.check_origin = [](const net::Request&) { return true; };
    auto ws = net::Upgrade(w, r, opts);
    if (!ws) return;
    // ws lives only until this handler returns, so fn must not keep the reference.
    fn(**ws, r);
  });
}

void FakeServer::ServeFile(std::string_view pattern, std::filesystem::path path) {
  Handle("GET", pattern, [path = std::move(path)](net::ResponseWriter& w, net::Request& r) { net::ServeFile(w, r, path); });
  Handle("HEAD", pattern, [path](net::ResponseWriter& w, net::Request& r) { net::ServeFile(w, r, path); });
}

void FakeServer::ServeBytes(std::string_view pattern, std::string name, std::string data, std::string etag) {
  auto h = [name = std::move(name), data = std::move(data), etag = std::move(etag)](net::ResponseWriter& w,
                                                                                   net::Request& r) {
    net::ServeBytes(w, r, name, data, etag);
  };
  Handle("GET", pattern, h);
  Handle("HEAD", pattern, h);
}

// Returns copies made under the lock, so the caller can read them while requests go on; the body
// of one in flight may still be partial.
std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(impl_->records_mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records) out.push_back(*r);
  return out;
}

std::size_t FakeServer::RequestCount() const {
  std::lock_guard lock(impl_->records_mu);
  return impl_->records.size();
}

std::size_t FakeServer::CountPath(std::string_view path) const {
  std::lock_guard lock(impl_->records_mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->records.begin(), impl_->records.end(), [&](const auto& r) { return r->path == path; }));
}

// Counts finished requests, not received ones; a count already reached returns true without
// waiting.
bool FakeServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->records_mu);
  return impl_->answered_cv.wait_for(lock, timeout, [&] { return impl_->answered >= n; });
}

// A request in flight during the call still adds to the new count when it ends, though its record
// is gone, so clear between requests.
void FakeServer::ClearRequests() {
  std::lock_guard lock(impl_->records_mu);
  impl_->records.clear();
  impl_->answered = 0;
}

}  // namespace brindell::testkit
