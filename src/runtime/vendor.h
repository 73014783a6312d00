// The machine's hardware vendor as runtimes see it: the vendor of the
// graphics adapter with the most dedicated memory ("nvidia", "amd", "intel",
// "qualcomm"), or "cpu". It decides which manifest entries, runtime builds and
// defaults apply. Everything calls DetectVendor(); tests replace the
// detection with SetDetectVendor or hand an adapter list to VendorFromAdapters.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace brindell::runtime {

// Adapter description → dedicated video memory in bytes, as the hardware layer reports it.
using GPUMemoryMap = std::map<std::string, std::uint64_t>;

// The vendor of the adapter with the most dedicated memory whose lower-cased
// description starts with "nvidia", "amd", "intel" or "qualcomm"; "cpu" for an
// error, an empty map or no such adapter.
std::string VendorFromAdapters(const base::Result<GPUMemoryMap>& adapters);

// The detected vendor, through the replaceable detection.
std::string DetectVendor();

using DetectVendorFunc = std::function<std::string()>;
// Replaces the detection DetectVendor calls; an empty function restores the
// default (the hardware layer's adapter probe). Returns the previous one.
DetectVendorFunc SetDetectVendor(DetectVendorFunc detect);

// The adapter probe the default detection reads; replaceable like the
// detection itself. Returns the previous probe.
using GPUMemoryProbe = std::function<base::Result<GPUMemoryMap>()>;
GPUMemoryProbe SetGPUMemoryProbe(GPUMemoryProbe probe);

}  // namespace brindell::runtime
