// The PowerShell road's queries and the readers of their JSON output.
#include "aicache/discovery.h"

#include "base/text/number.h"
#include "base/text/record_json.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdint>

namespace brindell::aicache {

namespace {

// Output as PowerShell leaves it: white space around, maybe a UTF-8 byte-order mark.
std::string CleanOutput(std::string_view out) {
  out = base::TrimSpace(out);
  if (base::HasPrefix(out, "\xEF\xBB\xBF")) out.remove_prefix(3);
  return std::string(base::TrimSpace(out));
}

std::string TrimPowerShellField(std::string_view s) {
  constexpr std::string_view kCut("\0 \t\r\n", 5);
  auto b = s.find_first_not_of(kCut);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kCut);
  return std::string(s.substr(b, e - b + 1));
}


// The rows of a query: a JSON array of objects or, failing that, one object.
// "null" reads as no rows. The error names both attempts.
base::Result<std::vector<base::Json>> DecodeRows(std::string_view text, std::string_view what) {
  auto parsed = base::ParseJSON(text);
  std::string array_err, object_err;
  if (!parsed) {
    array_err = object_err = parsed.error().message();
  } else if (parsed->is_null()) {
    return std::vector<base::Json>();
  } else if (parsed->is_array()) {
    bool ok = true;
    for (const auto& r : *parsed) ok = ok && (r.is_object() || r.is_null());
    if (ok) {
      std::vector<base::Json> rows;
      for (const auto& r : *parsed) {
        if (r.is_object()) rows.push_back(r);
      }
      return rows;
    }
    array_err = "json: array element is not an object";
    object_err = "json: cannot read an array as one object";
  } else if (parsed->is_object()) {
    return std::vector<base::Json>{*parsed};
  } else {
    array_err = "json: value is not an array";
    object_err = "json: value is not an object";
  }
  return tl::unexpected(base::Error(fmt::format("parse {} JSON: {} (also {})", what, array_err, object_err))
                            .WithCause(base::Error(array_err)));
}

// A partition row with its number as printed, checked against int before it
// becomes the supplement's number.
struct PartitionRow {
  std::uint64_t number = 0;
  PhysicalPartitionPSSupplement p;
};

// In this namespace so that lookup by the row's type finds it.
template <class V>
void Fields(V& v, PartitionRow& r) {
  v("PartitionNumber", r.number);
  v("Type", r.p.Type);
  v("Size", r.p.Size);
  v("IsBoot", r.p.IsBoot);
  v("IsSystem", r.p.IsSystem);
  v("IsHidden", r.p.IsHidden);
  v("DriveLetter", r.p.DriveLetter);
  v("FileSystemLabel", r.p.Label);
}

}  // namespace

// The rows' fields as the queries print them (see base/text/fields.h); "DeviceId"
// is read apart because it may be a number or a text.
template <class V>
void Fields(V& v, PhysicalDiskPSSupplement& r) {
  v("FirmwareVersion", r.FirmwareVersion);
  v("FriendlyName", r.FriendlyName);
  v("Size", r.Size);
}


std::string SSDQueryScript() {
  return "$disks = Get-PhysicalDisk | Where-Object { $_.MediaType -eq 'SSD' } | Select-Object DeviceId, "
         "FirmwareVersion, FriendlyName, Size ;ConvertTo-Json -InputObject @($disks) -Depth 3";
}

std::string PartitionQueryScript(int disk_number) {
  return fmt::format(
      "$items = Get-Partition -DiskNumber {} -ErrorAction Stop | Select-Object PartitionNumber, Type, Size, IsBoot, "
      "IsSystem, IsHidden, DriveLetter ;ConvertTo-Json -InputObject @($items) -Depth 3",
      disk_number);
}

std::string PSDeviceIDString(const base::Json& v) {
  if (v.is_number()) {
    auto i = base::IntOf(v);
    return i ? std::to_string(*i) : std::string();
  }
  if (v.is_string()) return std::string(base::TrimSpace(v.get<std::string>()));
  if (v.is_null()) return "<nil>";
  return std::string(base::TrimSpace(v.dump()));
}

base::Result<SSDTable> ParseSSDTable(std::string_view output) {
  auto rows = DecodeRows(output, "PhysicalDisk");
  if (!rows) return tl::unexpected(rows.error());
  std::map<std::string, PhysicalDiskPSSupplement> by_text;
  for (const auto& row : *rows) {
    auto id = row.find("DeviceId");
    std::string key = id == row.end() ? std::string() : PSDeviceIDString(*id);
    if (key.empty()) continue;
    PhysicalDiskPSSupplement s;
    if (base::Status st = base::ReadJSONStrict(row, s); !st) {
      return base::WrapErr(st.error(), "parse PhysicalDisk JSON: {}");
    }
    s.FirmwareVersion = std::string(base::TrimSpace(s.FirmwareVersion));
    s.FriendlyName = std::string(base::TrimSpace(s.FriendlyName));
    by_text[key] = std::move(s);
  }
  SSDTable table;
  for (auto& [key, s] : by_text) {
    if (auto n = base::ParseInt<int>(key)) table[*n] = std::move(s);
  }
  return table;
}

base::Result<std::vector<PhysicalPartitionPSSupplement>> ParsePartitionRows(std::string_view output) {
  std::string text = CleanOutput(output);
  if (text.empty()) return std::vector<PhysicalPartitionPSSupplement>();
  auto rows = DecodeRows(text, "Partition");
  if (!rows) return tl::unexpected(rows.error());
  std::vector<PhysicalPartitionPSSupplement> out;
  for (const auto& row : *rows) {
    PartitionRow r;
    if (base::Status st = base::ReadJSONStrict(row, r); !st) return base::WrapErr(st.error(), "parse Partition JSON: {}");
    std::uint64_t number = r.number;
    PhysicalPartitionPSSupplement& p = r.p;
    // Wrapped into int, a bogus number would name another partition.
    if (number > static_cast<std::uint64_t>(INT_MAX)) {
      return base::Err("parse Partition JSON: partition number {} is out of range", number);
    }
    p.PartitionNumber = static_cast<int>(number);
    p.Type = std::string(base::TrimSpace(p.Type));
    p.DriveLetter = TrimPowerShellField(p.DriveLetter);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<NativePart> PartsFromPowerShellRows(int disk_number,
                                                const std::vector<PhysicalPartitionPSSupplement>& rows) {
  std::vector<NativePart> parts;
  for (const auto& r : rows) {
    NativePart p;
    p.DiskNumber = disk_number;
    p.PartitionNumber = r.PartitionNumber;
    p.Type = r.Type;
    std::string lower = base::ToLowerASCII(base::TrimSpace(r.Type));
    if (lower == "basic") p.TypeGUID = kBasicDataGUID;
    if (lower == "recovery") p.TypeGUID = kRecoveryGUID;
    p.Length = r.Size;
    p.IsBoot = r.IsBoot;
    p.IsSystem = r.IsSystem;
    p.IsHidden = r.IsHidden;
    p.DriveLetter = r.DriveLetter;
    p.Label = r.Label;
    parts.push_back(std::move(p));
  }
  return parts;
}

base::Result<SSDTable> LoadSSDPhysicalDiskSupplement(const base::Context& ctx, DiscoveryHost& host) {
  auto out = host.PowerShell(ctx, SSDQueryScript());
  if (!out) return base::WrapErr(out.error(), "Get-PhysicalDisk FirmwareVersion query: {}");
  std::string text = CleanOutput(*out);
  if (text.empty()) return base::Err("empty PowerShell output");
  return ParseSSDTable(text);
}

}  // namespace brindell::aicache
