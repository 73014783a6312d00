#include "runtime/options/gpu_options.h"

#include "base/text/number.h"
#include "base/text/text.h"

#include <cmath>
#include <system_error>

namespace brindell::runtime {

std::string NormalizeLlamaCppGPUDeviceMode(std::string_view mode) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m == "cpu" || m == "selected") return m;
  return "auto";
}

base::Result<std::string> NormalizeLlamaCppGPUSplitMode(std::string_view mode) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m.empty() || m == "none" || m == "layer" || m == "row") return m;
  return base::Err("gpu_split_mode must be empty, none, layer, or row");
}

std::vector<std::string> SplitCommaList(std::string_view text) {
  std::vector<std::string> items;
  for (const std::string& part : base::Split(text, ",")) {
    std::string_view item = base::TrimSpace(part);
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

std::string NormalizedCommaList(std::string_view text) { return base::Join(SplitCommaList(text), ","); }

namespace {

bool ParseNonNegativeFinite(std::string_view item) {
  auto v = base::ParseFloat(item);
  return v && *v >= 0;
}

}  // namespace

base::Result<std::string> ValidateTensorSplit(std::string_view split, std::size_t device_count) {
  std::vector<std::string> items = SplitCommaList(split);
  if (items.empty()) return std::string();
  if (device_count > 0 && device_count != items.size()) {
    return base::Err("gpu_tensor_split count must match selected gpu_devices count");
  }
  for (const std::string& item : items) {
    if (!ParseNonNegativeFinite(item)) return base::Err("gpu_tensor_split values must be non-negative numbers");
  }
  return base::Join(items, ",");
}

}  // namespace brindell::runtime
