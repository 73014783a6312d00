// The browser tool's navigation guard: which URLs the agent may ask a browser
// to open. It judges the URL text (scheme, host, domain lists, address class)
// and resolves host names so that a name pointing at a loopback or private
// address is refused like the address itself. What a page loads or where it
// redirects on its own is the browser's affair.
#pragma once

#include "base/error/error.h"
#include "base/sync/task_group.h"
#include "net/client/guard.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work::browser {

// How long one host name may take to resolve before the URL is refused.
inline constexpr std::chrono::seconds kResolveTimeout{5};
// Look-ups past their time-out that may still be waiting for the resolver;
// beyond them a URL whose host needs a look-up is refused at once.
inline constexpr std::size_t kMaxPendingLookups = 16;

struct navigationPolicy {
  std::vector<std::string> AllowedDomains;  // normalised; empty: every domain
  std::vector<std::string> BlockedDomains;  // normalised
  bool AllowLoopback = false;
  bool AllowPrivateNet = false;
  bool AllowFileURLs = false;
  // Host name -> addresses; empty uses the system's. Not a setting: tests
  // map names to the addresses they need.
  net::Resolver Resolve;
  std::chrono::milliseconds ResolveTimeout = kResolveTimeout;
  // Owns the look-up threads, which may outlive the call that timed out:
  // copies of the policy share it, and the last one to go waits for them.
  std::shared_ptr<base::TaskGroup> Lookups = std::make_shared<base::TaskGroup>();

  // Nothing when the agent may open url (a blank one included), else the
  // reason it may not.
  base::Status Validate(std::string_view url) const;
};

// Trimmed, lower-cased, one trailing dot removed.
std::string normalizeHost(std::string_view host);
// Each entry normalised; empty results and later repeats dropped, order kept.
std::vector<std::string> normalizeDomains(const std::vector<std::string>& domains);
// True for private, link-local, multicast and unspecified addresses (not loopback).
bool isPrivateAddress(std::string_view ip);

}  // namespace brindell::service::work::browser
