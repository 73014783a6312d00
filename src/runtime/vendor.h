// The machine's hardware vendor as runtimes see it: the vendor of the
// graphics adapter with the most dedicated memory ("nvidia", "amd", "intel",
// "qualcomm"), or "cpu". It decides which manifest entries, runtime builds and
// defaults apply. Runtimes ask the detect_vendor probe of their RuntimeDeps,
// whose default is DetectVendor; tests hand an adapter list to
// VendorFromAdapters or a probe of their own to the runtime.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <map>
#include <string>

namespace brindell::runtime {

// Adapter description → dedicated video memory in bytes, as the hardware layer reports it.
using GPUMemoryMap = std::map<std::string, std::uint64_t>;

// The vendor of the adapter with the most dedicated memory whose lower-cased
// description starts with "nvidia", "amd", "intel" or "qualcomm"; "cpu" for an
// error, an empty map or no such adapter.
std::string VendorFromAdapters(const base::Result<GPUMemoryMap>& adapters);

// The vendor of this machine's adapters, read from the hardware layer (which
// caches its adapter list for five minutes).
std::string DetectVendor();

}  // namespace brindell::runtime
