// One easy handle in its own multi handle per request, so that the caller's
// thread drives the transfer (pull-style body reads, cancellation through
// curl_multi_wakeup); a share handle gives all requests of a Client one
// connection cache, DNS cache and TLS session cache. A few multi handles are
// kept for the Client's next requests: each one holds a wake-up socket pair,
// which would otherwise cost every request two descriptors made and closed;
// the handles of a burst beyond those few are closed as their transfers end,
// so that a burst does not leave its socket pairs open for the Client's
// life (the process's clients are built once and live until exit). The head and idle
// time-outs are kept here rather than by curl: curl has no limit on the wait
// for a response head, and its low-speed check averages over seconds and
// would also count time the caller spends away from the body.
#include "net/client/client.h"

#include "base/text/number.h"
#include "base/text/text.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brindell::net {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr std::size_t kPauseAbove = 1 << 20;
// Fixed bodies below this go out with the request head: curl puts post
// fields of less than 64 KiB into the head's own buffer.
constexpr std::size_t kInlineBodyBytes = 60 << 10;

using Clock = std::chrono::steady_clock;

// Whole seconds for curl's second-granular options, never rounding down to 0.
long CeilSeconds(std::chrono::milliseconds d) { return static_cast<long>(std::max<long long>(1, (d.count() + 999) / 1000)); }

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// "Get", "Post": the method as the error texts spell it.
std::string MethodWord(std::string_view m) {
  std::string out = base::ToLowerASCII(m);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Header lines as curl sends them, which is verbatim: a line break in a
// value (a key from settings, a name from a client) would add fields or a
// whole request.
std::string HeaderLine(std::string_view name, std::string_view value) {
  return std::string(name) + (value.empty() ? ";" : ": ") + CleanHeaderValue(value);
}

}  // namespace

struct Client::Shared {
  std::mutex locks[CURL_LOCK_DATA_LAST];  // one per kind of shared data
  std::mutex idle_multi_mu;  // guards idle_multi
  std::vector<CURLM*> idle_multi;
  static constexpr std::size_t kMaxIdleMulti = 4;

