// Who owns the work agent's memories and threads, and how a workspace folder
// is named: the local work user id, the identity segments and hashes it is
// built from, and the normalised workspace root (also the work skill store's
// workspace column).
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>

namespace brindell::service::work {

// What the operating system says about the running account; an empty field
// is a lookup that failed.
struct workAccountFacts {
  std::string uid;  // the numeric user id as text
  std::string name;
  std::string home;
  std::string host;
};

// The facts of the running process's account.
workAccountFacts currentWorkAccountFacts();

// The work user id from facts: "local-" + the uid's segment, else
// "local-name-" + the name's segment, else "local-" + the stable identity of
// home and host joined by a line feed; fails with "cannot determine a stable
// local Work user" when all are blank.
base::Result<std::string> resolveWorkUserIDFrom(const workAccountFacts& facts);
// resolveWorkUserIDFrom(currentWorkAccountFacts()): "local-<uid>" here.
base::Result<std::string> resolveWorkUserID();

// text lower-cased with every run of characters outside a-z, 0-9, ".", "_"
// and "-" made one "-", leading and trailing "-" and "." removed; an empty
// result is the stable identity of ""; one over 80 characters is cut to 64
// plus "-" and 12 digits of its stable identity.
std::string safeWorkIdentitySegment(std::string_view text);

// The first 24 hex digits of the SHA-256 of the trimmed, lower-cased text.
std::string stableWorkIdentity(std::string_view text);

// root made absolute, its symbolic links resolved when it exists, cleaned
// lexically; blank gives "". Letter case is kept: the file system tells
// "Work" from "work".
std::string normalizeWorkspaceRoot(std::string_view root);

// The framework memory key of a workspace's memories: the user id, "-ws-"
// and the stable identity of the normalised root.
std::string workspaceMemoryKey(std::string_view user_id, std::string_view root);

}  // namespace brindell::service::work
