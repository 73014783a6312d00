// The machine's hardware vendor as runtimes see it: the vendor of the
// graphics adapter with the most dedicated memory ("nvidia", "amd", "intel",
// "qualcomm"), or "cpu". It decides which manifest entries, runtime builds and
// defaults apply. Runtimes ask the detect_vendor probe of their RuntimeDeps,
// which start-up sets to VendorOfHardware over the run's hardware probe;
// tests hand an adapter list to VendorFromAdapters or a probe of their own.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <map>
#include <string>

namespace brindell::utils::gpu {
class Hardware;
}  // namespace brindell::utils::gpu

namespace brindell::runtime {

// Adapter description → dedicated video memory in bytes, as the hardware layer reports it.
using GPUMemoryMap = std::map<std::string, std::uint64_t>;

// The vendor of the adapter with the most dedicated memory whose lower-cased
// description starts with "nvidia", "amd", "intel" or "qualcomm"; "cpu" for an
// error, an empty map or no such adapter.
std::string VendorFromAdapters(const base::Result<GPUMemoryMap>& adapters);

// The vendor of hardware's adapters (the static list, which the hardware
// layer caches for five minutes).
std::string VendorOfHardware(utils::gpu::Hardware& hardware);

}  // namespace brindell::runtime