  ~Shared() {
    for (CURLM* m : idle_multi) curl_multi_cleanup(m);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  // The share handle, made with curl's global state on the first transfer:
  // the clients built at start-up load libcurl only once one is used.
  CURLSH* Share() {
    std::call_once(made_, [this] {
      GlobalInit();
      share_ = curl_share_init();
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Shared::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share_;
  }
  // A multi handle that holds no transfer; null when none can be made.
  CURLM* TakeMulti() {
    {
      std::lock_guard lock(idle_multi_mu);
      if (!idle_multi.empty()) {
        CURLM* m = idle_multi.back();
        idle_multi.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  // Keeps an emptied multi handle for a later transfer. Only transfers over
  // the share hand theirs back: a guarded one keeps its connections in its
  // multi handle, which must then go with it.
  void GiveBackMulti(CURLM* m) {
    {
      std::lock_guard lock(idle_multi_mu);
      if (idle_multi.size() < kMaxIdleMulti) {
        idle_multi.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

 private:
  std::once_flag made_;
  CURLSH* share_ = nullptr;
};

namespace {

// The cancellation hook: the Context's callback wakes the poll loop.
struct WakeState {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
  std::atomic<bool> cancelled{false};
};

// The request body of a duplex exchange, filled by a helper thread.
struct UploadPipe {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::string buf;
  bool eof = false;
  bool stop = false;
  std::optional<Error> err;
};

class Transfer : public ClientResponse, public BodyReader {
 public:
  Transfer(std::shared_ptr<Client::Shared> shared, const ClientOptions& opts, const base::Context& ctx,
           const ClientRequest& req)
      : shared_(std::move(shared)), opts_(opts), ctx_(ctx), method_(req.method), req_url_(req.url) {}

  ~Transfer() override {
    if (pipe_) {
      {
        std::lock_guard lock(pipe_->mu);
        pipe_->stop = true;
      }
      pipe_->cv.notify_all();
      if (pump_.joinable()) pump_.join();
    }
    if (cb_id_ != 0) ctx_.RemoveCallback(cb_id_);
    {
      std::lock_guard lock(wake_->mu);
      wake_->multi = nullptr;
    }
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) {
      if (guarded_) {
        curl_multi_cleanup(multi_);
      } else {
        shared_->GiveBackMulti(multi_);
      }
    }
    if (headers_) curl_slist_free_all(headers_);
    if (resolve_) curl_slist_free_all(resolve_);
  }

  Status Start(const ClientRequest& req, const Client::ConnectGuard* guard) {
    guarded_ = guard != nullptr;
    CURLSH* share = shared_->Share();
    easy_ = curl_easy_init();
    multi_ = guarded_ ? curl_multi_init() : shared_->TakeMulti();
    if (!easy_ || !multi_) return base::Err("http client: cannot create a transfer");
    wake_->multi = multi_;
    auto wake = wake_;
    cb_id_ = ctx_.OnDone([wake] {
      wake->cancelled = true;
      std::lock_guard lock(wake->mu);
      if (wake->multi) curl_multi_wakeup(wake->multi);
    });

    // A guarded transfer shares nothing: neither a connection opened to an
    // unchecked address nor its own pinned names may cross over.
    if (guard == nullptr) curl_easy_setopt(easy_, CURLOPT_SHARE, share);
    curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, opts_.https_redirects_only ? "https" : "http,https");
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
    auto total = req.timeout.value_or(opts_.timeout);
    if (total.count() > 0) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    if (opts_.keep_alive.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, CeilSeconds(opts_.keep_alive));
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, CeilSeconds(opts_.keep_alive));
    }
    if (opts_.idle_connection_timeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, CeilSeconds(opts_.idle_connection_timeout));
    }
    // curl trims the shared connection cache to the limit of the multi handle
    // that hands a connection back: by default 4 per transfer in it, and
    // each of ours holds one.
    if (opts_.max_idle_connections > 0) {
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(opts_.max_idle_connections));
    }
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::OnRequestOut);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    if (opts_.max_redirects > 0) {
      curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(opts_.max_redirects));
    }
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, opts_.verify_tls ? 1L : 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, opts_.verify_tls ? 2L : 0L);
    if (opts_.proxy == "none" || guard != nullptr) {
      curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    } else {
      if (!opts_.proxy.empty()) curl_easy_setopt(easy_, CURLOPT_PROXY, opts_.proxy.c_str());
      // Loopback never goes through a proxy: the proxy's loopback is not ours.
      const char* env = std::getenv("no_proxy");
      if (env == nullptr) env = std::getenv("NO_PROXY");
      std::string no_proxy = env ? env : "";
      if (no_proxy != "*") no_proxy += std::string(no_proxy.empty() ? "" : ",") + "localhost,127.0.0.1,::1";
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy.c_str());
    }
    if (!opts_.user_agent.empty()) curl_easy_setopt(easy_, CURLOPT_USERAGENT, opts_.user_agent.c_str());
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
    if (opts_.receive_buffer > 0) curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(opts_.receive_buffer));

    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);

    // Method and body.
    const std::string& m = req.method;
    bool has_body = req.body_reader != nullptr || !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (has_body && req.body_reader == nullptr && req.body.size() < kInlineBodyBytes) {
      // Handed to curl as post fields, a small body leaves in the same send
      // as the request head: read through the callback it would follow in a
      // send of its own, and the server, woken by the head, would wait for it.
      inline_body_ = req.body;
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(inline_body_.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, inline_body_.data());
      if (m != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (has_body) {
      upload_ = req.body_reader;
      if (upload_ && req.duplex) StartPump(upload_);
      if (!upload_) {
        fixed_body_ = StringBody(req.body);
        upload_ = fixed_body_.get();
      }
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
      curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
      std::int64_t len = req.body_reader ? req.body_length : static_cast<std::int64_t>(req.body.size());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
      has_upload_ = true;
      upload_length_ = len;
      if (m != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    bool has_expect = false;
    for (const auto& [k, v] : req.header.Entries()) {
      if (!ValidHeaderName(k)) continue;
      if (base::EqualFoldASCII(k, "Expect")) has_expect = true;
      headers_ = curl_slist_append(headers_, HeaderLine(k, v).c_str());
    }
    if (!has_expect) headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

    if (guard) {
      for (const std::string& r : guard->resolve) resolve_ = curl_slist_append(resolve_, r.c_str());
      curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_);
      allow_ = guard->allow;
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
      curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    }

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return base::Err("http client: cannot start a transfer");
    // Drive until the final head is in.
    while (!head_done_ && !done_) {
      if (auto s = Pump(); !s) return s;
    }
    if (done_ && result_ != CURLE_OK) return tl::unexpected(TransferError());
    char* eff = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &eff);
    url = eff ? eff : req.url;
    return {};
  }

  BodyReader& Body() override { return *this; }

  Result<std::size_t> Read(char* out, std::size_t n) override {
    if (n == 0) return 0;
    for (;;) {
      if (pos_ < buf_.size()) {
        std::size_t k = std::min(n, buf_.size() - pos_);
        std::memcpy(out, buf_.data() + pos_, k);
        pos_ += k;
        if (pos_ == buf_.size()) {
          buf_.clear();
          pos_ = 0;
          if (paused_) {
            paused_ = false;
            curl_easy_pause(easy_, upload_paused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
          }
        }
        return k;
      }
      if (done_) {
        if (result_ != CURLE_OK) return tl::unexpected(TransferError());
        return 0;
      }
      // Nothing buffered: the write callback copies what arrives straight
      // into out, and buffers only what goes beyond n.
      direct_ = out;
      direct_room_ = n;
      direct_got_ = 0;
      Status s = Pump();
      const std::size_t got = direct_got_;
      direct_ = nullptr;
      direct_got_ = 0;
      if (!s) return tl::unexpected(s.error());
      if (got > 0 || pos_ < buf_.size()) waiting_ = false;
      if (got > 0) return got;
    }
  }

 private:
  void StartPump(BodyReader* reader) {
    pipe_ = std::make_shared<UploadPipe>();
    auto pipe = pipe_;
    auto wake = wake_;
    pump_ = std::jthread([pipe, wake, reader] {
      std::string chunk(64 * 1024, '\0');
      for (;;) {
        {
          std::unique_lock lock(pipe->mu);
          pipe->cv.wait(lock, [&] { return pipe->stop || pipe->buf.size() < (256u << 10); });
          if (pipe->stop) return;
        }
        auto n = reader->Read(chunk.data(), chunk.size());
        {
          std::lock_guard lock(pipe->mu);
          if (!n) {
            pipe->err = n.error();
          } else if (*n == 0) {
            pipe->eof = true;
          } else {
            pipe->buf.append(chunk.data(), *n);
          }
        }
        {
          std::lock_guard lock(wake->mu);
          if (wake->multi) curl_multi_wakeup(wake->multi);
        }
        if (!n || *n == 0) return;
      }
    });
  }

  // Resumes a paused upload once the pump has something for it.
  void ResumeUpload() {
    if (!upload_paused_ || !pipe_) return;
    {
      std::lock_guard lock(pipe_->mu);
      if (pipe_->buf.empty() && !pipe_->eof && !pipe_->err) return;
    }
    upload_paused_ = false;
    curl_easy_pause(easy_, paused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }

  // One round of transfer work, waiting (briefly) only when it brought
  // nothing new; fails when the Context ended or the exchange stalled.
  Status Pump() {
    if (wake_->cancelled || ctx_.Done()) return tl::unexpected(CancelError());
    ResumeUpload();
    bool had_head = head_done_;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return base::Err("{} {}: {}", MethodWord(method_), base::Quote(req_url_), curl_multi_strerror(mc));
    CheckDone();
    if (done_ || head_done_ != had_head || pos_ < buf_.size() || direct_got_ > 0) return {};
    if (auto s = CheckStall(); !s) return s;
    int numfds = 0;
    curl_multi_poll(multi_, nullptr, 0, 50, &numfds);
    if (wake_->cancelled || ctx_.Done()) return tl::unexpected(CancelError());
    return {};
  }

  // The response-head and idle limits, checked whenever a round brought
  // nothing. Only the rounds of a caller that waits for data get here, so
  // time spent away from the body never counts as idle.
  Status CheckStall() {
    bool head_limit = !head_done_ && opts_.response_header_timeout.count() > 0 && request_out_ &&
                      (!has_upload_ || upload_done_);
    bool idle_limit = head_done_ && opts_.idle_timeout.count() > 0;
    if (!head_limit && !idle_limit) return {};
    Clock::time_point now = Clock::now();
    if (head_limit) {
      if (!head_wait_from_) head_wait_from_ = now;
      if (now - *head_wait_from_ < opts_.response_header_timeout) return {};
      return Stalled("timeout awaiting response headers");
    }
    if (!waiting_) {
      waiting_ = true;
      wait_from_ = now;
      return {};
    }
    if (now - wait_from_ < opts_.idle_timeout) return {};
    return Stalled(fmt::format("no data received for {}; the transfer stalled",
                               base::FormatDuration(opts_.idle_timeout)));
  }

  // Ends the exchange with a time-out; later reads give the same error.
  Status Stalled(std::string_view what) {
    abort_error_ = Error(fmt::format("{} {}: {}", MethodWord(method_), base::Quote(req_url_), what),
                         std::string(kTimeoutCode));
    done_ = true;
    result_ = CURLE_OPERATION_TIMEDOUT;
    return tl::unexpected(*abort_error_);
  }

  void CheckDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ && result_ == CURLE_OK) head_done_ = true;
  }

  Error CancelError() const {
    Status s = ctx_.Err();
    Error cause = s ? base::ErrCanceled() : s.error();
    return base::Wrap(cause, "{} {}: {}", MethodWord(method_), base::Quote(req_url_));
  }

  Error TransferError() const {
    if (abort_error_) return *abort_error_;
    std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    std::string code;
    switch (result_) {
      case CURLE_OPERATION_TIMEDOUT: code = std::string(kTimeoutCode); break;
      case CURLE_TOO_MANY_REDIRECTS:
        code = std::string(kTooManyRedirectsCode);
        detail = fmt::format("stopped after {} redirects", opts_.max_redirects);
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
        if (opts_.https_redirects_only && req_url_.rfind("http", 0) == 0) {
          code = std::string(kRedirectRefusedCode);
          detail = "refused a redirect that leaves https";
        }
        break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: code = std::string(kConnectFailedCode); break;
      case CURLE_PARTIAL_FILE: code = std::string(kBodyTruncatedCode); break;
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING: code = std::string(kConnectionClosedCode); break;
      default: break;
    }
    return Error(fmt::format("{} {}: {}", MethodWord(method_), base::Quote(req_url_), detail), code);
  }

  static std::size_t OnWrite(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * nmemb;
    // While a Read waits with nothing buffered ahead, its buffer takes the
    // bytes: one copy per byte instead of two through buf_.
    std::size_t direct = 0;
    if (t->direct_ != nullptr && t->pos_ == t->buf_.size()) {
      direct = std::min(n, t->direct_room_ - t->direct_got_);
      std::memcpy(t->direct_ + t->direct_got_, data, direct);
      t->direct_got_ += direct;
      t->head_done_ = true;
      if (direct == n) return n;
    }
    if (direct == 0 && t->buf_.size() - t->pos_ > kPauseAbove) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->head_done_ = true;
    t->buf_.append(data + direct, n - direct);
    return n;
  }

  // A request (of this hop) is about to go out on an open connection.
  static int OnRequestOut(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->request_out_ = true;
    t->head_wait_from_.reset();
    t->uploaded_ = 0;
    t->upload_done_ = false;
    return CURL_PREREQFUNC_OK;
  }

  // Counts what a read callback hands to curl; the body is out once it
  // reached its declared length or the reader ended.
  std::size_t Uploaded(std::size_t k) {
    uploaded_ += static_cast<std::int64_t>(k);
    body_read_ += static_cast<std::int64_t>(k);
    if (k == 0 || (upload_length_ >= 0 && uploaded_ >= upload_length_)) upload_done_ = true;
    return k;
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * nmemb;
    std::string_view line(data, n);
    t->header_bytes_ += n;
    if (t->header_bytes_ > t->opts_.max_response_header_bytes) {
      t->abort_error_ = Error(fmt::format("{} {}: server response headers exceeded {} bytes; aborted",
                                          MethodWord(t->method_), base::Quote(t->req_url_),
                                          t->opts_.max_response_header_bytes));
      return 0;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (base::HasPrefix(line, "HTTP/")) {
      t->header.clear();
      t->header_bytes_ = n;
      std::size_t sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : base::ParseInt<int>(line.substr(sp + 1, 3)).value_or(0);
      return n;
    }
    if (line.empty()) {
      // The end of one head: final unless it is 1xx or a redirect curl follows.
      bool redirect = t->status >= 300 && t->status < 400 && t->status != 304 && t->header.Has("Location") &&
                      t->opts_.max_redirects > 0 && t->allow_ == nullptr;
      if (t->status >= 200 && !redirect) t->head_done_ = true;
      // A redirect's next hop waits for its own head.
      if (redirect) t->request_out_ = false;
      return n;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->header.Add(std::string(base::TrimSpace(line.substr(0, colon))),
                    std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t OnRead(char* out, std::size_t size, std::size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->pipe_) {
      std::size_t k;
      {
        std::lock_guard lock(t->pipe_->mu);
        UploadPipe& p = *t->pipe_;
        if (p.buf.empty()) {
          if (p.err) {
            t->abort_error_ = base::Wrap(*p.err, "{} {}: read request body: {}", MethodWord(t->method_),
                                         base::Quote(t->req_url_));
            return CURL_READFUNC_ABORT;
          }
          if (p.eof) return t->Uploaded(0);
          t->upload_paused_ = true;
          return CURL_READFUNC_PAUSE;
        }
        k = std::min(p.buf.size(), size * nmemb);
        std::memcpy(out, p.buf.data(), k);
        p.buf.erase(0, k);
      }
      t->pipe_->cv.notify_all();
      return t->Uploaded(k);
    }
    auto n = t->upload_->Read(out, size * nmemb);
    if (!n) {
      t->abort_error_ = base::Wrap(n.error(), "{} {}: read request body: {}", MethodWord(t->method_),
                                   base::Quote(t->req_url_));
      return CURL_READFUNC_ABORT;
    }
    return t->Uploaded(*n);
  }

  // curl sends a request again on a fresh connection when a kept-alive one
  // turns out to have been closed by the server under it (or for a 307/308
  // redirect), and needs the body from its start for that.
  static int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (t->body_read_ == 0) return CURL_SEEKFUNC_OK;
    if (t->pipe_ || !t->upload_->Rewind()) return CURL_SEEKFUNC_CANTSEEK;
    t->body_read_ = 0;
    return CURL_SEEKFUNC_OK;
  }

  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(user);
    char ip[INET6_ADDRSTRLEN] = {0};
    if (addr->family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr, ip, sizeof ip);
    } else if (addr->family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr, ip, sizeof ip);
    }
    if (!t->allow_ || !t->allow_(ip)) {
      t->abort_error_ = Error(fmt::format("{} {}: refusing to connect to {}", MethodWord(t->method_),
                                          base::Quote(t->req_url_), ip));
      return CURL_SOCKET_BAD;
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  std::shared_ptr<Client::Shared> shared_;
  ClientOptions opts_;
  base::Context ctx_;
  std::string method_;
  std::string req_url_;
  std::shared_ptr<WakeState> wake_ = std::make_shared<WakeState>();
  std::uint64_t cb_id_ = 0;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool guarded_ = false;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::function<bool(std::string_view)> allow_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  BodyReader* upload_ = nullptr;
  std::unique_ptr<BodyReader> fixed_body_;
  // A small fixed body that curl sends from here (post fields).
  std::string inline_body_;
  std::string buf_;
  std::size_t pos_ = 0;
  // The buffer of the Read in progress, its size and the bytes copied into it.
  char* direct_ = nullptr;
  std::size_t direct_room_ = 0;
  std::size_t direct_got_ = 0;
  bool paused_ = false;
  bool upload_paused_ = false;
  std::shared_ptr<UploadPipe> pipe_;
  std::jthread pump_;
  bool head_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::size_t header_bytes_ = 0;
  std::optional<Error> abort_error_;
  // The stall limits (see CheckStall).
  bool request_out_ = false;
  bool has_upload_ = false;
  bool upload_done_ = false;
  std::int64_t upload_length_ = -1;
  std::int64_t uploaded_ = 0;
  // Body bytes taken from the reader since it last started over.
  std::int64_t body_read_ = 0;
  std::optional<Clock::time_point> head_wait_from_;
  // Set while a read waits with nothing buffered; cleared by new data.
  bool waiting_ = false;
  Clock::time_point wait_from_;
};

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}
Client::~Client() = default;

