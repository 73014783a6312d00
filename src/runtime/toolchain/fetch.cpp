// Mirror probes and the download loop. Probes run one thread per mirror,
// all bounded by one derived context so that waiting for them never
// outlasts the bound by more than the client's cancellation delay.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "net/client/client.h"
#include "net/client/guard.h"
#include "runtime/toolchain/internal.h"

namespace brindell::runtime::toolchain::detail {

namespace fs = std::filesystem;

namespace {

base::Error NotAllowed(const std::string& url) {
  return base::Error(fmt::format("toolchain download URL must use https: {}", url));
}

// What the probe threads report into; shared so that a report arriving
// after the waiter gave up still has somewhere to go.
struct ProbeReports {
  std::mutex reports_mu;
  std::condition_variable reported;
  // One slot per URL, at the URL's own index. An empty slot means no verdict came before the
  // bound, which callers must keep apart from false, a probe that finished and failed.
  std::vector<std::optional<bool>> reachable;  // guarded by reports_mu
  // Counts filled slots; the waiter stops early once it equals the number of URLs.
  std::size_t count = 0;                       // guarded by reports_mu
  bool bound_passed = false;                   // guarded by reports_mu
};

// Copies the body into fd; the first failure of the read or the write.
base::Status CopyBody(net::BodyReader& body, int fd, const std::string& path) {
  char buf[1 << 16];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return base::Ok();
    const char* p = buf;
    std::size_t left = *n;
    // write may take fewer bytes than offered, so the rest is offered again: if 40000 of 65536
    // bytes go through, p moves on by 40000 and left drops to 25536.
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(base::ErrnoError("write " + path, errno));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

// Moves reachable mirrors ahead of unreachable ones, keeping the given order within each group and
// dropping none, so a mirror that failed its probe is still tried last. A single missing answer
// returns the list unchanged, because a partial result would rank mirrors by speed of reply.
std::vector<ArtifactSource> probeSources(const base::Context& ctx, net::Client& client,
                                         const std::vector<ArtifactSource>& sources, std::chrono::milliseconds bound) {
  std::vector<std::string> urls;
  urls.reserve(sources.size());
  for (const auto& s : sources) urls.push_back(s.URL);
  std::vector<std::optional<bool>> answers = ProbeURLs(ctx, client, urls, bound);
  for (const auto& a : answers) {
    if (!a) return sources;
  }
  std::vector<ArtifactSource> out;
  out.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (*answers[i]) out.push_back(sources[i]);
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!*answers[i]) out.push_back(sources[i]);
  }
  return out;
}

base::Status downloadSources(const base::Context& ctx, net::Client& client, const std::vector<ArtifactSource>& sources,
                             const std::string& cache_path) {
  fs::path parent = fs::path(cache_path).parent_path();
  if (!parent.empty()) {
    if (auto st = base::MakeDirs(parent, 0750); !st) return st;
  }
  // The temporary file sits next to the cache file, so the rename stays within one directory and
  // swaps the file in one step.
  const std::string tmp = cache_path + ".tmp";
  std::vector<base::Error> failures;
  for (const auto& source : sources) {
    // A refused URL costs only its own entry in failures; the next mirror still gets its turn.
    if (!net::HTTPSOrLoopbackURL(source.URL)) {
      failures.push_back(base::Wrap(NotAllowed(source.URL), "{}: {}", source.Name));
      continue;
    }
    net::ClientRequest req;
    req.url = source.URL;
    auto resp = client.Send(ctx, req);
    if (!resp) {
      failures.push_back(base::Wrap(resp.error(), "{}: {}", source.Name));
      continue;
    }
    int status = (*resp)->status;
    if (status < 200 || status > 299) {
      resp->reset();
      failures.push_back(
          base::Error(fmt::format("{}: download {} failed with status {}", source.Name, source.URL, status)));
      continue;
    }
    // O_TRUNC discards what an interrupted run left behind, and O_NOFOLLOW makes the open fail
    // when the temporary name is a symbolic link.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
      // errno is read before the response is released, since that release may overwrite it.
      base::Error err = base::ErrnoError("open " + tmp, errno);
      resp->reset();
      failures.push_back(base::Wrap(err, "{}: {}", source.Name));
      continue;
    }
    std::vector<base::Error> errors;
    if (auto st = CopyBody((*resp)->Body(), fd, tmp); !st) errors.push_back(st.error());
    // Closing happens even after a failed copy, and its error is gathered too, as some file
    // systems report write failures only here. EINTR is not counted as a failure.
    if (::close(fd) != 0 && errno != EINTR) errors.push_back(base::ErrnoError("close " + tmp, errno));
    resp->reset();
    if (errors.empty()) {
      // Only a completely copied body reaches the rename, so a broken transfer leaves an earlier
      // cache file as it was. The digest is not checked here; Install does that after this
      // returns.
      if (std::rename(tmp.c_str(), cache_path.c_str()) == 0) return base::Ok();
      int err = errno;
      errors.push_back(base::ErrnoError(fmt::format("rename {} {}", tmp, cache_path), err));
    }
    // errors cannot be empty here: either the copy or close added one, or the rename did, so
    // dereferencing the joined result is valid.
    failures.push_back(base::Wrap(*joinErrors(errors), "{}: {}", source.Name));
    ::unlink(tmp.c_str());
  }
  // Each pass through the loop either returns or records a failure, so an empty list means that
  // sources was empty.
  if (failures.empty()) return base::Err("no download mirror to try");
  return tl::unexpected(*joinErrors(failures));
}

}  // namespace brindell::runtime::toolchain::detail

