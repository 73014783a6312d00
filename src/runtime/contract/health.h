// Probes the runtime kinds use to tell a live child server from a dead or
// slow one: a TCP connect to a local port, an HTTP GET whose status must be
// 2xx, and whether a child process still runs. The network probes honour the
// caller's Context and keep the underlying cause, so callers can test for a
// cancelled context with base::Is.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <functional>
#include <memory>
#include <string>

namespace brindell::platform {
class Process;
}

namespace brindell::runtime {

// Connects to 127.0.0.1:port (3 s connect timeout, bounded by ctx) and closes
// at once. Errors: "health check port is empty" for port <= 0, otherwise
// "port N unavailable: <cause>".
base::Status CheckTCPPort(const base::Context& ctx, int port);

// The one call CheckHTTPStatus makes: GET url, follow redirects, drain the
// body, answer the final status. Runtimes take theirs from RuntimeDeps.
using HealthHTTPGetFunc = std::function<base::Result<int>(const base::Context& ctx, const std::string& url)>;

// The machine's getter: a shared client that follows up to 10 redirects and
// bypasses proxies, with no time limit of its own (ctx bounds the wait).
base::Result<int> HealthHTTPGet(const base::Context& ctx, const std::string& url);

// GETs url through get (empty: HealthHTTPGet). A transport error comes back
// as is; a final status outside 200..299 gives "health check returned status N".
base::Status CheckHTTPStatus(const base::Context& ctx, const std::string& url, const HealthHTTPGetFunc& get);

// True iff child is null, its exit has been collected, it has no process
// id, or that process no longer runs.
bool RuntimeProcessExited(const std::shared_ptr<platform::Process>& child);

// Whether a process with this id runs (a zombie does not); false for ids <= 0.
bool ProcessRunning(int pid);

}  // namespace brindell::runtime