Result<std::unique_ptr<ClientResponse>> Client::Send(const base::Context& ctx, const ClientRequest& req) {
  auto t = std::make_unique<Transfer>(shared_, options_, ctx, req);
  if (auto s = t->Start(req, nullptr); !s) return tl::unexpected(s.error());
  return std::unique_ptr<ClientResponse>(std::move(t));
}

Result<std::unique_ptr<ClientResponse>> Client::SendGuarded(const base::Context& ctx, const ClientRequest& req,
                                                            const ConnectGuard& guard) {
  auto t = std::make_unique<Transfer>(shared_, options_, ctx, req);
  if (auto s = t->Start(req, &guard); !s) return tl::unexpected(s.error());
  return std::unique_ptr<ClientResponse>(std::move(t));
}

Result<FullResponse> Client::Do(const base::Context& ctx, const ClientRequest& req, std::size_t max_body) {
  auto resp = Send(ctx, req);
  if (!resp) return tl::unexpected(resp.error());
  FullResponse out;
  out.status = (*resp)->status;
  out.header = (*resp)->header;
  out.url = (*resp)->url;
  auto body = (*resp)->ReadAll(max_body);
  if (!body) return tl::unexpected(body.error());
  out.body = std::move(*body);
  return out;
}

Result<FullResponse> Client::Get(const base::Context& ctx, std::string_view url) {
  ClientRequest req;
  req.url = std::string(url);
  return Do(ctx, req);
}

Result<FullResponse> Client::Post(const base::Context& ctx, std::string_view url, std::string_view content_type,
                                  std::string body) {
  ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  if (!content_type.empty()) req.header.Set("Content-Type", content_type);
  req.body = std::move(body);
  return Do(ctx, req);
}

Status Client::Stream(const base::Context& ctx, const ClientRequest& req,
                      const std::function<Status(std::string_view)>& on_data, FullResponse* head) {
  auto resp = Send(ctx, req);
  if (!resp) return tl::unexpected(resp.error());
  if (head) {
    head->status = (*resp)->status;
    head->header = (*resp)->header;
    head->url = (*resp)->url;
  }
  char buf[16384];
  for (;;) {
    auto n = (*resp)->Body().Read(buf, sizeof buf);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return {};
    if (auto s = on_data(std::string_view(buf, *n)); !s) return s;
  }
}

Client& DefaultClient() {
  static Client* client = new Client();  // never destroyed: used until exit
  return *client;
}

}  // namespace brindell::net
