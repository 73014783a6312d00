/*
 * Turns free-form GPU settings text into canonical strings. The two mode normalizers trim and
 * lower-case their input, and the comma-list helpers split, trim and drop blank items.
 * ValidateTensorSplit uses the same splitter, checks the count and then each number, and returns
 * the items rejoined as typed. No state is kept between calls.
 */
#include "runtime/gpu_options.h"

#include "base/text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace brindell::runtime {

// Unknown or empty text falls back to "auto" instead of failing: " CPU " gives "cpu", "gpu0" gives
// "auto".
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

// from_chars, unlike strtod, ignores the process locale (a desktop session may
// set one whose decimal mark is a comma) and takes the whole item or nothing.
bool ParseNonNegativeFinite(std::string_view item) {
  // from_chars rejects a leading plus sign, so one is dropped here: "+1.5" passes, "++1" still
  // fails.
  if (!item.empty() && item.front() == '+') item.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
  if (ec != std::errc() || end != item.data() + item.size()) return false;
  return std::isfinite(v) && v >= 0;
}

}  // namespace

base::Result<std::string> ValidateTensorSplit(std::string_view split, std::size_t device_count) {
  std::vector<std::string> items = SplitCommaList(split);
  if (items.empty()) return std::string();
  // A device_count of 0 switches this check off. Blank items are gone before counting, so "3, ,1"
  // fits two devices.
  if (device_count > 0 && device_count != items.size()) {
    return base::Err("gpu_tensor_split count must match selected gpu_devices count");
  }
  for (const std::string& item : items) {
    if (!ParseNonNegativeFinite(item)) return base::Err("gpu_tensor_split values must be non-negative numbers");
  }
  return base::Join(items, ",");
}

}  // namespace brindell::runtime