namespace brindell::runtime::toolchain {

// Asks with HEAD first and falls back to GET when HEAD gets no reply, 403 or 405, since some
// servers refuse HEAD for files they do serve. Other statuses settle it at once: 302 is reachable,
// 404 or 500 is not. The fallback is stricter and accepts only 200 to 299.
bool ProbeSource(const base::Context& ctx, net::Client& client, const std::string& url) {
  if (!net::HTTPSOrLoopbackURL(url)) return false;
  net::ClientRequest head;
  head.method = "HEAD";
  head.url = url;
  if (auto resp = client.Send(ctx, head)) {
    int status = (*resp)->status;
    if (status >= 200 && status <= 399) return true;
    if (status != 403 && status != 405) return false;
  }
  net::ClientRequest get;
  get.url = url;
  // Requests the first byte only, which a server honouring ranges answers with 206. One that
  // ignores the header answers 200, and the single-byte read below keeps the caller from consuming
  // the whole body.
  get.header.Set("Range", "bytes=0-0");
  auto resp = client.Send(ctx, get);
  if (!resp) return false;
  char byte;
  (void)(*resp)->Body().Read(&byte, 1);
  int status = (*resp)->status;
  return status >= 200 && status <= 299;
}

// The answer at index i belongs to urls[i]. Returns once all probes have reported or the probe
// context has ended, whichever comes first.
std::vector<std::optional<bool>> ProbeURLs(const base::Context& ctx, net::Client& client,
                                           const std::vector<std::string>& urls, std::chrono::milliseconds bound) {
  if (urls.empty()) return {};
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, bound);
  auto reports = std::make_shared<detail::ProbeReports>();
  reports->reachable.resize(urls.size());
  // The flag is set under the mutex so that the wake-up cannot fall between the waiter's check of
  // its condition and its going to sleep, where it would be lost.
  std::uint64_t wake = probe_ctx.OnDone([reports] {
    std::lock_guard lock(reports->reports_mu);
    reports->bound_passed = true;
    reports->reported.notify_all();
  });

  std::vector<std::jthread> probes;
  probes.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // The reports, URL and context are captured by value, but client by reference, so it has to
    // outlive these threads; joining them before the return ensures that.
    probes.emplace_back([reports, i, url = urls[i], probe_ctx = probe_ctx, &client] {
      bool ok = ProbeSource(probe_ctx, client, url);
      // A probe cut off by the bound has learnt nothing about the mirror.
      if (probe_ctx.Done()) return;
      std::lock_guard lock(reports->reports_mu);
      reports->reachable[i] = ok;
      ++reports->count;
      reports->reported.notify_all();
    });
  }

  std::vector<std::optional<bool>> answers;
  {
    std::unique_lock lock(reports->reports_mu);
    reports->reported.wait(lock, [&] { return reports->count == urls.size() || reports->bound_passed; });
    // Copied while the lock is held, because a probe that finished close to the bound may still be
    // about to write its slot.
    answers = reports->reachable;
  }
  // Ends the probes still running; the threads are joined on the way out.
  probe_ctx.RemoveCallback(wake);
  cancel();
  // Destroying a jthread joins it, so this waits for the probes, which is why the context is
  // cancelled first.
  probes.clear();
  return answers;
}

}  // namespace brindell::runtime::toolchain

