/*
 * Builds handlers that do their own work around a captured next handler and then call it, or
 * answer by themselves when a request is over its limit or is an OPTIONS request. Headers are set
 * before next runs, while the reply can still take them. The rate limit gets its key from clientIP
 * and counts it in an ipLimiter that all requests through the handler share. Compression hands
 * next a gzipResponseWriter made for that one reply; it decides at the first body bytes whether to
 * compress, and must be closed once next has returned.
 */
#include "quarrix/httpapi/wrappers.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/text/text.h"

namespace brindell::quarrix::httpapi {

namespace {

constexpr std::chrono::seconds kRateWindow{60};

struct rateEntry {
  int count = 0;
  base::Clock::TimePoint reset;
};

// Fixed windows per key: a window opens with the key's first request, not on the clock's minute,
// and refused requests do not extend it.
class ipLimiter {
 public:
  // The floor of 1 keeps MakeRoom sound: with a maximum of 0 it would look for the soonest entry
  // in an empty map and erase end().
  ipLimiter(int limit, std::size_t max_clients, std::shared_ptr<const base::Clock> clock)
      : limit_(limit), max_clients_(std::max<std::size_t>(max_clients, 1)), clock_(std::move(clock)) {}

  // Counts one request of key; true while the key is within its limit.
  bool allow(const std::string& key) {
    const auto now = clock_->Now();
    std::lock_guard lock(mu_);
    auto it = hits_.find(key);
    // Room is made before the insert, so the new entry cannot be the one pushed out and the map
    // stays within max_clients_.
    if (it == hits_.end()) {
      MakeRoom(now);
      it = hits_.emplace(key, rateEntry{0, now}).first;
    }
    rateEntry& e = it->second;
    // A count of 0 marks an entry just made, whose reset is only a placeholder. The comparison is
    // strict: a request exactly 60 s after the window opened still belongs to it.
    if (e.count == 0 || now > e.reset) {
      e.count = 0;
      e.reset = now + kRateWindow;
    }
    ++e.count;
    // With a limit of 2 the counts 1 and 2 pass and 3 is refused; a limit of 0 or less refuses
    // every request.
    return e.count <= limit_;
  }

 private:
  // Called with mu_ held before a new key goes in.
  void MakeRoom(base::Clock::TimePoint now) {
    if (hits_.size() < max_clients_) return;
    // This scans the whole table, but only when a new key meets a full one; known keys skip
    // MakeRoom.
    std::erase_if(hits_, [now](const auto& kv) { return now > kv.second.reset; });
    if (hits_.size() < max_clients_) return;
    auto soonest = std::min_element(hits_.begin(), hits_.end(),
                                    [](const auto& a, const auto& b) { return a.second.reset < b.second.reset; });
    hits_.erase(soonest);
  }

  const int limit_;
  const std::size_t max_clients_;
  const std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;  // guards hits_
  std::map<std::string, rateEntry> hits_;
};

// Compares the text exactly, so a proxy must be listed in the same spelling as it has in remote_ip
// or in the header.
bool IsTrustedProxy(std::string_view ip, const std::vector<std::string>& trusted) {
  return std::find(trusted.begin(), trusted.end(), ip) != trusted.end();
}

// Sends body bytes through a gzip stream once the first one arrives.
class gzipResponseWriter : public net::ResponseWriterWrapper {
 public:
  gzipResponseWriter(net::ResponseWriter& inner, bool head) : ResponseWriterWrapper(inner), out_(inner), head_(head) {}
  ~gzipResponseWriter() override {
    // Frees the zlib state when the writer goes away without Close, as when next throws; Close
    // clears compressing_, so it is not freed twice.
    if (compressing_) deflateEnd(&zs_);
  }

  base::Status Write(std::string_view data) override {
    // An empty write must not start the stream, since the gzip framing would give a body to an
    // answer without one.
    if (data.empty()) return inner().Write(data);
    if (!started_) Start();
    written_ = true;
    if (!compressing_) return inner().Write(data);
    return Deflate(data, Z_NO_FLUSH);
  }

  base::Status Flush() override {
    // Flushing commits the headers: a body that follows can no longer be
    // announced as compressed.
    started_ = true;
    // The sync flush pushes out what zlib still holds, so the client can decode all that was
    // written so far; the stream stays open for more.
    if (compressing_) {
      if (auto st = Deflate({}, Z_SYNC_FLUSH); !st) return st;
    }
    written_ = true;
    return inner().Flush();
  }

  // zlib may hold the first bytes back, so out_ can still be untouched after a Write; written_
  // covers that gap.
  bool Written() const override { return written_ || out_.Written(); }

