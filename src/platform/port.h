// Free local ports for new child servers, chosen at random from a range. The
// inference manager calls this when it launches a model. Another program may
// take a port between the test and the caller's own use of it.
#pragma once

#include "base/error/error.h"

#include <functional>
#include <vector>

namespace brindell::platform {

// False only if both a TCP listener and a UDP socket can be opened on the port
// on all local addresses; true otherwise (and for ports outside 1..65535).
bool IsPortInUse(int port);

// A free port from lowest..highest. A lowest of 0 or less becomes 1024; a
// highest not above lowest becomes 65535. Makes (highest - lowest) / 2 random
// tries; then fails with "无法在<tries>次尝试内找到可用端口".
base::Result<int> GetRandomAvailablePort(int lowest, int highest);
// The same, never returning a listed port (a listed draw still counts as a
// try); fails with "无法在<tries>次尝试内找到可用端口（已排除指定端口）".
base::Result<int> GetRandomAvailablePortExclude(int lowest, int highest, const std::vector<int>& exclude);
// Over 1024..65535.
base::Result<int> GetDefaultRandomPort();
base::Result<int> GetDefaultRandomPortExclude(const std::vector<int>& exclude);

namespace detail {
// The search with its random source and port test handed in; draw(span)
// returns a whole number from 0 to span inclusive. exclude may be null.
base::Result<int> FindRandomPort(int lowest, int highest, const std::vector<int>* exclude,
                                 const std::function<int(int)>& draw, const std::function<bool(int)>& in_use);
}  // namespace detail

}  // namespace brindell::platform
