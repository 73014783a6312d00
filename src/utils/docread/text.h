// Plain-text files read as bytes, without decoding: the whole file or only
// its beginning, so that a huge log costs no more than what is kept of it.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <string>

namespace brindell::utils::docread {

// The first max_bytes bytes of the file at path (all of a shorter one); a
// path that is no regular file (a device, a FIFO, or a link to one) fails.
base::Result<std::string> ReadFileHead(const std::string& path, std::size_t max_bytes);

}  // namespace brindell::utils::docread
