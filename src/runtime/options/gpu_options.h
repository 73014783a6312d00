// How llama.cpp start options name GPUs: the device mode, the split mode and
// the comma lists of devices and tensor-split proportions. The chat option
// record normalises and checks its fields with these, and the llama.cpp
// launch reads the same texts, so both agree on what a value means.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime {

// "cpu" or "selected" for those words (trimmed, any case), "auto" for
// anything else, the empty text included.
std::string NormalizeLlamaCppGPUDeviceMode(std::string_view mode);

// The mode trimmed and lower-cased when it is "", "none", "layer" or "row";
// any other value fails with "gpu_split_mode must be empty, none, layer, or row".
base::Result<std::string> NormalizeLlamaCppGPUSplitMode(std::string_view mode);

// The items between commas, each trimmed, empty ones dropped, in order.
std::vector<std::string> SplitCommaList(std::string_view text);
// The items of SplitCommaList joined with "," and no spaces.
std::string NormalizedCommaList(std::string_view text);

// The tensor-split items joined with ","; an empty list gives "". With
// device_count above 0 the item count must equal it, and every item must be
// a finite number that is not below 0.
base::Result<std::string> ValidateTensorSplit(std::string_view split, std::size_t device_count);

}  // namespace brindell::runtime
