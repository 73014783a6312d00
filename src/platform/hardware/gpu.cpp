/*
 * Reads PCI and accelerator devices from sysfs, and their names from a pci.ids file.
 * ListPciDevices and ListAccelDevices find addresses and pass them to ReadPciDevice, which fills a
 * PciDevice from small text files; ReadDrmDeviceFigures later reads more files from the sysfs_path
 * kept there. System paths are built below a root argument, so another folder tree can take the
 * place of the real one. An unreadable attribute gives zero, an empty text or nullopt instead of
 * an error, so such a device is still listed. PciIds stands apart: it parses text once into maps
 * that the name lookups use.
 */
#include "platform/hardware/gpu.h"

#include "base/file.h"
#include "base/text/number.h"
#include "base/text/text.h"

#include <algorithm>
#include <system_error>

namespace brindell::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> ReadTrimmed(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  return std::string(base::TrimSpace(*text));
}

// The 0x prefix is optional: "0x1f" and "1f" both give 31. On failure *out keeps its value.
bool ParseHex(std::string_view s, std::uint64_t* out) {
  if (base::HasPrefix(s, "0x") || base::HasPrefix(s, "0X")) s.remove_prefix(2);
  auto v = base::ParseInt<std::uint64_t>(s, 16);
  if (v) *out = *v;
  return v.has_value();
}

// A missing or malformed file gives 0, which the caller cannot tell from a real 0.
std::uint32_t ReadHexAttr(const fs::path& dir, const char* name) {
  auto text = ReadTrimmed(dir / name);
  std::uint64_t v = 0;
  if (!text || !ParseHex(*text, &v)) return 0;
  return static_cast<std::uint32_t>(v);
}

// nullopt keeps an absent figure apart from a real 0, unlike ReadHexAttr.
std::optional<std::uint64_t> ReadUintAttr(const fs::path& path) {
  auto text = ReadTrimmed(path);
  if (!text) return std::nullopt;
  return base::ParseInt<std::uint64_t>(*text);
}

// The value of KEY=value in a uevent file, or empty.
std::string UeventValue(const fs::path& dir, std::string_view key) {
  auto text = base::ReadFile(dir / "uevent");
  if (!text) return {};
  for (const std::string& line : base::Split(*text, "\n")) {
    std::string_view l = base::TrimSpace(line);
    // The "=" must follow the key directly, so a search for DRIVER passes over a line such as
    // "DRIVER_X=1". The size check keeps the index within the line.
    if (l.size() > key.size() && base::HasPrefix(l, key) && l[key.size()] == '=') {
      return std::string(l.substr(key.size() + 1));
    }
  }
  return {};
}

std::string DriverOf(const fs::path& dir) {
  std::error_code ec;
  // The driver entry is a link to the folder of the bound driver, so the last part of its target
  // is the name. The uevent file is asked when the link cannot be read.
  fs::path target = fs::read_symlink(dir / "driver", ec);
  if (!ec && !target.filename().empty()) return target.filename().string();
  return UeventValue(dir, "DRIVER");
}

std::optional<PciDevice> ReadPciDevice(const fs::path& dir, const std::string& address) {
  PciDevice d;
  // Parsed first, so a folder entry whose name is not a PCI address is left out of the lists.
  if (!ParsePciAddress(address, &d)) return std::nullopt;
  d.address = address;
  d.sysfs_path = dir;
  d.class_code = ReadHexAttr(dir, "class");
  d.vendor_id = ReadHexAttr(dir, "vendor");
  d.device_id = ReadHexAttr(dir, "device");
  d.subsystem_vendor_id = ReadHexAttr(dir, "subsystem_vendor");
  d.subsystem_device_id = ReadHexAttr(dir, "subsystem_device");
  d.revision = ReadHexAttr(dir, "revision");
  d.driver = DriverOf(dir);
  d.boot_vga = ReadTrimmed(dir / "boot_vga").value_or("") == "1";
  return d;
}

}  // namespace

bool ParsePciAddress(std::string_view text, PciDevice* out) {
  text = base::TrimSpace(text);
  // domain:bus:slot.function, the domain 4 or 8 hex digits.
  std::vector<std::string> parts = base::Split(text, ":");
  if (parts.size() != 3) return false;
  // "0000:01:00.0" has split into "0000", "01" and "00.0"; the dot then divides the last part into
  // slot 0 and function 0.
  std::size_t dot = parts[2].find('.');
  if (dot == std::string::npos) return false;
  std::uint64_t domain = 0, bus = 0, slot = 0, fn = 0;
  if (!ParseHex(parts[0], &domain) || !ParseHex(parts[1], &bus) ||
      !ParseHex(std::string_view(parts[2]).substr(0, dot), &slot) ||
      !ParseHex(std::string_view(parts[2]).substr(dot + 1), &fn)) {
    return false;
  }
  // A slot has five bits and a function three, so "1f.7" is the highest pair. *out is written
  // after all checks have passed and stays unchanged on failure.
  if (domain > 0xFFFFFFFFULL || bus > 0xFF || slot > 0x1F || fn > 0x7) return false;
  out->domain = static_cast<std::uint32_t>(domain);
  out->bus = static_cast<std::uint32_t>(bus);
  out->slot = static_cast<std::uint32_t>(slot);
  out->function = static_cast<std::uint32_t>(fn);
  return true;
}