  // Ends the gzip stream, when one was started.
  base::Status Close() {
    if (!compressing_) return {};
    // Z_FINISH writes the remaining data and the gzip trailer. The state is freed even if that
    // write fails, and a second Close does nothing.
    base::Status st = Deflate({}, Z_FINISH);
    deflateEnd(&zs_);
    compressing_ = false;
    return st;
  }

 private:
  void Start() {
    started_ = true;
    const int status = inner().StatusCode();
    const bool bodiless = head_ || status == 204 || status == 304 || (status >= 100 && status < 200);
    // A body that already has an encoding is passed on as it is, not encoded a second time.
    if (bodiless || Headers().Has("Content-Encoding")) return;
    zs_ = z_stream{};
    // 15 window bits + 16: a gzip wrapper rather than a zlib one.
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    // Headers change only after zlib is ready, so a failed init leaves a plain reply with its own
    // headers. Content-Length goes because it counted the uncompressed bytes.
    compressing_ = true;
    Headers().Set("Content-Encoding", "gzip");
    Headers().Del("Content-Length");
  }

  base::Status Deflate(std::string_view data, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    char buf[16 * 1024];
    // A full buffer may mean more output is waiting, so the loop ends only when deflate leaves
    // space unused; by then it has taken all the input.
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      deflate(&zs_, flush);
      std::size_t have = sizeof buf - zs_.avail_out;
      if (have > 0) {
        if (auto st = inner().Write(std::string_view(buf, have)); !st) return st;
      }
    } while (zs_.avail_out == 0);
    return {};
  }

  const net::ResponseWriter& out_;
  const bool head_;
  bool started_ = false;
  bool compressing_ = false;
  bool written_ = false;
  z_stream zs_{};
};

}  // namespace

void WritePlainError(net::ResponseWriter& w, int status, std::string_view message) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

std::string clientIP(const net::Request& r, const std::vector<std::string>& trusted_proxies) {
  if (!IsTrustedProxy(r.remote_ip, trusted_proxies)) return r.remote_ip;
  // Each proxy appends the peer it saw: read from the right, past the
  // trusted proxies themselves; what lies further left the client could have written.
  std::vector<std::string> hops;
  for (const std::string& value : r.header.Values("X-Forwarded-For")) {
    for (const std::string& part : base::Split(value, ",")) {
      std::string hop = base::TrimmedCopy(part);
      if (!hop.empty()) hops.push_back(std::move(hop));
    }
  }
  // With P trusted and a header of "X, C, P", the walk skips P and returns C without looking at X.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!IsTrustedProxy(*it, trusted_proxies)) return *it;
  }
  // When every hop is a trusted proxy the leftmost one is the key; with no hops at all it is the
  // peer.
  return hops.empty() ? r.remote_ip : hops.front();
}

net::Handler WithRateLimit(net::Handler next, int limit, RateLimitOptions options) {
  auto clock = options.clock ? options.clock : base::SteadyClock();
  auto limiter = std::make_shared<ipLimiter>(limit, options.max_clients, std::move(clock));
  // The limiter is held by shared_ptr, so copies of this handler count in one table.
  return [next = std::move(next), limiter, trusted = std::move(options.trusted_proxies)](net::ResponseWriter& w,
                                                                                         net::Request& r) {
    if (!limiter->allow(clientIP(r, trusted))) {
      WritePlainError(w, 429, "rate limit exceeded");
      return;
    }
    next(w, r);
  };
}

net::Handler WithCacheHeaders(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    const std::string& p = r.path;
    std::string_view value = "no-cache";
    // Paths are compared whole, so "/search/" would get "no-cache".
    if (p == "/search" || p == "/healthz" || p == "/api/search") {
      value = "no-store";
    } else if (p == "/robots.txt" || p == "/opensearch.xml") {
      value = "public, max-age=3600";
    }
    w.Headers().Set("Cache-Control", value);
    next(w, r);
  };
}

net::Handler WithCORS(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    w.Headers().Set("Access-Control-Allow-Origin", "*");
    w.Headers().Set("Access-Control-Allow-Methods", "GET, OPTIONS");
    w.Headers().Set("Access-Control-Allow-Headers", "Content-Type");
    // The CORS headers are already set here, so the 204 carries them too.
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

net::Handler WithCompression(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (!base::Contains(r.header.Get("Accept-Encoding"), "gzip")) {
      next(w, r);
      return;
    }
    w.Headers().Add("Vary", "Accept-Encoding");
    gzipResponseWriter gz(w, r.method == "HEAD");
    next(gz, r);
    (void)gz.Close();
  };
}

}  // namespace brindell::quarrix::httpapi
