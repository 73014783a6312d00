// This program's own memory: handing back the pages that its start-up alone
// needed. The desktop start-up calls it once the boot is complete.
#pragma once

#include <cstddef>

namespace brindell::platform {

// Drops the resident pages of the executable's read-only segments (its code
// and constant data) from this process's page tables and returns how many
// bytes they span. Nothing is lost: the pages are unchanged copies of the
// file, so a later use reads them back from the page cache. Writable and
// relocated segments are never touched; an executable with text relocations
// is left alone (0). The kernel maps code in 64 KiB windows around every
// fault, so the start-up leaves most of a large executable resident though
// it ran little of it.
std::size_t ReleaseProgramStartupPages();

}  // namespace brindell::platform
