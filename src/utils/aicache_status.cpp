/*
 * Finds the cache in two queries: the disk script's JSON is decoded into rows and the smallest SSD
 * with matching firmware is chosen, then the partition script runs for that disk and the first
 * partition passing the filters is taken. A failure at either step returns the record as filled so
 * far, so a caller may see a disk without a partition. The runner is passed in, which lets the
 * same path work on any source of output; the default one here fails at once.
 */
#include "utils/aicache_status.h"

#include "base/text/json.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

namespace brindell::utils {

namespace {

// Smaller partitions are passed over; one of exactly 1 GiB is accepted.
constexpr std::uint64_t kGiB = 1ULL << 30;

// The byte order mark is looked for at the very first byte, before trimming, so a mark followed by
// " null \r\n" comes out as "null".
std::string_view PrepareOutput(std::string_view output) {
  if (base::HasPrefix(output, "\xEF\xBB\xBF")) output.remove_prefix(3);
  return base::TrimSpace(output);
}

// Field readers in the strictness of a typed decoder: absent or null keeps
// the zero value, a value of another type is an error.
struct RowReader {
  // Refers into the parsed document, so a reader must not outlive it.
  const nlohmann::json& row;
  // The first mismatch is kept and turns later reads into no-ops, so a fill function can read its
  // fields in a row without checks.
  std::string error;

  void Int(const char* key, int& out) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null() || !error.empty()) return;
    // A quoted "1" or a fractional 1.5 is refused rather than converted.
    if (!it->is_number_integer()) {
      error = fmt::format("json: cannot unmarshal {} into field {} of type int", it->type_name(), key);
      return;
    }
    out = it->get<int>();
  }
  void Uint(const char* key, std::uint64_t& out) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null() || !error.empty()) return;
    // The library stores parsed non-negative integers as unsigned; the second test also admits a
    // signed value that is not negative. -1 is an error instead of wrapping to a huge size.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
      error = fmt::format("json: cannot unmarshal {} into field {} of type uint64", it->type_name(), key);
      return;
    }
    out = it->get<std::uint64_t>();
  }
  void String(const char* key, std::string& out) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null() || !error.empty()) return;
    if (!it->is_string()) {
      error = fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key);
      return;
    }
    out = it->get<std::string>();
  }
  void Bool(const char* key, bool& out) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null() || !error.empty()) return;
    if (!it->is_boolean()) {
      error = fmt::format("json: cannot unmarshal {} into field {} of type bool", it->type_name(), key);
      return;
    }
    out = it->get<bool>();
  }
};

// Rows are built aside and moved to the caller only when all have decoded, so an error leaves the
// list empty, never half filled or holding earlier rows.
template <typename Row, typename Fill>
base::Status DecodeRows(std::string_view output, std::vector<Row>* rows, Fill fill) {
  rows->clear();
  std::string_view text = PrepareOutput(output);
  // Empty text has to be caught before the parser, which would report it as malformed JSON.
  if (text.empty() || text == "null") return base::Ok();
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Err(parsed.error());
  if (!parsed->is_array()) return base::Err("json: cannot unmarshal {} into a list of rows", parsed->type_name());
  std::vector<Row> out;
  for (const auto& item : *parsed) {
    if (!item.is_object()) return base::Err("json: cannot unmarshal {} into a row", item.type_name());
    RowReader reader{item, {}};
    Row row;
    fill(reader, row);
    if (!reader.error.empty()) return base::Err(base::Error(reader.error));
    out.push_back(std::move(row));
  }
  *rows = std::move(out);
  return base::Ok();
}