std::vector<PciDevice> ListPciDevices(const fs::path& root) {
  std::vector<PciDevice> out;
  std::error_code ec;
  fs::directory_iterator it(root / "sys/bus/pci/devices", ec);
  if (ec) return out;
  for (const auto& entry : it) {
    if (auto d = ReadPciDevice(entry.path(), entry.path().filename().string())) out.push_back(std::move(*d));
  }
  // Directory order is unspecified, so sorting makes the result repeatable. Addresses compare as
  // text, which matches numeric order as long as their parts have equal widths.
  std::sort(out.begin(), out.end(), [](const PciDevice& a, const PciDevice& b) { return a.address < b.address; });
  return out;
}

std::vector<PciDevice> ListPciDevicesOfClass(std::uint32_t base_class, const fs::path& root) {
  std::vector<PciDevice> out;
  for (PciDevice& d : ListPciDevices(root)) {
    // The class code holds base class, subclass and programming interface in a byte each: 0x030000
    // >> 16 is 0x03, the display controllers.
    if ((d.class_code >> 16) == base_class) out.push_back(std::move(d));
  }
  return out;
}

DrmDeviceFigures ReadDrmDeviceFigures(const PciDevice& device) {
  DrmDeviceFigures f;
  const fs::path& dir = device.sysfs_path;
  // A file that the device's driver does not provide leaves its figure unset, so "unknown" is not
  // mistaken for zero memory or an idle device.
  f.vram_total = ReadUintAttr(dir / "mem_info_vram_total");
  f.vram_used = ReadUintAttr(dir / "mem_info_vram_used");
  f.gtt_total = ReadUintAttr(dir / "mem_info_gtt_total");
  f.gtt_used = ReadUintAttr(dir / "mem_info_gtt_used");
  if (auto busy = ReadUintAttr(dir / "gpu_busy_percent")) f.busy_percent = static_cast<double>(*busy);
  return f;
}

std::vector<PciDevice> ListAccelDevices(const fs::path& root) {
  std::vector<PciDevice> out;
  std::error_code ec;
  fs::directory_iterator it(root / "sys/class/accel", ec);
  if (ec) return out;
  const fs::path pci_root = root / "sys/bus/pci/devices";
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!base::HasPrefix(name, "accel")) continue;
    // The accel entry gives just the address of its PCI device; the full record is then read from
    // the PCI tree, so sysfs_path has the same form as in ListPciDevices.
    std::string address = UeventValue(entry.path() / "device", "PCI_SLOT_NAME");
    if (address.empty()) continue;
    if (auto d = ReadPciDevice(pci_root / address, address)) {
      // Several accel entries may lead to the same PCI device, which is listed once.
      if (std::none_of(out.begin(), out.end(), [&](const PciDevice& x) { return x.address == d->address; })) {
        out.push_back(std::move(*d));
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const PciDevice& a, const PciDevice& b) { return a.address < b.address; });
  return out;
}

std::string ReadModuleVersion(std::string_view module, const fs::path& root) {
  // Empty both for a module that is not loaded and for one that states no version; ModuleLoaded
  // tells the two apart.
  return ReadTrimmed(root / "sys/module" / std::string(module) / "version").value_or("");
}

bool ModuleLoaded(std::string_view module, const fs::path& root) {
  std::error_code ec;
  return fs::is_directory(root / "sys/module" / std::string(module), ec);
}

PciIds PciIds::Parse(std::string_view text) {
  PciIds ids;
  std::uint32_t vendor = 0;
  bool in_vendor = false;
  std::size_t pos = 0;
  // A last line without a newline is still read: nl becomes text.size(), and pos then lies one
  // past it, which ends the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      // "C xx  class" starts the class section; everything after it is not vendors.
      if (base::HasPrefix(line, "C ")) break;
      // A vendor line is four hex digits, blanks and a name: "1234  Name" stores "Name" under
      // 0x1234. Any other unindented line ends the current vendor, so device lines below it are
      // not filed under the previous one.
      std::uint64_t id = 0;
      if (line.size() > 6 && ParseHex(line.substr(0, 4), &id)) {
        vendor = static_cast<std::uint32_t>(id);
        in_vendor = true;
        ids.vendors_[vendor] = std::string(base::TrimSpace(line.substr(4)));
      } else {
        in_vendor = false;
      }
      continue;
    }
    // One leading tab marks a device and two a subsystem; the latter are dropped, as are devices
    // with no valid vendor above them.
    if (!in_vendor || (line.size() > 1 && line[1] == '\t')) continue;  // subsystem lines
    std::uint64_t id = 0;
    if (line.size() > 7 && ParseHex(line.substr(1, 4), &id)) {
      // The vendor fills the upper 16 bits of the key and the device the lower: 0x1234 and 0x0042
      // give 0x12340042. DeviceName must build its key in the same way.
      ids.devices_[vendor << 16 | static_cast<std::uint32_t>(id)] = std::string(base::TrimSpace(line.substr(5)));
    }
  }
  return ids;
}

PciIds PciIds::LoadSystem(const fs::path& root) {
  // The first readable file wins and the two are not merged. With neither, the maps stay empty and
  // each name lookup returns an empty string.
  for (const char* rel : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
    if (auto text = base::ReadFile(root / rel)) return Parse(*text);
  }
  return PciIds();
}

std::string PciIds::VendorName(std::uint32_t vendor_id) const {
  auto it = vendors_.find(vendor_id);
  return it == vendors_.end() ? std::string() : it->second;
}

std::string PciIds::DeviceName(std::uint32_t vendor_id, std::uint32_t device_id) const {
  // The mask keeps extra device bits out of the vendor half of the key: 0x10042 is looked up as
  // 0x0042.
  auto it = devices_.find(vendor_id << 16 | (device_id & 0xFFFF));
  return it == devices_.end() ? std::string() : it->second;
}

}  // namespace brindell::platform