// Windows gives a partition without a letter the NUL character, which the script's string cast
// keeps. Trimming NUL with the whitespace turns that into "", while "E" is unchanged.
std::string TrimDriveLetter(std::string_view s) {
  auto cut = [](char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && cut(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool PhisonAICacheFirmwareMatch(std::string_view firmware) {
  std::string_view fw = base::TrimSpace(firmware);
  return base::HasPrefix(fw, "EIFZ") || base::HasPrefix(fw, "ELFI0Z") || base::HasPrefix(fw, "EVFZ");
}

base::Status decodePowerShellArray(std::string_view output, std::vector<aicacheDiskRow>* rows) {
  return DecodeRows(output, rows, [](RowReader& r, aicacheDiskRow& row) {
    // Keys match by exact case, so these names have to equal the property names in the script,
    // here "DeviceId" and not "DeviceID".
    r.Int("DeviceId", row.DeviceID);
    r.String("FriendlyName", row.FriendlyName);
    r.String("FirmwareVersion", row.FirmwareVersion);
    r.Uint("Size", row.Size);
  });
}

base::Status decodePowerShellArray(std::string_view output, std::vector<aicachePartitionRow>* rows) {
  return DecodeRows(output, rows, [](RowReader& r, aicachePartitionRow& row) {
    r.Int("PartitionNumber", row.PartitionNumber);
    r.String("Type", row.Type);
    r.Uint("Size", row.Size);
    r.Bool("IsBoot", row.IsBoot);
    r.Bool("IsSystem", row.IsSystem);
    r.Bool("IsHidden", row.IsHidden);
    r.String("DriveLetter", row.DriveLetter);
  });
}

// The @(...) together with -InputObject keeps one disk, or none, an array; piping would unwrap a
// single item into a bare object, which DecodeRows rejects. The casts yield the JSON types that
// the strict readers demand.
std::string AICacheDiskScript() {
  return "$items = @(Get-PhysicalDisk | Where-Object { $_.MediaType -eq 'SSD' } | ForEach-Object { "
         "[pscustomobject]@{ DeviceId=[int]$_.DeviceId; FriendlyName=[string]$_.FriendlyName; "
         "FirmwareVersion=[string]$_.FirmwareVersion; Size=[uint64]$_.Size } }); "
         "ConvertTo-Json -InputObject $items -Compress";
}

// Doubled braces are literal ones to fmt; the single {} takes the disk number.
std::string AICachePartitionScript(int disk) {
  return fmt::format(
      "$items = @(Get-Partition -DiskNumber {} | ForEach-Object {{ [pscustomobject]@{{ "
      "PartitionNumber=[int]$_.PartitionNumber; Type=[string]$_.Type; Size=[uint64]$_.Size; "
      "IsBoot=[bool]$_.IsBoot; IsSystem=[bool]$_.IsSystem; IsHidden=[bool]$_.IsHidden; "
      "DriveLetter=[string]$_.DriveLetter }} }}); ConvertTo-Json -InputObject $items -Compress",
      disk);
}

base::Result<std::string> runPowerShell(const std::string&) {
  return base::Err("PowerShell storage cmdlets are not available on this system");
}

AICacheInfo GetAICacheStatusWith(const PowerShellRunner& run) {
  AICacheInfo info;
  auto disks_out = run(AICacheDiskScript());
  if (!disks_out) return info;
  std::vector<aicacheDiskRow> disks;
  if (!decodePowerShellArray(*disks_out, &disks)) return info;

  const aicacheDiskRow* chosen = nullptr;
  for (const aicacheDiskRow& d : disks) {
    if (!PhisonAICacheFirmwareMatch(d.FirmwareVersion)) continue;
    // The strict comparison keeps the first listed of equally small disks. The pointer stays valid
    // because the list is not changed afterwards.
    if (chosen == nullptr || d.Size < chosen->Size) chosen = &d;
  }
  if (chosen == nullptr) return info;
  // Filled before the partition query, so the disk is still reported when that query fails or
  // finds nothing usable.
  info.DiskID = chosen->DeviceID;
  info.ModelName = chosen->FriendlyName;
  info.FWVersion = chosen->FirmwareVersion;

  auto parts_out = run(AICachePartitionScript(info.DiskID));
  if (!parts_out) return info;
  std::vector<aicachePartitionRow> parts;
  if (!decodePowerShellArray(*parts_out, &parts)) return info;
  for (const aicachePartitionRow& p : parts) {
    // Boot and system partitions are never taken, whatever their type or size.
    if (p.IsBoot || p.IsSystem || p.Size < kGiB) continue;
    if (!base::EqualFoldASCII(p.Type, "basic") && !base::EqualFoldASCII(p.Type, "recovery")) continue;
    info.Exists = true;
    info.PartitionID = p.PartitionNumber;
    // Unescaped, disk 2 and partition 3 give \\?\HardDisk2Partition3.
    info.Path = fmt::format("\\\\?\\HardDisk{}Partition{}", info.DiskID, info.PartitionID);
    info.DriveLetter = TrimDriveLetter(p.DriveLetter);
    // Needs the trimmed letter set just above: a partition marked hidden that still has a letter
    // does not count as hidden.
    info.Hidden = info.DriveLetter.empty() && p.IsHidden;
    info.Accessible = true;
    return info;
  }
  return info;
}

AICacheInfo GetAICacheStatus() { return GetAICacheStatusWith(runPowerShell); }

}  // namespace brindell::utils
